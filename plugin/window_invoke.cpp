/*
 * Turns a window into the thread that owns it, finds that thread's dispatcher and has it run the
 * function.
 */
#include "plugin/window_invoke.h"

#include "plugin/dispatcher_manager.h"
#include "plugin/exception.h"

namespace KDW {
namespace Threading {

void WindowInvoke(const boost::function<void()>& function, WindowSystem::WindowHandle window) {
  WindowSystem::ThreadId thread = WindowSystem::WindowThread(window);
  boost::shared_ptr<DispatcherManager> manager = DispatcherManager::Instance();
  boost::shared_ptr<Dispatcher> dispatcher;
  // A missing manager leaves the dispatcher empty, so the one check below covers both cases.
  if (manager) dispatcher = manager->DispatcherForThread(thread);
  if (!dispatcher) {
    throw Varnock::Win32::UI::WinUIException(
        "Window invoke failed because a dispatcher does not exist for the UI thread.");
  }
  dispatcher->Invoke(kWindowInvokePriority, function);
}

}  // namespace Threading
}  // namespace KDW
