/*
 * Puts thunks in place of the installer's dialog and window procedures and turns the messages they
 * receive into page, close and command events. A thunk looks up the wrapper attached to the window
 * and hands it the message; without a wrapper it forwards to the procedures kept in a table shared
 * by all wrappers. Exceptions stop at the thunks, which store the first one in the wrapper until
 * the plug-in frame takes it. Unsubclassing must come before detaching, since it needs the
 * wrapper's window handle. A small helper saves and restores the text and styles of a dialog
 * control.
 */
#include "plugin/nsis_dialog.h"

#include <map>

#include "plugin/afx_exception.h"
#include "plugin/exception.h"

using namespace WindowSystem;

namespace Varnock {
namespace NSIS {
namespace {

struct SavedProcedures {
  DialogProc dialog;
  WindowProc window;
};

// The installer's own procedures of every window our thunks are installed
// in, kept apart from the wrappers: a thunk that finds no wrapper (one that
// let go of the window without unsubclassing) still forwards to them
// instead of answering in the installer's place.
struct ProcedureTable {
  // Every access to the map holds this lock.
  CCriticalSection lock;
  std::map<WindowHandle, SavedProcedures> windows;
};

// Made as the file loads and destroyed as it unloads, after the unload
// step has put back what it still holds.
ProcedureTable procedure_table;

ProcedureTable& Table() { return procedure_table; }

// Copies the entry out, so the lock is free again before the caller runs the installer's
// procedure, which may take any time or send further messages.
bool FindSaved(WindowHandle window, SavedProcedures* saved) {
  ProcedureTable& table = Table();
  CSingleLock lock(&table.lock);
  auto it = table.windows.find(window);
  if (it == table.windows.end()) return false;
  *saved = it->second;
  return true;
}

void ForgetSaved(WindowHandle window) {
  ProcedureTable& table = Table();
  CSingleLock lock(&table.lock);
  table.windows.erase(window);
}

// Looks only among windows attached to a wrapper object and creates no temporary one; a window
// wrapped by another class gives null too.
CNsisDialog* WrapperOf(WindowHandle window) {
  return dynamic_cast<CNsisDialog*>(CWnd::FromHandlePermanent(window));
}

// Class-library exceptions are thrown as pointers, so dropping the exception_ptr would free the
// pointer but not the object. Rethrowing is the way to learn the type; anything else is released
// along with the exception_ptr.
void DeleteIfClassException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (CException* e) {
    e->Delete();
  } catch (...) {
  }
}

}  // namespace

CNsisDialog::CNsisDialog() = default;

CNsisDialog::~CNsisDialog() {
  if (pending_) DeleteIfClassException(pending_);
}

void CNsisDialog::Subclass() {
  WindowHandle window = GetSafeHwnd();
  // The saved window procedure doubles as the "subclassed" mark. Going on a second time would save
  // our own thunk as the installer's procedure, and forwarding would then call itself without end.
  if (window == nullptr || saved_window_proc_ != nullptr) return;
  ProcedureTable& table = Table();
  CSingleLock lock(&table.lock);
  auto it = table.windows.find(window);
  if (it != table.windows.end() && GetWindowProcedure(window) == &WindowProcThunk) {
    // An earlier wrapper let go of this window with our thunks still in
    // place; the installer's procedures are the ones kept then.
    saved_dialog_proc_ = it->second.dialog;
    saved_window_proc_ = it->second.window;
    return;
  }
  saved_dialog_proc_ = SetDialogProcedure(window, &DialogProcThunk);
  saved_window_proc_ = SetWindowProcedure(window, &WindowProcThunk);
  table.windows[window] = SavedProcedures{saved_dialog_proc_, saved_window_proc_};
}

void CNsisDialog::Unsubclass() {
  // Null means never subclassed, or already undone, so a repeated call changes nothing.
  if (saved_window_proc_ == nullptr) return;
  WindowHandle window = GetSafeHwnd();
  SetDialogProcedure(window, saved_dialog_proc_);
  saved_dialog_proc_ = nullptr;
  SetWindowProcedure(window, saved_window_proc_);
  saved_window_proc_ = nullptr;
  ForgetSaved(window);
}

void CNsisDialog::RestoreLeftoverSubclassing() {
  ProcedureTable& table = Table();
  CSingleLock lock(&table.lock);
  for (const auto& entry : table.windows) {
    if (!IsWindow(entry.first)) continue;
    // Each procedure is put back only where our thunk is still the current one; if someone has
    // since installed another on top, overwriting it would cut theirs out.
    if (GetDialogProcedure(entry.first) == &DialogProcThunk) {
      SetDialogProcedure(entry.first, entry.second.dialog);
    }
    if (GetWindowProcedure(entry.first) == &WindowProcThunk) {
      SetWindowProcedure(entry.first, entry.second.window);
    }
  }
  table.windows.clear();
}

// Exceptions must not unwind through the system's frames that called us:
// every one is caught here and carried to the plug-in frame.
intptr_t SARNIC_CALLBACK CNsisDialog::DialogProcThunk(WindowHandle window, unsigned message,
                                                      WParam wparam, LParam lparam) {
  // Declared outside the try block so that the handler can tell whether there is a wrapper to
  // carry the exception.
  CNsisDialog* wrapper = nullptr;
  try {
    wrapper = WrapperOf(window);
    if (wrapper != nullptr) return wrapper->HandleDialogMessage(message, wparam, lparam);
    SavedProcedures saved;
    if (FindSaved(window, &saved) && saved.dialog != nullptr) {
      return CallDialogProcedure(saved.dialog, window, message, wparam, lparam);
    }
    // Zero from a dialog procedure means the message was not handled.
    return 0;
  } catch (...) {
    if (wrapper != nullptr) {
      wrapper->CarryException(std::current_exception());
    } else {
      DeleteIfClassException(std::current_exception());
    }
    return 0;
  }
}

LResult SARNIC_CALLBACK CNsisDialog::WindowProcThunk(WindowHandle window, unsigned message,
                                                     WParam wparam, LParam lparam) {
  CNsisDialog* wrapper = nullptr;
  try {
    wrapper = WrapperOf(window);
    if (wrapper != nullptr) return wrapper->HandleWindowMessage(message, wparam, lparam);
    SavedProcedures saved;
    if (FindSaved(window, &saved)) {
      if (message == kMessageDestroy) {
        // Nobody will unsubclass a window that is going away.
        SetDialogProcedure(window, saved.dialog);
        SetWindowProcedure(window, saved.window);
        ForgetSaved(window);
      }
      // The copy in saved is still good after the entry is forgotten, so the installer gets its
      // destroy message as well.
      return CallWindowProcedure(saved.window, window, message, wparam, lparam);
    }
    return DefaultWindowProcedure(window, message, wparam, lparam);
  } catch (...) {
    if (wrapper != nullptr) {
      wrapper->CarryException(std::current_exception());
    } else {
      DeleteIfClassException(std::current_exception());
    }
    return 0;
  }
}

void CNsisDialog::CarryException(std::exception_ptr exception) {
  CSingleLock lock(&pending_lock_);
  // The first exception wins, being the likeliest cause of the later ones, which are deleted here.
  if (pending_) {
    DeleteIfClassException(exception);
    return;
  }
  pending_ = exception;
}

// Ownership passes to the caller; the destructor deletes only what nobody took.
std::exception_ptr CNsisDialog::TakePendingException() {
  CSingleLock lock(&pending_lock_);
  std::exception_ptr taken = pending_;
  pending_ = nullptr;
  return taken;
}

WindowHandle CNsisDialog::GetDialogItem(int id, const std::string& message) const {
  WindowHandle item = DialogItem(GetSafeHwnd(), id);
  if (item == nullptr) throw NsisException(message, 4);
  return item;
}

LResult CNsisDialog::CallSavedDialogProc(unsigned message, WParam wparam, LParam lparam) {
  if (saved_dialog_proc_ == nullptr) return 0;
  return CallDialogProcedure(saved_dialog_proc_, GetSafeHwnd(), message, wparam, lparam);
}

LResult CNsisDialog::CallSavedWindowProc(unsigned message, WParam wparam, LParam lparam) {
  if (saved_window_proc_ == nullptr) {
    return DefaultWindowProcedure(GetSafeHwnd(), message, wparam, lparam);
  }
  return CallWindowProcedure(saved_window_proc_, GetSafeHwnd(), message, wparam, lparam);
}

LResult CNsisDialog::HandleDialogMessage(unsigned message, WParam wparam, LParam lparam) {
  try {
    if (message != kPageChangeMessage) return CallSavedDialogProc(message, wparam, lparam);
    const bool closing = wparam == kClosingOffset;
    // The cast brings back the sign of a backward move: 0xFFFFFFFF becomes -1.
    const int32_t offset = static_cast<int32_t>(wparam);
    bool cancel = false;
    if (closing) {
      OnClosing(cancel);
    } else {
      OnPageChanging(cancel, offset);
    }
    // A listener's veto keeps the message from the installer altogether; the matching cancelled
    // event follows, and -1 reports the refusal.
    if (cancel) {
      if (closing) {
        OnCloseCancelled();
      } else {
        OnPageChangeCancelled(offset);
      }
      return -1;
    }
    LResult result = CallSavedDialogProc(message, wparam, lparam);
    // The installer can refuse as well: any nonzero result raises the cancelled event instead of
    // the completed one, but is returned unchanged.
    if (result != 0) {
      if (closing) {
        OnCloseCancelled();
      } else {
        OnPageChangeCancelled(offset);
      }
    } else if (closing) {
      OnClosed();
    } else {
      OnPageChanged(offset);
    }
    return result;
  } catch (const Varnock::Exception& e) {
    // C++ exceptions leave here as class-library ones, thrown by pointer. One that already is such
    // a pointer matches neither handler and passes through as it is.
    throw new Varnock::MFC::CWrappedException(e);
  } catch (const std::exception& e) {
    throw new Varnock::MFC::CStdException(std::current_exception(), e.what());
  }
}

LResult CNsisDialog::HandleWindowMessage(unsigned message, WParam wparam, LParam lparam) {
  if (message == kMessageDestroy) {
    // Both are copied first, because Unsubclass clears the saved procedure and Detach the handle,
    // yet the installer must still see this message.
    WindowProc saved = saved_window_proc_;
    WindowHandle window = GetSafeHwnd();
    Unsubclass();
    Detach();
    if (saved == nullptr) return DefaultWindowProcedure(window, message, wparam, lparam);
    return CallWindowProcedure(saved, window, message, wparam, lparam);
  }
  if (message == kMessageCommand) {
    bool handled = false;
    // The low 16 bits hold the control's id and the high ones the notification code: 0x00010002
    // gives id 2.
    OnCommand(handled, static_cast<uint16_t>(wparam & 0xFFFF),
              reinterpret_cast<WindowHandle>(lparam));
    if (handled) return 0;
  }
  return CallSavedWindowProc(message, wparam, lparam);
}

void CNsisDialog::OnClosed() { Closed(); }
void CNsisDialog::OnPageChanged(int32_t offset) { PageChanged(offset); }
// The flag goes to the listeners by reference, so what they set decides how the message handler
// continues.
void CNsisDialog::OnClosing(bool& cancel) { Closing(cancel); }
void CNsisDialog::OnPageChanging(bool& cancel, int32_t offset) { PageChanging(cancel, offset); }
void CNsisDialog::OnCloseCancelled() { CloseCancelled(); }
void CNsisDialog::OnCommand(bool& handled, uint16_t id, WindowHandle control) {
  Command(handled, id, control);
}
void CNsisDialog::OnPageChangeCancelled(int32_t offset) { PageChangeCancelled(offset); }

DialogControlState::~DialogControlState() { Restore(); }

void DialogControlState::Capture(WindowHandle control) {
  // A control captured earlier gets its state back before its snapshot is overwritten.
  Restore();
  control_ = control;
  if (control_ == nullptr) return;
  text_ = WindowText(control_);
  style_ = WindowStyle(control_);
  ex_style_ = WindowExStyle(control_);
}

void DialogControlState::Restore() {
  if (control_ == nullptr) return;
  SetWindowText(control_, text_);
  SetWindowStyle(control_, style_);
  SetWindowExStyle(control_, ex_style_);
}

}  // namespace NSIS
}  // namespace Varnock
