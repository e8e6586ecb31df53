// Runs a function on the thread that owns a window and waits for it.
// Safe to call from any thread, the window's own included.
#ifndef SARNIC_WINDOW_INVOKE_H_
#define SARNIC_WINDOW_INVOKE_H_

#include <boost/function.hpp>

#include "plugin/window_system.h"

namespace KDW {
namespace Threading {

// The priority window work runs at.
constexpr int32_t kWindowInvokePriority = 9;

// Runs `function` at kWindowInvokePriority on the window's thread and waits
// for it; what the function throws is swallowed there. Throws WinUIException
// when the window's thread has no dispatcher.
void WindowInvoke(const boost::function<void()>& function, WindowSystem::WindowHandle window);

}  // namespace Threading
}  // namespace KDW

#endif  // SARNIC_WINDOW_INVOKE_H_
