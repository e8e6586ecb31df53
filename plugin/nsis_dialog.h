// The wrapper of the installer's main window while a plug-in call runs: it
// subclasses the window's dialog and window procedures, turns page changes,
// closing and button commands into events, and finds the main buttons.
// Every call but the signal connections happens on the window's thread.
#ifndef SARNIC_NSIS_DIALOG_H_
#define SARNIC_NSIS_DIALOG_H_

#include <cstdint>
#include <exception>
#include <string>

#include <boost/signals2/signal.hpp>

#include "plugin/afx_string.h"
#include "plugin/afx_sync.h"
#include "plugin/afx_window.h"
#include "plugin/window_system.h"

namespace Varnock {
namespace NSIS {

// The installer's page-change notification (user message base plus 8).
constexpr unsigned kPageChangeMessage = WindowSystem::kMessageUser + 8;
// The page offset the installer sends when it is closing.
constexpr WindowSystem::WParam kClosingOffset = 'x';

class CNsisDialog : public CWnd {
 public:
  CNsisDialog();
  ~CNsisDialog() override;

  // Installs the thunks as the window's dialog and window procedures and
  // keeps the previous ones. Requires the wrapper to be attached.
  void Subclass();
  // Puts the kept procedures back; does nothing when not subclassed.
  void Unsubclass();

  static intptr_t SARNIC_CALLBACK DialogProcThunk(WindowSystem::WindowHandle window,
                                                  unsigned message, WindowSystem::WParam wparam,
                                                  WindowSystem::LParam lparam);
  static WindowSystem::LResult SARNIC_CALLBACK WindowProcThunk(WindowSystem::WindowHandle window,
                                                               unsigned message,
                                                               WindowSystem::WParam wparam,
                                                               WindowSystem::LParam lparam);

  // The child control with that id; NsisException(message, 4) when none.
  WindowSystem::WindowHandle GetDialogItem(int id, const std::string& message) const;

  virtual WindowSystem::LResult HandleDialogMessage(unsigned message, WindowSystem::WParam wparam,
                                                    WindowSystem::LParam lparam);
  virtual WindowSystem::LResult HandleWindowMessage(unsigned message, WindowSystem::WParam wparam,
                                                    WindowSystem::LParam lparam);
  virtual void OnClosed();
  virtual void OnPageChanged(int32_t offset);
  virtual void OnClosing(bool& cancel);
  virtual void OnPageChanging(bool& cancel, int32_t offset);
  virtual void OnCloseCancelled();
  virtual void OnCommand(bool& handled, uint16_t id, WindowSystem::WindowHandle control);
  virtual void OnPageChangeCancelled(int32_t offset);

  // The first exception that left one of the window's procedures while this
  // wrapper served it, taken out (empty when there was none). The system's
  // frames cannot carry it, so the plug-in frame raises it again.
  std::exception_ptr TakePendingException();

  // Puts back the procedures of every window that a wrapper let go of
  // without unsubclassing (before the plug-in's code goes away).
  static void RestoreLeftoverSubclassing();

  boost::signals2::signal<void()> Closed;
  boost::signals2::signal<void(int32_t)> PageChanged;
  boost::signals2::signal<void(bool&)> Closing;
  boost::signals2::signal<void(bool&, int32_t)> PageChanging;
  boost::signals2::signal<void()> CloseCancelled;
  boost::signals2::signal<void(bool&, uint16_t, WindowSystem::WindowHandle)> Command;
  boost::signals2::signal<void(int32_t)> PageChangeCancelled;

 private:
  void CarryException(std::exception_ptr exception);
  WindowSystem::LResult CallSavedDialogProc(unsigned message, WindowSystem::WParam wparam,
                                            WindowSystem::LParam lparam);
  WindowSystem::LResult CallSavedWindowProc(unsigned message, WindowSystem::WParam wparam,
                                            WindowSystem::LParam lparam);

  WindowSystem::DialogProc saved_dialog_proc_ = nullptr;
  WindowSystem::WindowProc saved_window_proc_ = nullptr;
  CCriticalSection pending_lock_;
  std::exception_ptr pending_;
};

// The saved text and styles of one of the main window's buttons.
class DialogControlState {
 public:
  DialogControlState() = default;
  DialogControlState(const DialogControlState&) = delete;
  DialogControlState& operator=(const DialogControlState&) = delete;
  // Restores the control it holds.
  ~DialogControlState();

  // Restores the control held so far, then holds `control` (may be null)
  // and records its text, style and extended style.
  void Capture(WindowSystem::WindowHandle control);
  // Sets the held control's text, style and extended style back.
  void Restore();
  WindowSystem::WindowHandle Control() const { return control_; }

 private:
  WindowSystem::WindowHandle control_ = nullptr;
  CString text_;
  uint32_t style_ = 0;
  uint32_t ex_style_ = 0;
};

}  // namespace NSIS
}  // namespace Varnock

#endif  // SARNIC_NSIS_DIALOG_H_
