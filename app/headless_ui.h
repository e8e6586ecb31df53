// The built-in user interface used when no user-interface library can be
// bound: the same interfaces without any window. Display calls do nothing;
// dialogs answer at once (login accepted with the fields as set, NDA
// declined, every question answered no); completing the product presses
// Play.
// Threading: each object is used by one thread at a time; a dialog's
// runModal runs its listener on the calling thread.
#ifndef TRELVAN_APP_HEADLESS_UI_H_
#define TRELVAN_APP_HEADLESS_UI_H_

#include <atomic>

#include "app/ui_interfaces.h"
#include "foundation/logger.h"
#include "foundation/wide_string.h"

namespace Trelvan {

class HeadlessMainWindow : public IUIMainWindow {
 public:
  HeadlessMainWindow() = default;
  HeadlessMainWindow(const HeadlessMainWindow&) = delete;
  HeadlessMainWindow& operator=(const HeadlessMainWindow&) = delete;

  void UI_CALL release() override;
  void UI_CALL setListener(IUIListener* listener) override;
  void UI_CALL setText(int32_t, const char*) override {}
  void UI_CALL setProgress1(float) override {}
  void UI_CALL setProgress2(float) override {}
  // As if the player pressed Play.
  void UI_CALL productComplete() override;
  void UI_CALL show() override {}
  void UI_CALL hide() override {}
  void UI_CALL setMode(int32_t) override {}
  void UI_CALL beginProductPatch() override {}

 private:
  ~HeadlessMainWindow() override = default;

  IUIListener* listener_ = nullptr;
};

class HeadlessLoginDialog : public IUILoginDialog {
 public:
  HeadlessLoginDialog() = default;
  HeadlessLoginDialog(const HeadlessLoginDialog&) = delete;
  HeadlessLoginDialog& operator=(const HeadlessLoginDialog&) = delete;

  void UI_CALL release() override;
  void UI_CALL setListener(IUIListener* listener) override;
  void UI_CALL setText(int32_t, const char*) override {}
  // Presses OK with the fields as they are and returns once the listener has
  // closed the dialog; at once when there is no listener to close it.
  void UI_CALL runModal() override;
  void UI_CALL close() override;
  // Never null; owned by the dialog until the field changes.
  const char* UI_CALL getLoginName() override;
  void UI_CALL setLoginName(const char* name) override;
  const char* UI_CALL getPassword() override;
  void UI_CALL setPassword(const char* password) override;
  bool UI_CALL getSaveLoginName() override { return saveLoginName_; }
  void UI_CALL setSaveLoginName(bool save) override { saveLoginName_ = save; }

 private:
  ~HeadlessLoginDialog() override = default;

  WideString loginName_;
  WideString password_;
  bool saveLoginName_ = false;
  IUIListener* listener_ = nullptr;
  std::atomic<bool> running_{false};
};

class HeadlessNdaDialog : public IUINdaDialog {
 public:
  HeadlessNdaDialog() = default;
  HeadlessNdaDialog(const HeadlessNdaDialog&) = delete;
  HeadlessNdaDialog& operator=(const HeadlessNdaDialog&) = delete;

  void UI_CALL release() override;
  void UI_CALL setListener(IUIListener* listener) override;
  void UI_CALL setText(int32_t, const char*) override {}
  // Declines the NDA and returns once the listener has closed the dialog; at
  // once when there is no listener to close it.
  void UI_CALL runModal() override;
  void UI_CALL close() override;
  bool UI_CALL isConfirmed() override { return false; }

 private:
  ~HeadlessNdaDialog() override = default;

  IUIListener* listener_ = nullptr;
  std::atomic<bool> running_{false};
};

// With no window to show it in, a box's title and text go to the log (at
// level 1, when a logger is given), so that a failure of a run without a
// user interface is still told.
class HeadlessMessageBox : public IUIMessageBox {
 public:
  explicit HeadlessMessageBox(Logger::iLogger* logger = nullptr) : logger_(logger) {}
  HeadlessMessageBox(const HeadlessMessageBox&) = delete;
  HeadlessMessageBox& operator=(const HeadlessMessageBox&) = delete;

  void UI_CALL release() override;
  void UI_CALL setStyle(int32_t) override {}
  void UI_CALL setTitle(const char* title) override;
  void UI_CALL setText(const char* text) override;
  void UI_CALL runModal() override;
  bool UI_CALL getResult() override { return false; }

 private:
  ~HeadlessMessageBox() override = default;

  Logger::iLogger* logger_;
  WideString title_;
  WideString text_;
};

// Reports interface version 8 and makes the headless objects above; every
// create gives a new object (null only when memory runs out) that the caller
// gives back through its release. The providers and the controller handed
// to it are ignored. Its message boxes log to `logger` (not owned; may be
// null), which must outlive them.
class HeadlessUICreator : public IUICreator {
 public:
  explicit HeadlessUICreator(Logger::iLogger* logger = nullptr) : logger_(logger) {}
  HeadlessUICreator(const HeadlessUICreator&) = delete;
  HeadlessUICreator& operator=(const HeadlessUICreator&) = delete;

  void UI_CALL release() override;
  bool UI_CALL initialize() override { return true; }
  uint32_t UI_CALL getVersion() override { return kUIInterfaceVersion; }
  IUILoginDialog* UI_CALL createLoginDialog() override;
  IUINdaDialog* UI_CALL createNdaDialog() override;
  IUIMainWindow* UI_CALL createMainWindow() override;
  IUIMessageBox* UI_CALL createMessageBox() override;
  void UI_CALL setFileProvider(IUIFileProvider*) override {}
  void UI_CALL setLanguage(const char*) override {}
  void UI_CALL setStringProvider(IUIStringProvider*) override {}
  void UI_CALL setSettingsProvider(IUISettingsProvider*) override {}
  void UI_CALL setController(IUIController*) override {}

 private:
  ~HeadlessUICreator() override = default;

  Logger::iLogger* logger_;
};

// A new headless creator, or null when memory runs out. The caller gives it
// back through its release. `logger` as for HeadlessUICreator.
IUICreator* CreateHeadlessUICreator(Logger::iLogger* logger = nullptr);

}  // namespace Trelvan

#endif  // TRELVAN_APP_HEADLESS_UI_H_
