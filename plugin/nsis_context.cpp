/*
 * Ties one export call to the installer's main window: the window is wrapped and subclassed for
 * the length of the call and given back at its end. Attaching and detaching are sent to the
 * window's own thread, while the caller's thread starts both and later collects any exception the
 * window's procedures left behind. The wrapper's window handle serves as the state: once it is
 * null, the detaching steps do nothing.
 */
#include "plugin/nsis_context.h"

#include <exception>

#include <boost/bind/bind.hpp>

#include "plugin/afx_module_state.h"
#include "plugin/dispatcher_manager.h"
#include "plugin/window_invoke.h"

using namespace WindowSystem;

namespace Varnock {
namespace NSIS {

NsisContext::NsisContext(WindowHandle parent, int string_size, char* variables,
                         StackNode** stack_top)
    : parent_(parent),
      string_size_(string_size),
      variables_{variables, string_size},
      stack_(stack_top, string_size) {}

// An earlier explicit Shutdown does no harm, as it leaves the handle null and this one returns at
// once.
NsisContext::~NsisContext() { Shutdown(); }

void NsisContext::Initialize() {
  if (parent_ == nullptr) return;
  ThreadId thread = WindowThread(parent_);
  boost::shared_ptr<KDW::Threading::DispatcherManager> manager =
      KDW::Threading::DispatcherManager::Instance();
  if (manager) manager->RegisterThread(thread, CurrentModuleState()->Instance());
  KDW::Threading::WindowInvoke(boost::bind(&NsisContext::AttachDialog, this, parent_), parent_);
}

void NsisContext::AttachDialog(WindowHandle window) {
  if (!dialog_.Attach(window)) return;
  dialog_.Subclass();
  ok_button_.Capture(
      dialog_.GetDialogItem(1, "The ok button on the main dialog could not be referenced."));
  cancel_button_.Capture(
      dialog_.GetDialogItem(2, "The cancel button on the main dialog could not be referenced."));
  back_button_.Capture(
      dialog_.GetDialogItem(3, "The back button on the main dialog could not be referenced."));
}

void NsisContext::DetachDialog() {
  // The handle is already null if the window was destroyed during the call, because the wrapper
  // unsubclasses and detaches itself on that message.
  if (dialog_.GetSafeHwnd() == nullptr) return;
  ok_button_.Restore();
  cancel_button_.Restore();
  back_button_.Restore();
  dialog_.Unsubclass();
  dialog_.Detach();
}

void NsisContext::Shutdown() {
  if (dialog_.GetSafeHwnd() == nullptr) return;
  try {
    KDW::Threading::WindowInvoke(boost::bind(&NsisContext::DetachDialog, this), parent_);
  } catch (...) {
  }
  // The thunks stay in the window but forward to the installer's own
  // procedures, which the dialog wrapper keeps apart for them.
  if (dialog_.GetSafeHwnd() != nullptr) dialog_.Detach();
}

void NsisContext::RaisePendingWindowException() {
  // Taking empties the slot, so one exception is raised only once.
  std::exception_ptr pending = dialog_.TakePendingException();
  if (pending) std::rethrow_exception(pending);
}

}  // namespace NSIS
}  // namespace Varnock
