// The patcher's side of the library's main window: forwards the controller's
// calls, sends the two status lines only when they change, remembers whether
// the window is shown and the last title percentage, and turns Play and Quit
// into events on the controller's queue.
// Threading: the controller's calls come from the main thread; the listener
// operations may run on the library's threads and only post events.
#ifndef TRELVAN_APP_MAIN_WINDOW_H_
#define TRELVAN_APP_MAIN_WINDOW_H_

#include <cstdint>

#include "app/controller_event.h"
#include "app/string_table.h"
#include "app/ui_interfaces.h"
#include "foundation/wide_string.h"

namespace Trelvan {

class MainWindow : public IUIListener {
 public:
  // Neither is owned; both must outlive the adapter. No window yet.
  MainWindow(ControllerQueue* queue, IUICreator* creator);
  // Releases the window.
  ~MainWindow() override;

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Play: posts a launch event. Quit: posts a quit event; when the queue
  // refuses it the process ends with code 0.
  void UI_CALL onAccept() override;
  void UI_CALL onCancel() override;

  // Kept for create, which shows it.
  void setClientVersion(const WideString& version) { clientVersion_ = version; }

  // Creates the library's window, hidden, with this adapter as its listener,
  // the title of `strings`, the patch title of `language`, the client version
  // and both bars at 0. False when the library gives no window.
  bool create(const StringTable* strings, const WideString& language);

  // Fields IUIMainWindow::kStepLine and kStateLine are sent only when the
  // text differs from the one last sent there. Nothing without a window.
  void setText(int32_t field, const WideString& text);
  void setProgress1(float percent);
  void setProgress2(float percent);
  void productComplete();
  void beginProductPatch();
  void show();
  void hide();
  void setMode(int32_t mode);
  // Releases the window; the adapter then forwards nothing.
  void release();

  // The newest existing splash / notes page of `language` as the window's
  // page. False when there is none (the page is left as it was).
  bool showSplash(const WideString& language);
  bool showNotes(const WideString& language);

  bool isShown() const { return shown_; }
  const WideString& title() const { return title_; }
  // False while no percentage has been written into the title line.
  bool lastPercentage(float* out) const;
  void setLastPercentage(float percent);

 private:
  ControllerQueue* const queue_;
  IUICreator* const creator_;
  IUIMainWindow* window_ = nullptr;
  WideString title_;
  bool shown_ = false;
  WideString lastStepLine_;
  WideString lastStateLine_;
  WideString clientVersion_;
  WideString patchTitle_;
  bool hasPercentage_ = false;
  float lastPercentage_ = 0;
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_MAIN_WINDOW_H_
