/*
 * A user interface without windows: each object writes its calls as text lines into the trace of
 * the RecordingUI that made it, and modal dialogs answer at once from what the test queued there.
 * runModal takes its answer and calls the listener before it returns, so the code under test runs
 * straight through. The objects keep a plain pointer to the RecordingUI, which must outlive them.
 * They end through release(), as their destructors are private.
 */
#include "tests/support/recording_ui.h"

#include <cstdio>

namespace testing_support {

namespace {

// Building a std::string from a null pointer is undefined, so null is recorded as empty text.
std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

class RecordingMainWindow : public IUIMainWindow {
 public:
  explicit RecordingMainWindow(RecordingUI* ui) : ui_(ui) {}
  void UI_CALL release() override {
    ui_->note("main.release");
    // The listener is also registered with the RecordingUI, so it is withdrawn there before the
    // window goes.
    ui_->setMainListener(nullptr);
    delete this;
  }
  void UI_CALL setListener(IUIListener* listener) override {
    ui_->setMainListener(listener);
    listener_ = listener;
  }
  void UI_CALL setText(int32_t field, const char* text) override {
    ui_->note("main.setText " + std::to_string(field) + " " + orEmpty(text));
  }
  void UI_CALL setProgress1(float percent) override {
    ui_->note("main.progress1 " + number(percent));
  }
  void UI_CALL setProgress2(float percent) override {
    ui_->note("main.progress2 " + number(percent));
  }
  void UI_CALL productComplete() override {
    ui_->note("main.productComplete");
    // The listener is called from inside productComplete, as if the user pressed play at once.
    if (ui_->playOnComplete && listener_ != nullptr) listener_->onAccept();
  }
  void UI_CALL show() override { ui_->note("main.show"); }
  void UI_CALL hide() override { ui_->note("main.hide"); }
  void UI_CALL setMode(int32_t mode) override { ui_->note("main.setMode " + std::to_string(mode)); }
  void UI_CALL beginProductPatch() override { ui_->note("main.beginProductPatch"); }

 private:
  ~RecordingMainWindow() override = default;
  static std::string number(float value) {
    char text[32];
    // %g keeps the trace short: 50.0 becomes "50" and 33.333332 becomes "33.3333".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
  }
  RecordingUI* ui_;
  IUIListener* listener_ = nullptr;
};

class RecordingLoginDialog : public IUILoginDialog {
 public:
  explicit RecordingLoginDialog(RecordingUI* ui) : ui_(ui) {}
  void UI_CALL release() override {
    ui_->note("login.release");
    delete this;
  }
  void UI_CALL setListener(IUIListener* listener) override { listener_ = listener; }
  void UI_CALL setText(int32_t id, const char* text) override {
    ui_->note("login.setText " + std::to_string(id) + " " + orEmpty(text));
  }
  void UI_CALL runModal() override {
    // Written before the answer replaces the fields, so the line shows what the caller had filled
    // in.
    ui_->note("login.run name=" + name_ + " password=" + password_ +
              " save=" + (save_ ? "1" : "0"));
    RecordingUI::Login answer;
    // With no login queued the dialog is cancelled, and the fields take the values of a fresh
    // Login.
    if (!ui_->nextLogin(&answer)) answer.accept = false;
    name_ = answer.name;
    password_ = answer.password;
    save_ = answer.save;
    // The fields are set by now, so the listener can read the name and password from within its
    // callback.
    if (listener_ != nullptr) {
      if (answer.accept) {
        listener_->onAccept();
      } else {
        listener_->onCancel();
      }
    }
  }
  void UI_CALL close() override { ui_->note("login.close"); }
  // The pointer leads into name_ and holds only until the name is set again, the dialog runs again
  // or it is released.
  const char* UI_CALL getLoginName() override { return name_.c_str(); }
  void UI_CALL setLoginName(const char* name) override { name_ = orEmpty(name); }
  const char* UI_CALL getPassword() override { return password_.c_str(); }
  void UI_CALL setPassword(const char* password) override { password_ = orEmpty(password); }
  bool UI_CALL getSaveLoginName() override { return save_; }
  void UI_CALL setSaveLoginName(bool save) override { save_ = save; }

