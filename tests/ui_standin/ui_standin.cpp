// A user-interface library for tests, built from what the patch client
// expects of the real one. It shows nothing: every call is written as one
// line to a trace file, and a script decides the answers and what the
// "player" does. The script is the file named by the environment variable
// TRELVAN_UI_SCRIPT, read afresh by every GetUICreator call; one command a
// line, "#" starts a comment:
//
//   trace PATH            where the trace goes (default: the script's path
//                         with ".trace" appended); appended to, line by line
//   notrace               no trace at all: benchmarks time the program, and a
//                         file opened for every call would cost more than it
//   creator null          GetUICreator returns null
//   version N             what getVersion reports (default 8)
//   initialize false      initialize fails
//   null KIND             createKIND returns null (MainWindow, LoginDialog,
//                         NdaDialog, MessageBox)
//   result true|false     what message boxes answer (default false)
//   confirmed true|false  what isConfirmed answers (default false)
//   on HOOK ACTION...     run ACTION each time the call HOOK arrives
//   at N HOOK ACTION...   run ACTION only at the N-th arrival of HOOK
//   console               also print what a player would see on standard
//                         output: the state and step lines with the two
//                         bars, pages, boxes and dialogs
//   player                answer as a player would: log in, confirm and
//                         accept the NDA, press Play once the product is
//                         complete
//
// HOOK is a traced call name such as "LoginDialog.runModal" or
// "MainWindow.productComplete"; actions run after the call is traced,
// inside it, on the caller's thread. ACTION is one of:
//   accept | cancel       the listener of the object called (for a Creator
//                         hook: the newest main window's listener)
//   close                 the dialog called
//   loginName TEXT | password TEXT | saveLoginName 0|1 | confirm 0|1 |
//   result 0|1            set the dialog's fields / the answers
//   string KEY            ask the string provider, trace the text
//   file NAME             ask the file provider, trace size and bytes
//   get KEY               ask the settings provider, trace the value
//   set KEY VALUE|null    set the setting, then tell the controller
//   enumerate             list the settings into the trace
//   requestPatch          ask the controller for a patch, trace the answer
//   hold                  keep the controller set now and the newest main
//                         window's listener, as a library thread on its way
//                         into a call holds them
//   heldRequestPatch      requestPatch on the kept controller, even after
//                         the client has taken it back
//   heldCancel            onCancel on the kept listener, even after the
//                         window was released
//   waitFor PATH          hold the call until the file PATH exists (at most
//                         60 s), so that a test decides when the player acts
//   quitwhen PATH         once the file PATH exists (looked for every 10 ms,
//                         for 60 s at most), press the newest main window's
//                         cancel, from a thread of the stand-in: the player
//                         quits at a moment the test chooses
//
// Trace lines: "Kind.call args", texts in double quotes with \\ \" \n \r \t
// escaped (null for a null text); action results begin with "> ".

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_interfaces.h"

namespace {

struct Rule {
  int at = 0;  // 0: every time
  std::string hook;
  std::string action;
  std::string arg1;
  std::string arg2;
  bool hasArg2 = false;
};

struct Script {
  std::string trace;
  bool nullCreator = false;
  uint32_t version = kUIInterfaceVersion;
  bool initializeResult = true;
  bool nullMainWindow = false, nullLoginDialog = false, nullNdaDialog = false,
       nullMessageBox = false;
  bool result = false;
  bool confirmed = false;
  bool console = false;
  std::vector<Rule> rules;
};

std::recursive_mutex g_mutex;
Script g_script;
std::vector<std::pair<std::string, int>> g_hits;

std::string Quote(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += *p;
    }
  }
  return out + "\"";
}

std::string Quote(const std::string& text) { return Quote(text.c_str()); }

void Trace(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_script.trace.empty()) return;
  FILE* f = fopen(g_script.trace.c_str(), "a");
  if (f == nullptr) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

bool Truth(const std::string& word) { return word == "true" || word == "1"; }

void SleepBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// One line on standard output. Flushed at once: the patch client replaces
// itself with another program, and nothing buffered may be lost or doubled.
void Say(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!g_script.console) return;
  fputs(("  ui | " + line + "\n").c_str(), stdout);
  fflush(stdout);
}

