/*
 * Runs the whole application object in a scratch folder with a fake engine and a fake clock.
 * Configuration comes from a patch_user.xml written by each test that needs one, and arguments are
 * set as if the process had been started with them. Since the library is looked up in the current
 * folder, a test chooses between a headless run and a bound library by what it puts there. The
 * remaining checks look at the files, the engine's calls and the trace left behind.
 */
#include "app/trelvaner.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/transgaming_helper.h"
#include "foundation/file_system.h"
#include "tests/support/fake_patch_client.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_path.h"
#include "tests/support/wide_string_printer.h"

namespace Trelvan {
namespace {

using testing_support::FakePatchClient;
using testing_support::FakeTimeSource;
using testing_support::ScopedTimeSource;

// Each test gets its own folder, clock and configuration, while the arguments and the installed
// engine lie outside the fixture and are reset by its destructor.
class TrelvanerTest : public ::testing::Test {
 protected:
  TrelvanerTest() : here_(dir_.path()), installed_(&clock_) {}
  ~TrelvanerTest() override {
    setProcessArguments(0, nullptr);
    FakePatchClient::Install(nullptr);
  }

  void userConfig(const std::string& body) {
    dir_.WriteFile("patch_user.xml", "<UserConfig>" + body + "</UserConfig>");
    // A failed assertion here leaves only this function; the calling test carries on with the
    // configuration as it is.
    ASSERT_TRUE(config_.loadUserConfig());
  }
  void arguments(std::vector<const char*> list) {
    setProcessArguments(static_cast<int>(list.size()), list.data());
  }
  bool exists(const std::string& relative) {
    FileInfo info;
    return GetFileInfo(WideString(dir_.Path(relative).c_str()), &info);
  }

