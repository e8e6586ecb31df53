// An in-process user-interface library for controller tests: every call on
// the creator and the objects it makes is written to one trace, and the
// dialogs and boxes answer from a script. Modal runs call the listener on
// the calling thread, as the headless interface does.
// Threading: the trace and the script are guarded; each object is used by
// one thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_RECORDING_UI_H_
#define TRELVAN_TESTS_SUPPORT_RECORDING_UI_H_

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui_interfaces.h"

namespace testing_support {

class RecordingUI : public IUICreator {
 public:
  // One answer of the login dialog.
  struct Login {
    std::string name;
    std::string password;
    bool save = false;
    bool accept = true;
  };
  // What the NDA dialog's player does, in turn, until the dialog closes:
  // 'a' ticks the read box and accepts, 'p' accepts without ticking,
  // 'c' declines.
  std::string ndaActions = "a";

  // Null when cleared.
  bool giveMainWindow = true;
  bool giveLoginDialog = true;
  bool giveNdaDialog = true;
  bool giveMessageBox = true;
  // Answers to questions, in turn; false once used up.
  std::deque<bool> boxAnswers;
  std::deque<Login> logins;
  // Whether productComplete presses Play.
  bool playOnComplete = false;
  // Called with each traced line after it was added, on the calling thread.
  std::function<void(const std::string&)> onNote;
  // Called with each controller set (null when the client takes it back),
  // after it was kept, on the calling thread.
  std::function<void(IUIController*)> onSetController;

  RecordingUI() = default;
  RecordingUI(const RecordingUI&) = delete;
  RecordingUI& operator=(const RecordingUI&) = delete;
  ~RecordingUI() override = default;

  // Every call so far, one line each, e.g. "box Title|Text|2",
  // "main.setText 3 text", "login.run".
  std::vector<std::string> trace();
  // Lines beginning with `prefix`.
  std::vector<std::string> lines(const std::string& prefix);
  void clear();
  void note(const std::string& line);

  IUIController* controller() { return controller_; }
  IUISettingsProvider* settings() { return settings_; }
  // The listener of the main window, for pressing Play or Quit.
  IUIListener* mainListener() { return mainListener_; }
  void setMainListener(IUIListener* listener) { mainListener_ = listener; }

  void UI_CALL release() override {}
  bool UI_CALL initialize() override { return true; }
  uint32_t UI_CALL getVersion() override { return kUIInterfaceVersion; }
  IUILoginDialog* UI_CALL createLoginDialog() override;
  IUINdaDialog* UI_CALL createNdaDialog() override;
  IUIMainWindow* UI_CALL createMainWindow() override;
  IUIMessageBox* UI_CALL createMessageBox() override;
  void UI_CALL setFileProvider(IUIFileProvider*) override {}
  void UI_CALL setLanguage(const char*) override {}
  void UI_CALL setStringProvider(IUIStringProvider*) override {}
  void UI_CALL setSettingsProvider(IUISettingsProvider* provider) override { settings_ = provider; }
  void UI_CALL setController(IUIController* controller) override {
    controller_ = controller;
    if (onSetController) onSetController(controller);
  }

  // Used by the objects.
  bool nextAnswer();
  bool nextLogin(Login* out);

 private:
  std::mutex mutex_;
  std::vector<std::string> trace_;
  IUIController* controller_ = nullptr;
  IUISettingsProvider* settings_ = nullptr;
  IUIListener* mainListener_ = nullptr;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_RECORDING_UI_H_
