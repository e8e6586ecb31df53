// The stand-in user-interface library does what its script says and traces
// what it was asked, so that tests of the application can rely on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/ui_interfaces.h"
#include "app/ui_providers.h"
#include "engine/variable_store.h"
#include "platform/library.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_path.h"

namespace {

using testing_support::ScratchDir;

// Appends one token per callback to a string the test owns, so a single comparison checks which
// callbacks came, how often and in what order. The string must outlive the listener, which keeps
// only a pointer to it.
class Listener : public IUIListener {
 public:
  explicit Listener(std::string* log) : log_(log) {}
  void onAccept() override { *log_ += "accept;"; }
  void onCancel() override { *log_ += "cancel;"; }

 private:
  std::string* log_;
};

// The two handlers give opposite answers on purpose: the trace must show "requestPatch -> true"
// but "not saved" for the setting, which proves that the library reports the controller's real
// reply and not a fixed one.
class Controller : public IUIController {
 public:
  bool requestPatch() override {
    log += "requestPatch;";
    return true;
  }
  bool onSettingChanged(const char* key) override {
    log += std::string("changed ") + key + ";";
    return false;
  }
  std::string log;
};

TEST(UIStandInTest, ScriptDrivesListenersAndProviders) {
  ScratchDir dir;
  // An "on" line runs at every call of the named method, while "at 2" runs only at the second. The
  // actions for one call run in the order written, so the volume is set before the settings are
  // enumerated.
  std::string script = dir.WriteFile("ui.script",
                                     "# answers\n"
                                     "result true\n"
                                     "on LoginDialog.runModal loginName John Smith\n"
                                     "on LoginDialog.runModal accept\n"
                                     "at 2 LoginDialog.runModal close\n"
                                     "on Creator.setController set client.volume 7\n"
                                     "on Creator.setController enumerate\n"
                                     "on Creator.setController requestPatch\n"
                                     "on MainWindow.productComplete cancel\n");
  // Set before the library is loaded and its creator made, so the script is in place whenever the
  // library looks for it.
  setenv("TRELVAN_UI_SCRIPT", script.c_str(), 1);
  std::string path = testing_support::ToolPath("ui_standin/liblumira_linux.so");
  platform::LibraryHandle library = platform::LoadLibrary(path.c_str());
  ASSERT_NE(library, nullptr);
  // The lookup yields an untyped address, so the cast must match the signature the library
  // exports; the compiler cannot check it.
  auto create =
      reinterpret_cast<GetUICreatorFunction>(platform::GetProcAddress(library, "GetUICreator"));
  ASSERT_NE(create, nullptr);
  IUICreator* creator = create();
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(creator->getVersion(), 8u);

  std::unique_ptr<PatchClient::iVariableStore> store(PatchClient::CreateVariableStore());
  // Stored with capitals but listed in the trace as "client.name", so the expected text below
  // depends on names being folded to lower case.
  store->set(u"Client.Name", u"x");
  Trelvan::SettingsProvider settings;
  settings.bind(store.get());
  Controller controller;
  creator->setSettingsProvider(&settings);
  // This call triggers the three scripted setController actions, so the settings provider has to
  // be set first: both "set" and "enumerate" work through it.
  creator->setController(&controller);
  EXPECT_EQ(store->get(u"client.volume"), WideString(u"7"));
  // Enumerating reads from the provider and leaves no entry here, so only the setting change and
  // the patch request appear.
  EXPECT_EQ(controller.log, "changed client.volume;requestPatch;");

  std::string calls;
  Listener listener(&calls);
  IUILoginDialog* login = creator->createLoginDialog();
  login->setListener(&listener);
  login->runModal();
  EXPECT_STREQ(login->getLoginName(), "John Smith");
  // The second call matches both the "on" and the "at 2" lines: it accepts again, then closes. The
  // trace therefore ends this call with "returns closed", where the first ended with "returns
  // open".
  login->runModal();
  login->release();
  EXPECT_EQ(calls, "accept;accept;");

  IUIMainWindow* window = creator->createMainWindow();
  window->setListener(&listener);
  // The quotes and the newline check that the trace escapes text, keeping each call on one line.
  window->setText(0, "Line \"one\"\n");
  window->productComplete();
  window->release();
  EXPECT_EQ(calls, "accept;accept;cancel;");

  IUIMessageBox* box = creator->createMessageBox();
  // No runModal is needed: the answer comes from the script's "result true" line.
  EXPECT_TRUE(box->getResult());
  box->release();
  // The creator's code lives in the library, so it must be released before the library is
  // unloaded.
  creator->release();
  settings.bind(nullptr);
  EXPECT_TRUE(platform::FreeLibrary(library));
  unsetenv("TRELVAN_UI_SCRIPT");

  EXPECT_EQ(ScratchDir::ReadFile(script + ".trace"),
            "GetUICreator\n"
            "Creator.getVersion\n"
            "Creator.setSettingsProvider set\n"
            "Creator.setController set\n"
            "> set client.volume = \"7\" not saved\n"
            "> setting \"client.name\" = \"x\"\n"
            "> setting \"client.volume\" = \"7\"\n"
            "> requestPatch -> true\n"
            "Creator.createLoginDialog\n"
            "LoginDialog.setListener set\n"
            "LoginDialog.runModal\n"
            "> accept\n"
            "LoginDialog.runModal returns open\n"
            "LoginDialog.getLoginName -> \"John Smith\"\n"
            "LoginDialog.runModal\n"
            "> accept\n"
            "LoginDialog.close\n"
            "LoginDialog.runModal returns closed\n"
            "LoginDialog.release\n"
            "Creator.createMainWindow\n"
            "MainWindow.setListener set\n"
            "MainWindow.setText 0 \"Line \\\"one\\\"\\n\"\n"
            "MainWindow.productComplete\n"
            "> cancel\n"
            "MainWindow.release\n"
            "Creator.createMessageBox\n"
            "MessageBox.getResult -> true\n"
            "MessageBox.release\n"
            "Creator.release\n");
}

// The demo's player: answers on its own and prints what a player would see.
TEST(UIStandInTest, PlayerAnswersAndConsoleShowsTheStatus) {
  ScratchDir dir;
  std::string script = dir.WriteFile("ui.script", "console\nplayer\n");
  setenv("TRELVAN_UI_SCRIPT", script.c_str(), 1);
  std::string path = testing_support::ToolPath("ui_standin/liblumira_linux.so");
  platform::LibraryHandle library = platform::LoadLibrary(path.c_str());
  ASSERT_NE(library, nullptr);
  auto create =
      reinterpret_cast<GetUICreatorFunction>(platform::GetProcAddress(library, "GetUICreator"));
  ASSERT_NE(create, nullptr);
  IUICreator* creator = create();
  ASSERT_NE(creator, nullptr);

  std::string calls;
  Listener listener(&calls);
  // Capture starts before the window exists and ends after its release, so anything printed in
  // between must appear in the expected text.
  testing::internal::CaptureStdout();
  IUIMainWindow* window = creator->createMainWindow();
  window->setListener(&listener);
  // Progress alone prints nothing here; the values show up with the first status text. Each bar
  // has 20 cells, so 50 fills 10 and 25 fills 5.
  window->setProgress1(50);
  window->setProgress2(25);
  window->setText(IUIMainWindow::kStateLine, "Patching [1 KB / 4 KB]");
  window->setText(IUIMainWindow::kStepLine, "maps/harbor.map");
  // Only the figures changed: no new line.
  window->setText(IUIMainWindow::kStateLine, "Patching [2 KB / 4 KB]");
  window->setText(IUIMainWindow::kPageUrl, "file:///game/patch.html");
  // The held-back "2 KB" status is printed at this point, after the page line and just before
  // "product complete", so the last figures are not lost. The player then presses Play, which
  // gives the first "accept;".
  window->productComplete();
  IUINdaDialog* nda = creator->createNdaDialog();
  nda->setListener(&listener);
  // The player accepts the dialog by itself, which gives the second "accept;" and makes
  // isConfirmed true.
  nda->runModal();
  EXPECT_TRUE(nda->isConfirmed());
  nda->release();
  IUIMessageBox* box = creator->createMessageBox();
  box->setTitle("Patch Failure");
  box->setText("No game is configured.");
  // No listener is set on this box; the call only has to print title and text on one line and
  // return without input.
  box->runModal();
  box->release();
  window->release();
  const std::string out = testing::internal::GetCapturedStdout();
  creator->release();
  EXPECT_TRUE(platform::FreeLibrary(library));
  unsetenv("TRELVAN_UI_SCRIPT");

  EXPECT_EQ(calls, "accept;accept;");
  EXPECT_EQ(
      out,
      "  ui | Patching [1 KB / 4 KB]       [##########..........]  50% [#####...............]  "
      "25%\n"
      "  ui | Patching [1 KB / 4 KB]       [##########..........]  50% [#####...............]  25%"
      "  maps/harbor.map\n"
      "  ui | page file:///game/patch.html\n"
      "  ui | Patching [2 KB / 4 KB]       [##########..........]  50% [#####...............]  25%"
      "  maps/harbor.map\n"
      "  ui | product complete\n"
      "  ui | Play pressed\n"
      "  ui | NDA dialog\n"
      "  ui | box \"Patch Failure\": \"No game is configured.\"\n");
}

}  // namespace