  // The order matters: here_ is built from dir_ and installed_ from clock_, so each must follow
  // what it uses, and is then destroyed before it.
  testing_support::ScratchDir dir_;
  testing_support::ScopedCurrentDir here_;
  FakeTimeSource clock_;
  ScopedTimeSource installed_;
  PatcherConfig config_;
};

// The third case shows that even the first argument is examined. The last holds near misses, with
// a character before, a character after and no slash, none of which may set the flag.
TEST_F(TrelvanerTest, FullFileCheckSwitchInAnyCaseAndPosition) {
  struct Case {
    std::vector<const char*> arguments;
    bool set;
  } cases[] = {
      {{"/game/Trelvan"}, false},
      {{"/game/Trelvan", "token", "/FullFileCHECK"}, true},
      {{"/fullfilecheck"}, true},
      {{"/game/Trelvan", "-/fullfilecheck", "/fullfilecheck2", "fullfilecheck"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    // parseCommandLine only ever switches the flag on, so a shared configuration would carry it
    // into the next case.
    PatcherConfig config;
    arguments(c.arguments);
    Trelvaner application;
    application.setConfiguration(&config);
    EXPECT_TRUE(application.parseCommandLine());
    EXPECT_EQ(config.isFullFileCheck(), c.set);
    EXPECT_NE(application.logger(), nullptr);
  }
}

// A negative level or an empty folder name each turns logging off. The folder must exist exactly
// when logging is active, and "on\deeper" shows that nested folders are created. The case without
// a folder name skips that check.
TEST_F(TrelvanerTest, LoggerFollowsTheConfiguration) {
  struct Case {
    const char* log;
    bool active;
    const char* folder;  // created or not
  } cases[] = {
      {"<Log path=\"off\" level=\"-1\"/>", false, "off"},
      {"<Log path=\"\" level=\"3\"/>", false, nullptr},
      {"<Log path=\"on\\deeper\" level=\"3\" maxfiles=\"0\"/>", true, "on/deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    PatcherConfig config;
    dir_.WriteFile("patch_user.xml", std::string("<UserConfig>") + c.log + "</UserConfig>");
    ASSERT_TRUE(config.loadUserConfig());
    Trelvaner application;
    application.setConfiguration(&config);
    application.parseCommandLine();
    EXPECT_EQ(application.isLoggingActive(), c.active);
    if (c.folder != nullptr) {
      EXPECT_EQ(exists(c.folder), c.active);
    }
  }

  // A kept-files count of 0 keeps every old file.
  for (int i = 0; i < 4; ++i)
    dir_.WriteFile("on/deeper/patcher_old" + std::to_string(i) + ".Log", "x");
  Trelvaner application;
  application.setConfiguration(&config_);
  // Loading after setConfiguration is fine, because the application holds a pointer and reads the
  // values only in parseCommandLine.
  userConfig("<Log path=\"on\\deeper\" level=\"3\" maxfiles=\"0\"/>");
  application.parseCommandLine();
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(exists("on/deeper/patcher_old" + std::to_string(i) + ".Log"));
}

// No library in the folder: headless, the self patch alone with a full file
// check, then the end.
TEST_F(TrelvanerTest, HeadlessRunPatchesThePatcherAndEnds) {
  userConfig("<Log path=\"logs\" level=\"8\"/>");
  // Declared before the application, so it is still there when the application is destroyed.
  FakePatchClient engine;
  FakePatchClient::Install(&engine);
  std::string fullCheck;
  // The variable is read while the self patch starts, because the engine is already destroyed when
  // run returns.
  engine.onStartSelfPatch = [&] {
    fullCheck = FormatNarrow("%ls", engine.variables()->get(u"client.setting.fullfilecheck"));
    engine.report(PatchClient::kStateComplete);
  };
  arguments({"/game/Trelvan"});
  Trelvaner application;
  application.setConfiguration(&config_);
  application.setEngineFactory(&FakePatchClient::Factory);
  ASSERT_TRUE(application.parseCommandLine());
  EXPECT_EQ(application.run(), 0);
  EXPECT_TRUE(application.isHeadless());
  EXPECT_EQ(fullCheck, "1");
  EXPECT_FALSE(engine.called("startMainPatch"));
  EXPECT_TRUE(engine.destroyed());
  // Empty means that setClientVersion took one of its early returns, which does not make the run
  // fail.
  EXPECT_EQ(application.clientVersion(), u"");
  // run itself destroys the helper, so it is gone before cleanup is called.
  EXPECT_EQ(OstrelTransgaming::TransgamingHelper::instance(), nullptr);
  application.cleanup();
  EXPECT_EQ(application.logger(), nullptr);
}

// run must give up before it creates an engine, and must not delete a helper that it did not
// create. That is why the test destroys the helper itself at the end.
TEST_F(TrelvanerTest, ExistingCiderHelperFailsTheRun) {
  ASSERT_TRUE(OstrelTransgaming::TransgamingHelper::create());
  FakePatchClient engine;
  FakePatchClient::Install(&engine);
  Trelvaner application;
  application.setConfiguration(&config_);
  application.setEngineFactory(&FakePatchClient::Factory);
  application.parseCommandLine();
  EXPECT_EQ(application.run(), -1);
  EXPECT_FALSE(engine.called("create"));
  OstrelTransgaming::TransgamingHelper::destroy();
}

// A library thread that took the controller or the main window's listener
// before the client took them back may still be on its way in while the
// library is released: it must find them there (the controller refusing),
// not freed.
TEST_F(TrelvanerTest, LibraryCallDuringItsReleaseFindsTheControllerRefusing) {
#ifdef _WIN32
  const char* const library[] = {"ui_standin/lumira_win.dll", "lumira_win.dll"};
#else
  const char* const library[] = {"ui_standin/liblumira_linux.so", "liblumira_linux.so"};
#endif
  ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath(library[0]).c_str()),
                               WideString(dir_.Path(library[1]).c_str())));
  const std::string trace = dir_.Path("ui.trace");
  const std::string script = dir_.WriteFile(
      "ui.script", "trace " + trace +
                       "\non MainWindow.setMode hold\non Creator.release heldRequestPatch\n"
                       "on Creator.release heldCancel\n");
  // Must be set before run, which loads the library.
  ASSERT_TRUE(testing_support::SetEnvironment("TRELVAN_UI_SCRIPT", script));
  FakePatchClient engine;
  FakePatchClient::Install(&engine);
  engine.onStartSelfPatch = [&] { engine.report(PatchClient::kStateError, 5); };
  arguments({"/game/Trelvan"});
  {
    Trelvaner application;
    application.setConfiguration(&config_);
    application.setEngineFactory(&FakePatchClient::Factory);
    ASSERT_TRUE(application.parseCommandLine());
    EXPECT_EQ(application.run(), 0);
    EXPECT_FALSE(application.isHeadless());
    application.cleanup();
  }
  // The environment belongs to the process and would otherwise carry the script into later tests.
  ASSERT_TRUE(testing_support::SetEnvironment("TRELVAN_UI_SCRIPT", ""));
  std::string lines = testing_support::ScratchDir::ReadFile(trace);
  // Carriage returns are dropped so that the searches below match with either kind of line ending.
  lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
  // Without a held listener the late calls would prove nothing, so this is checked first.
  EXPECT_NE(lines.find("> hold set listener"), std::string::npos) << lines;
  // One search string covers three lines, so both late calls must directly follow the release. The
  // false shows that the controller was still there and refused.
  EXPECT_NE(lines.find("Creator.release\n> held requestPatch -> false\n> held cancel\n"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(engine.destroyed());
}

}  // namespace
}  // namespace Trelvan