 private:
  ~RecordingLoginDialog() override = default;
  RecordingUI* ui_;
  IUIListener* listener_ = nullptr;
  std::string name_, password_;
  bool save_ = false;
};

class RecordingNdaDialog : public IUINdaDialog {
 public:
  explicit RecordingNdaDialog(RecordingUI* ui) : ui_(ui) {}
  void UI_CALL release() override {
    ui_->note("nda.release");
    delete this;
  }
  void UI_CALL setListener(IUIListener* listener) override { listener_ = listener; }
  void UI_CALL setText(int32_t id, const char* text) override {
    ui_->note("nda.setText " + std::to_string(id) + " " + orEmpty(text));
  }
  void UI_CALL runModal() override {
    ui_->note("nda.run");
    open_ = true;
    // Each character is one user action: 'a' accepts with the box ticked, 'c' cancels, and any
    // other accepts unticked. With "xa" the listener first gets onAccept while isConfirmed() is
    // false, then, if it left the dialog open, again with true.
    for (char action : ui_->ndaActions) {
      // A listener ends the run by calling close(); the remaining actions are then skipped. It
      // must not release the dialog from its callback, since the loop reads open_ afterwards.
      if (!open_ || listener_ == nullptr) break;
      confirmed_ = action == 'a';
      if (action == 'c') {
        listener_->onCancel();
      } else {
        listener_->onAccept();
      }
    }
  }
  void UI_CALL close() override {
    ui_->note("nda.close");
    open_ = false;
  }
  bool UI_CALL isConfirmed() override { return confirmed_; }

 private:
  ~RecordingNdaDialog() override = default;
  RecordingUI* ui_;
  IUIListener* listener_ = nullptr;
  bool open_ = false;
  bool confirmed_ = false;
};

class RecordingMessageBox : public IUIMessageBox {
 public:
  explicit RecordingMessageBox(RecordingUI* ui) : ui_(ui) {}
  void UI_CALL release() override { delete this; }
  void UI_CALL setStyle(int32_t style) override { style_ = style; }
  void UI_CALL setTitle(const char* title) override { title_ = orEmpty(title); }
  void UI_CALL setText(const char* text) override { text_ = orEmpty(text); }
  void UI_CALL runModal() override {
    // The line reads "box title|text|style", with style -1 when setStyle was never called.
    ui_->note("box " + title_ + "|" + text_ + "|" + std::to_string(style_));
    result_ = ui_->nextAnswer();
  }
  bool UI_CALL getResult() override { return result_; }

 private:
  ~RecordingMessageBox() override = default;
  RecordingUI* ui_;
  int32_t style_ = -1;
  std::string title_, text_;
  bool result_ = false;
};

}  // namespace

std::vector<std::string> RecordingUI::trace() {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_;
}

// Works on the copy from trace() and takes no lock itself, as trace() locks the same non-recursive
// mutex. An empty prefix matches every line.
std::vector<std::string> RecordingUI::lines(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : trace()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

void RecordingUI::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.clear();
}

void RecordingUI::note(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.push_back(line);
  }
  // Called after the lock is released, so the hook may read the trace, which already holds this
  // line.
  if (onNote) onNote(line);
}

// The give flags let a test have a creation fail with null; otherwise the caller owns the object
// until it calls release().
IUILoginDialog* RecordingUI::createLoginDialog() {
  return giveLoginDialog ? new RecordingLoginDialog(this) : nullptr;
}

IUINdaDialog* RecordingUI::createNdaDialog() {
  return giveNdaDialog ? new RecordingNdaDialog(this) : nullptr;
}

IUIMainWindow* RecordingUI::createMainWindow() {
  return giveMainWindow ? new RecordingMainWindow(this) : nullptr;
}

IUIMessageBox* RecordingUI::createMessageBox() {
  return giveMessageBox ? new RecordingMessageBox(this) : nullptr;
}

// Each box uses up one queued answer; once they run out, false is the answer.
bool RecordingUI::nextAnswer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (boxAnswers.empty()) return false;
  const bool answer = boxAnswers.front();
  boxAnswers.pop_front();
  return answer;
}

// Leaves `out` untouched when nothing is queued, so the caller's defaults stay.
bool RecordingUI::nextLogin(Login* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logins.empty()) return false;
  *out = logins.front();
  logins.pop_front();
  return true;
}

}  // namespace testing_support