std::string Bar(float percent) {
  const int width = 20;
  int filled = static_cast<int>(percent / 100 * width + 0.5f);
  if (filled < 0) filled = 0;
  if (filled > width) filled = width;
  char figure[16];
  snprintf(figure, sizeof(figure), "%3.0f%%", static_cast<double>(percent));
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + figure;
}

// A status line without its trailing " [done / total]" figures.
std::string Gist(const std::string& line) {
  const size_t open = line.rfind(" [");
  if (open == std::string::npos || line.empty() || line.back() != ']') return line;
  return line.substr(0, open);
}

void ReadScript() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_script = Script();
  g_hits.clear();
  const char* path = getenv("TRELVAN_UI_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  g_script.trace = std::string(path) + ".trace";
  FILE* f = fopen(path, "r");
  if (f == nullptr) return;
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), f) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "trace") {
      in >> std::ws;
      std::getline(in, g_script.trace);
    } else if (command == "notrace") {
      g_script.trace.clear();
    } else if (command == "creator") {
      std::string word;
      in >> word;
      g_script.nullCreator = word == "null";
    } else if (command == "version") {
      in >> g_script.version;
    } else if (command == "initialize") {
      std::string word;
      in >> word;
      g_script.initializeResult = Truth(word);
    } else if (command == "null") {
      std::string kind;
      in >> kind;
      if (kind == "MainWindow") g_script.nullMainWindow = true;
      if (kind == "LoginDialog") g_script.nullLoginDialog = true;
      if (kind == "NdaDialog") g_script.nullNdaDialog = true;
      if (kind == "MessageBox") g_script.nullMessageBox = true;
    } else if (command == "result" || command == "confirmed") {
      std::string word;
      in >> word;
      (command == "result" ? g_script.result : g_script.confirmed) = Truth(word);
    } else if (command == "console") {
      g_script.console = true;
    } else if (command == "player") {
      const char* const kAnswers[][3] = {
          {"LoginDialog.runModal", "accept", ""},
          {"NdaDialog.runModal", "confirm", "1"},
          {"NdaDialog.runModal", "accept", ""},
          {"MainWindow.productComplete", "accept", ""},
      };
      for (const auto& answer : kAnswers) {
        Rule rule;
        rule.hook = answer[0];
        rule.action = answer[1];
        rule.arg1 = answer[2];
        g_script.rules.push_back(rule);
      }
    } else if (command == "on" || command == "at") {
      Rule rule;
      if (command == "at") in >> rule.at;
      in >> rule.hook >> rule.action >> rule.arg1;
      in >> std::ws;
      rule.hasArg2 = static_cast<bool>(std::getline(in, rule.arg2));
      // A text argument may hold blanks: the rest of the line.
      if (rule.action == "loginName" || rule.action == "password") {
        if (rule.hasArg2) rule.arg1 += " " + rule.arg2;
      }
      g_script.rules.push_back(rule);
    }
  }
  fclose(f);
}

class Creator;
Creator* g_creator = nullptr;
IUIController* g_held = nullptr;
IUIListener* g_heldListener = nullptr;

// What an action may touch on the object that was called.
class Target {
 public:
  virtual ~Target() = default;
  virtual IUIListener* listener() { return nullptr; }
  virtual void closeIt() {}
  virtual void setField(const std::string&, const std::string&) {}
};

void RunHook(const std::string& hook, Target* target);

std::string Call(const char* kind, const char* call) { return std::string(kind) + "." + call; }

