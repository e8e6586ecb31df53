// The frame every export runs in: module state, per-call context, window
// attach and detach, the body, and the result on the installer's stack
// ("Ok" or an error triple). No exception leaves it. Runs on the thread
// the installer called the plug-in on. The last call in flight to end lets
// go of the dispatcher threads (DispatcherManager::Release), so that the
// file can be unloaded right after it without waiting for any thread.
#ifndef SARNIC_NSIS_FRAME_H_
#define SARNIC_NSIS_FRAME_H_

#include <boost/function.hpp>

#include "plugin/nsis_context.h"
#include "plugin/nsis_stack.h"
#include "plugin/window_system.h"

namespace Varnock {
namespace NSIS {

using NsisBody = boost::function<void(NsisContext&)>;

// The longest class-library error message reported.
constexpr unsigned kClassErrorMessageSize = 1024;

void RunNsisFunction(const NsisBody& body, WindowSystem::WindowHandle parent, int string_size,
                     char* variables, StackNode** stack_top);

}  // namespace NSIS
}  // namespace Varnock

#endif  // SARNIC_NSIS_FRAME_H_
