// The per-call context of one export: the installer's arguments, its stack,
// and the wrapper of its main window with the saved main buttons. Lives for
// one call, on the thread the installer called the plug-in on.
#ifndef SARNIC_NSIS_CONTEXT_H_
#define SARNIC_NSIS_CONTEXT_H_

#include "plugin/nsis_dialog.h"
#include "plugin/nsis_stack.h"
#include "plugin/window_system.h"

namespace Varnock {
namespace NSIS {

class NsisContext {
 public:
  NsisContext(WindowSystem::WindowHandle parent, int string_size, char* variables,
              StackNode** stack_top);
  NsisContext(const NsisContext&) = delete;
  NsisContext& operator=(const NsisContext&) = delete;
  // Shuts down, then restores the saved buttons once more.
  ~NsisContext();

  // Registers the window's thread with the dispatcher manager and attaches
  // to the window there. Nothing when there is no window. Throws when the
  // thread cannot be registered or has no dispatcher.
  void Initialize();
  // On the window's thread: attach and subclass, then capture the OK,
  // Cancel and Back buttons; a missing button ends the capturing there.
  void AttachDialog(WindowSystem::WindowHandle window);
  // On the window's thread: restore the buttons, unsubclass and detach.
  void DetachDialog();
  // Detaches on the window's thread; when that cannot run, lets go of the
  // window where it is. Never throws.
  void Shutdown();
  // Raises, as the frame's own, an exception that left one of the window's
  // procedures during the call.
  void RaisePendingWindowException();

  NsisStack& Stack() { return stack_; }
  CNsisDialog& Dialog() { return dialog_; }
  WindowSystem::WindowHandle Parent() const { return parent_; }
  int StringSize() const { return string_size_; }
  const NsisVariables& Variables() const { return variables_; }

 private:
  DialogControlState ok_button_;
  DialogControlState cancel_button_;
  DialogControlState back_button_;
  CNsisDialog dialog_;
  WindowSystem::WindowHandle parent_;
  int string_size_;
  NsisVariables variables_;
  NsisStack stack_;
};

}  // namespace NSIS
}  // namespace Varnock

#endif  // SARNIC_NSIS_CONTEXT_H_