class MainWindow : public IUIMainWindow, public Target {
 public:
  void UI_CALL release() override {
    // Under the lock: a quitwhen thread may be asking for the window.
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Trace("MainWindow.release");
    delete this;
  }
  void UI_CALL setListener(IUIListener* listener) override {
    Trace(std::string("MainWindow.setListener ") + (listener ? "set" : "null"));
    listener_ = listener;
  }
  void UI_CALL setText(int32_t field, const char* text) override {
    Trace("MainWindow.setText " + std::to_string(field) + " " + Quote(text));
    const std::string value = text ? text : "";
    if (field == IUIMainWindow::kPageUrl) Say("page " + value);
    if (field == IUIMainWindow::kStepLine) step_ = value;
    if (field == IUIMainWindow::kStateLine) state_ = value;
    if (field == IUIMainWindow::kStepLine || field == IUIMainWindow::kStateLine) ShowStatus(false);
    RunHook("MainWindow.setText", this);
  }
  void UI_CALL setProgress1(float percent) override {
    bar1_ = percent;
    Progress("setProgress1", percent);
  }
  void UI_CALL setProgress2(float percent) override {
    bar2_ = percent;
    Progress("setProgress2", percent);
  }
  void UI_CALL productComplete() override {
    ShowStatus(true);
    Say("product complete" + std::string(listener_ != nullptr ? "" : " (no listener)"));
    Simple("productComplete");
  }
  void UI_CALL show() override { Simple("show"); }
  void UI_CALL hide() override { Simple("hide"); }
  void UI_CALL setMode(int32_t mode) override {
    Trace("MainWindow.setMode " + std::to_string(mode));
    RunHook("MainWindow.setMode", this);
  }
  void UI_CALL beginProductPatch() override { Simple("beginProductPatch"); }

  IUIListener* listener() override { return listener_; }

 private:
  ~MainWindow() override;
  void Simple(const char* call) {
    Trace(Call("MainWindow", call));
    RunHook(Call("MainWindow", call), this);
  }
  void Progress(const char* call, float percent) {
    char text[64];
    snprintf(text, sizeof(text), " %g", static_cast<double>(percent));
    Trace(Call("MainWindow", call) + text);
    RunHook(Call("MainWindow", call), this);
  }
  // A line when the state or the item in work changes, or the overall bar
  // has moved on by a tenth; the figures in brackets change too often.
  void ShowStatus(bool always) {
    const std::string state = Gist(state_);
    const std::string step = Gist(step_);
    if (!always && state == shownState_ && step == shownStep_ && bar2_ < shownBar2_ + 10 &&
        !(bar2_ >= 100 && shownBar2_ < 100)) {
      return;
    }
    if (state.empty() && step.empty()) return;
    shownState_ = state;
    shownStep_ = step;
    shownBar2_ = bar2_;
    char line[64];
    snprintf(line, sizeof(line), "%-28s", state_.c_str());
    Say(std::string(line) + " " + Bar(bar1_) + " " + Bar(bar2_) +
        (step_.empty() ? "" : "  " + step_));
  }

  IUIListener* listener_ = nullptr;
  std::string state_, step_, shownState_, shownStep_;
  float bar1_ = 0, bar2_ = 0, shownBar2_ = -100;
};

class LoginDialog : public IUILoginDialog, public Target {
 public:
  void UI_CALL release() override {
    Trace("LoginDialog.release");
    delete this;
  }
  void UI_CALL setListener(IUIListener* listener) override {
    Trace(std::string("LoginDialog.setListener ") + (listener ? "set" : "null"));
    listener_ = listener;
  }
  void UI_CALL setText(int32_t id, const char* text) override {
    Trace("LoginDialog.setText " + std::to_string(id) + " " + Quote(text));
  }
  void UI_CALL runModal() override {
    Trace("LoginDialog.runModal");
    Say("login dialog for " + Quote(name_));
    open_ = true;
    RunHook("LoginDialog.runModal", this);
    Trace(std::string("LoginDialog.runModal returns ") + (open_ ? "open" : "closed"));
  }
  void UI_CALL close() override {
    Trace("LoginDialog.close");
    open_ = false;
  }
  const char* UI_CALL getLoginName() override {
    Trace("LoginDialog.getLoginName -> " + Quote(name_));
    return name_.c_str();
  }
  void UI_CALL setLoginName(const char* name) override {
    Trace("LoginDialog.setLoginName " + Quote(name));
    name_ = name ? name : "";
  }
  const char* UI_CALL getPassword() override {
    Trace("LoginDialog.getPassword -> " + Quote(password_));
    return password_.c_str();
  }
  void UI_CALL setPassword(const char* password) override {
    Trace("LoginDialog.setPassword " + Quote(password));
    password_ = password ? password : "";
  }
  bool UI_CALL getSaveLoginName() override {
    Trace(std::string("LoginDialog.getSaveLoginName -> ") + (save_ ? "true" : "false"));
    return save_;
  }
  void UI_CALL setSaveLoginName(bool save) override {
    Trace(std::string("LoginDialog.setSaveLoginName ") + (save ? "true" : "false"));
    save_ = save;
  }

  IUIListener* listener() override { return listener_; }
  void closeIt() override { close(); }
  void setField(const std::string& field, const std::string& value) override {
    if (field == "loginName") name_ = value;
    if (field == "password") password_ = value;
    if (field == "saveLoginName") save_ = Truth(value);
  }

 private:
  ~LoginDialog() override = default;

  IUIListener* listener_ = nullptr;
  std::string name_, password_;
  bool save_ = false;
  bool open_ = false;
};

class NdaDialog : public IUINdaDialog, public Target {
 public:
  void UI_CALL release() override {
    Trace("NdaDialog.release");
    delete this;
  }
  void UI_CALL setListener(IUIListener* listener) override {
    Trace(std::string("NdaDialog.setListener ") + (listener ? "set" : "null"));
    listener_ = listener;
  }
  void UI_CALL setText(int32_t id, const char* text) override {
    Trace("NdaDialog.setText " + std::to_string(id) + " " + Quote(text));
  }
  void UI_CALL runModal() override {
    Trace("NdaDialog.runModal");
    Say("NDA dialog");
    open_ = true;
    RunHook("NdaDialog.runModal", this);
    Trace(std::string("NdaDialog.runModal returns ") + (open_ ? "open" : "closed"));
  }
  void UI_CALL close() override {
    Trace("NdaDialog.close");
    open_ = false;
  }
  bool UI_CALL isConfirmed() override {
    Trace(std::string("NdaDialog.isConfirmed -> ") + (confirmed_ ? "true" : "false"));
    return confirmed_;
  }

  IUIListener* listener() override { return listener_; }
  void closeIt() override { close(); }
  void setField(const std::string& field, const std::string& value) override {
    if (field == "confirm") confirmed_ = Truth(value);
  }

  bool confirmed_ = false;

 private:
  ~NdaDialog() override = default;

  IUIListener* listener_ = nullptr;
  bool open_ = false;
};

class MessageBox : public IUIMessageBox, public Target {
 public:
  void UI_CALL release() override {
    Trace("MessageBox.release");
    delete this;
  }
  void UI_CALL setStyle(int32_t style) override {
    Trace("MessageBox.setStyle " + std::to_string(style));
  }
  void UI_CALL setTitle(const char* title) override {
    Trace("MessageBox.setTitle " + Quote(title));
    title_ = title ? title : "";
  }
  void UI_CALL setText(const char* text) override {
    Trace("MessageBox.setText " + Quote(text));
    text_ = text ? text : "";
  }
  void UI_CALL runModal() override {
    Trace("MessageBox.runModal");
    Say("box " + Quote(title_) + ": " + Quote(text_));
    RunHook("MessageBox.runModal", this);
  }
  bool UI_CALL getResult() override {
    Trace(std::string("MessageBox.getResult -> ") + (result_ ? "true" : "false"));
    return result_;
  }

  void setField(const std::string& field, const std::string& value) override {
    if (field == "result") result_ = Truth(value);
  }

  bool result_ = false;

 private:
  ~MessageBox() override = default;

  std::string title_, text_;
};

class Creator : public IUICreator, public Target {
 public:
  void UI_CALL release() override {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Trace("Creator.release");
    RunHook("Creator.release", this);
    if (g_creator == this) g_creator = nullptr;
    delete this;
  }
  bool UI_CALL initialize() override {
    Trace("Creator.initialize");
    RunHook("Creator.initialize", this);
    return g_script.initializeResult;
  }
  uint32_t UI_CALL getVersion() override {
    Trace("Creator.getVersion");
    return g_script.version;
  }
  IUILoginDialog* UI_CALL createLoginDialog() override {
    Trace("Creator.createLoginDialog");
    return g_script.nullLoginDialog ? nullptr : new LoginDialog();
  }
  IUINdaDialog* UI_CALL createNdaDialog() override {
    Trace("Creator.createNdaDialog");
    if (g_script.nullNdaDialog) return nullptr;
    NdaDialog* dialog = new NdaDialog();
    dialog->confirmed_ = g_script.confirmed;
    return dialog;
  }
  IUIMainWindow* UI_CALL createMainWindow() override {
    Trace("Creator.createMainWindow");
    if (g_script.nullMainWindow) return nullptr;
    newestWindow_ = new MainWindow();
    return newestWindow_;
  }
  IUIMessageBox* UI_CALL createMessageBox() override {
    Trace("Creator.createMessageBox");
    if (g_script.nullMessageBox) return nullptr;
    MessageBox* box = new MessageBox();
    box->result_ = g_script.result;
    return box;
  }
  void UI_CALL setFileProvider(IUIFileProvider* provider) override {
    Trace(std::string("Creator.setFileProvider ") + (provider ? "set" : "null"));
    files = provider;
  }
  void UI_CALL setLanguage(const char* language) override {
    Trace("Creator.setLanguage " + Quote(language));
  }
  void UI_CALL setStringProvider(IUIStringProvider* provider) override {
    Trace(std::string("Creator.setStringProvider ") + (provider ? "set" : "null"));
    strings = provider;
  }
  void UI_CALL setSettingsProvider(IUISettingsProvider* provider) override {
    Trace(std::string("Creator.setSettingsProvider ") + (provider ? "set" : "null"));
    settings = provider;
    RunHook("Creator.setSettingsProvider", this);
  }
  void UI_CALL setController(IUIController* controller) override {
    Trace(std::string("Creator.setController ") + (controller ? "set" : "null"));
    this->controller = controller;
    RunHook("Creator.setController", this);
  }

  IUIListener* listener() override {
    return newestWindow_ != nullptr ? newestWindow_->listener() : nullptr;
  }
  void windowGone(MainWindow* window) {
    if (newestWindow_ == window) newestWindow_ = nullptr;
  }

  IUIFileProvider* files = nullptr;
  IUIStringProvider* strings = nullptr;
  IUISettingsProvider* settings = nullptr;
  IUIController* controller = nullptr;

 private:
  ~Creator() override = default;

  MainWindow* newestWindow_ = nullptr;
};

MainWindow::~MainWindow() {
  if (g_creator != nullptr) g_creator->windowGone(this);
}

void RunAction(const Rule& rule, Target* target) {
  const std::string& a = rule.action;
  Creator* creator = g_creator;
  if (a == "accept" || a == "cancel") {
    IUIListener* listener = target->listener();
    Trace("> " + a + (listener ? "" : " (no listener)"));
    if (rule.hook == "MainWindow.productComplete" && a == "accept") Say("Play pressed");
    if (listener != nullptr) (a == "accept") ? listener->onAccept() : listener->onCancel();
  } else if (a == "close") {
    target->closeIt();
  } else if (a == "loginName" || a == "password" || a == "saveLoginName" || a == "confirm" ||
             a == "result") {
    target->setField(a, rule.arg1);
  } else if (a == "string") {
    if (creator == nullptr || creator->strings == nullptr) return Trace("> string (no provider)");
    char* text = creator->strings->getString(rule.arg1.c_str());
    Trace("> string " + rule.arg1 + " = " + Quote(text));
    creator->strings->freeString(text);
  } else if (a == "file") {
    if (creator == nullptr || creator->files == nullptr) return Trace("> file (no provider)");
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!creator->files->loadFile(rule.arg1.c_str(), &data, &size)) {
      return Trace("> file " + rule.arg1 + " = none");
    }
    std::string bytes(reinterpret_cast<char*>(data), size);
    Trace("> file " + rule.arg1 + " = " + std::to_string(size) + " " + Quote(bytes));
    creator->files->freeFile(data);
  } else if (a == "get") {
    if (creator == nullptr || creator->settings == nullptr) return Trace("> get (no provider)");
    char* value = creator->settings->getValue(rule.arg1.c_str());
    Trace("> get " + rule.arg1 + " = " + Quote(value));
    creator->settings->free(value);
  } else if (a == "set") {
    if (creator == nullptr || creator->settings == nullptr) return Trace("> set (no provider)");
    const char* value = rule.arg2 == "null" ? nullptr : rule.arg2.c_str();
    creator->settings->setValue(rule.arg1.c_str(), value);
    if (creator->controller == nullptr) return Trace("> set " + rule.arg1 + " (no controller)");
    bool saved = creator->controller->onSettingChanged(rule.arg1.c_str());
    Trace("> set " + rule.arg1 + " = " + Quote(value) + (saved ? " saved" : " not saved"));
    Say("setting " + rule.arg1 + " = " + Quote(value) + (saved ? ", saved" : ", not saved"));
  } else if (a == "quitwhen") {
    Trace("> quitwhen " + rule.arg1);
    const std::string path = rule.arg1;
    std::thread([path] {
      for (int i = 0; i < 6000; ++i) {
        if (FILE* f = fopen(path.c_str(), "r")) {
          fclose(f);
          std::lock_guard<std::recursive_mutex> lock(g_mutex);
          IUIListener* listener = g_creator != nullptr ? g_creator->listener() : nullptr;
          Trace(std::string("> quit") + (listener ? "" : " (no listener)"));
          if (listener != nullptr) listener->onCancel();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).detach();
  } else if (a == "enumerate") {
    if (creator == nullptr || creator->settings == nullptr)
      return Trace("> enumerate (no provider)");
    char* key = nullptr;
    char* value = nullptr;
    for (uint32_t i = 0; creator->settings->enumerate(i, &key, &value); ++i) {
      Trace("> setting " + Quote(key) + " = " + Quote(value));
      creator->settings->free(key);
      creator->settings->free(value);
    }
  } else if (a == "requestPatch") {
    if (creator == nullptr || creator->controller == nullptr) {
      return Trace("> requestPatch (no controller)");
    }
    bool taken = creator->controller->requestPatch();
    Trace(std::string("> requestPatch -> ") + (taken ? "true" : "false"));
  } else if (a == "waitFor") {
    // The rest of the line is the path.
    const std::string path = rule.hasArg2 ? rule.arg1 + " " + rule.arg2 : rule.arg1;
    bool found = false;
    for (int i = 0; i < 6000 && !found; ++i) {
      FILE* f = fopen(path.c_str(), "rb");
      if (f != nullptr) {
        fclose(f);
        found = true;
      } else {
        SleepBriefly();
      }
    }
    Trace("> waitFor " + Quote(path) + (found ? " found" : " timed out"));
  } else if (a == "hold") {
    if (creator != nullptr) {
      g_held = creator->controller;
      g_heldListener = creator->listener();
    }
    Trace(std::string("> hold ") + (g_held != nullptr ? "set" : "null") +
          (g_heldListener != nullptr ? " listener" : ""));
  } else if (a == "heldCancel") {
    if (g_heldListener == nullptr) return Trace("> held cancel (no listener)");
    g_heldListener->onCancel();
    Trace("> held cancel");
  } else if (a == "heldRequestPatch") {
    if (g_held == nullptr) return Trace("> held requestPatch (no controller)");
    bool taken = g_held->requestPatch();
    Trace(std::string("> held requestPatch -> ") + (taken ? "true" : "false"));
  } else {
    Trace("> unknown action " + a);
  }
}

void RunHook(const std::string& hook, Target* target) {
  std::vector<Rule> due;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    int count = 0;
    bool found = false;
    for (auto& hit : g_hits) {
      if (hit.first == hook) {
        count = ++hit.second;
        found = true;
      }
    }
    if (!found) {
      g_hits.emplace_back(hook, 1);
      count = 1;
    }
    for (const Rule& rule : g_script.rules) {
      if (rule.hook == hook && (rule.at == 0 || rule.at == count)) due.push_back(rule);
    }
  }
  for (const Rule& rule : due) RunAction(rule, target);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) IUICreator* UI_CALL GetUICreator() {
  ReadScript();
  g_held = nullptr;
  g_heldListener = nullptr;
  Trace("GetUICreator");
  // Once per start of the patch client, restarts included.
  Say("---- user interface loaded");
  if (g_script.nullCreator) return nullptr;
  g_creator = new Creator();
  return g_creator;
}
