// The player quits, and the program ends: Trelvan (the build with the test
// key) in a game folder with the stand-in UI library, a signed repository
// on 127.0.0.1 and the login server stand-in, the login asked for before
// the main patch. The player cancels the login prompt, the UI library
// gives no login dialog, or the login server takes the credentials and
// never answers and the player quits; each time every process of the
// program must be gone within 10 s, with nothing launched.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/patch_config.h"
#include "foundation/file_system.h"
#include "foundation/wide_string.h"
#include "tests/support/folder_text.h"
#include "tests/support/login_config_text.h"
#include "tests/support/login_test_server.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool_path.h"
#include "tests/support/wait_until.h"

namespace {

using namespace testing_support;

#ifdef _WIN32
const char kProgram[] = "Trelvan.exe";
const char kBuiltProgram[] = "keyed_program/Trelvan_keyed.exe";
const char kUiLibrary[] = "lumira_win.dll";
const char kBuiltUiLibrary[] = "ui_standin/lumira_win.dll";
#else
const char kProgram[] = "Trelvan";
const char kBuiltProgram[] = "keyed_program/Trelvan_keyed";
const char kUiLibrary[] = "liblumira_linux.so";
const char kBuiltUiLibrary[] = "ui_standin/liblumira_linux.so";
#endif

const uint16_t kBuiltInCheckType = 2;
const uint32_t kProgramTime = 1700000000;
// What the player may wait for the program to end after quitting.
const int kQuitMs = 10000;

std::string ReadLogs(const ScratchDir& dir) { return ReadFilesIn(dir.Path("game/logs")); }

class QuitProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game = dir.Path("game");
    ASSERT_TRUE(MakeFolder(game));
    const std::string built = ToolPath(kBuiltProgram);
    const std::string program = ScratchDir::ReadFile(built);
    ASSERT_GT(program.size(), 100000u);
    ASSERT_TRUE(server.ok());
    const std::string url = server.Url("/repo/");

    // The patcher's own product holds the program as installed: the self
    // patch has nothing to do and goes on to the game.
    patcher.name = "patcher";
    patcher.productFile = "patcher.prod";
    patcher.launchFile = kProgram;
    patcher.descriptionRepos = patcher.manifestRepos = patcher.fileRepos = {url};
    PackageDesc self;
    self.name = "self";
    self.rpath = "self";
    self.manifest.files = {{kProgram, program, 0, kProgramTime}};
    patcher.stages = {StageDesc{"patcher", "", "", false, false, {self}}};

    product.name = "game";
    product.productFile = "game.prod";
    product.launchFile = "readme.txt";
    product.descriptionRepos = product.manifestRepos = product.fileRepos = {url};
    PackageDesc base;
    base.name = "base";
    base.rpath = "base";
    base.manifest.files = {{"readme.txt", "Read me first.\n", 0, 1700000200}};
    product.stages = {StageDesc{"main", "", "", false, false, {base}}};

    repo.reset(new RepositoryBuilder(dir.Path("repo"), kBuiltInCheckType, FixedTestKeyPair()));
    ASSERT_TRUE(repo->writeProduct(patcher));
    ASSERT_TRUE(repo->writeProduct(product));
    repo->serveOn(&server, "/repo");

    LoginTestAccount hero;
    hero.password = "right";
    hero.accountName = "Hero of Ages";
    hero.token = "TOKEN-42";
    login.AddAccount("hero", hero);

    ASSERT_TRUE(
        CopyFileKeepTime(WideString(built.c_str()), WideString((game + "/" + kProgram).c_str())));
    ASSERT_TRUE(SetFileTimes(game + "/" + kProgram, kProgramTime, 0, kProgramTime, 0));
    ASSERT_TRUE(CopyFileKeepTime(WideString(ToolPath(kBuiltUiLibrary).c_str()),
                                 WideString((game + "/" + kUiLibrary).c_str())));
    dir.WriteFile("game/patch_user.xml",
                  "<UserConfig><Log path=\"logs\" level=\"8\" maxfiles=\"100\"/>"
                  "<Completion action=\"play\"/></UserConfig>");
    dir.WriteFile("game/patch.cfg",
                  "<PatchConfig><Config><ResourceModules><Module name=\"login\"><PreAuth/>"
                  "</Module></ResourceModules></Config></PatchConfig>");
    {
      ScopedCurrentDir inGame(game);
      PatchClient::PatchConfig config;
      config.GetPatcherProduct() = MakeProductSpec(patcher);
      config.GetMainProduct() = MakeProductSpec(product);
      ASSERT_TRUE(config.Save("patch.cfg"));
    }
    // The login library would end a wait for the server by itself only
    // after ten minutes.
    ASSERT_TRUE(WriteLoginConfigPack(game + "/patch.yav", LoginConfigXml({{login.port()}}, 600)));
  }

  void TearDown() override { SetEnvironment("TRELVAN_UI_SCRIPT", ""); }

  // Runs the program with the stand-in scripted by `script` (the trace line
  // is added), waits until `ready` says the player is about to quit, lets
  // the player go on by creating the file "go", and returns how long the
  // program's processes took to end from then; -1 when they did not end
  // within kQuitMs (what was left is killed).
  int64_t RunAndQuit(const std::string& script, const std::function<bool()>& ready) {
    const std::string path =
        dir.WriteFile("ui.script", "trace " + dir.Path("ui.trace") + "\n" + script);
    EXPECT_TRUE(SetEnvironment("TRELVAN_UI_SCRIPT", path));
    ProcessTree processes;
    if (!processes.Start(game + "/" + kProgram, game)) {
      ADD_FAILURE() << "cannot start " << kProgram;
      return -1;
    }
    EXPECT_TRUE(WaitUntil(ready, 60000)) << Trace() << ReadLogs(dir);
    // The copy the program restarted from is the one that waits: it must
    // count among the processes watched.
    EXPECT_FALSE(processes.WaitForAll(0));
    const auto quit = std::chrono::steady_clock::now();
    dir.WriteFile("go", "");
    const bool ended = processes.WaitForAll(kQuitMs);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - quit)
                           .count();
    std::printf("quit to the end of every process: %lld ms\n", static_cast<long long>(ms));
    if (!ended) processes.KillAll();
    return ended ? ms : -1;
  }

  // The stand-in's trace, its lines ending in "\n" on every system.
  std::string Trace() {
    std::string text = ScratchDir::ReadFile(dir.Path("ui.trace"));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  }
  bool Traced(const std::string& line) { return Trace().find(line) != std::string::npos; }

  void ExpectNothingLaunched(const std::string& logs) {
    EXPECT_EQ(logs.find("Patch Operation Complete."), std::string::npos) << logs;
    EXPECT_NE(logs.find("Trelvan::PatchController::shutdown: Cleaning up."), std::string::npos)
        << logs;
  }

  ScratchDir dir;
  std::string game;
  ScriptedHttpServer server;
  LoginTestServer login;
  ProductDesc patcher;
  ProductDesc product;
  std::unique_ptr<RepositoryBuilder> repo;
};

TEST_F(QuitProgramTest, PlayerCancelsTheLoginPrompt) {
  const std::string go = dir.Path("go");
  const int64_t ms =
      RunAndQuit("on LoginDialog.runModal waitFor " + go + "\non LoginDialog.runModal cancel\n",
                 [&] { return Traced("LoginDialog.runModal\n"); });
  EXPECT_GE(ms, 0) << Trace() << ReadLogs(dir);
  const std::string logs = ReadLogs(dir);
  EXPECT_NE(logs.find("Credentials entry refused."), std::string::npos) << logs;
  EXPECT_NE(logs.find("Authentication aborted due to shutdown."), std::string::npos) << logs;
  ExpectNothingLaunched(logs);
  EXPECT_TRUE(login.Requests().empty());
}

TEST_F(QuitProgramTest, LibraryWithoutALoginDialog) {
  const int64_t ms =
      RunAndQuit("null LoginDialog\n", [&] { return Traced("Creator.createLoginDialog\n"); });
  EXPECT_GE(ms, 0) << Trace() << ReadLogs(dir);
  const std::string logs = ReadLogs(dir);
  EXPECT_NE(logs.find("Authentication aborted due to shutdown."), std::string::npos) << logs;
  ExpectNothingLaunched(logs);
}

TEST_F(QuitProgramTest, LoginServerTakesTheCredentialsAndNeverAnswers) {
  for (uint16_t request = 1; request < 20; request += 2) login.SetSilent(request, true);
  const std::string go = dir.Path("go");
  // The player logs in, then quits from the main window while the program
  // waits for the login server.
  const int64_t ms = RunAndQuit(
      "on LoginDialog.runModal loginName hero\n"
      "on LoginDialog.runModal password right\n"
      "on LoginDialog.runModal accept\n"
      "at 1 MainWindow.show waitFor " +
          go +
          "\n"
          "at 1 MainWindow.show cancel\n",
      [&] {
        if (login.Requests().empty() || !Traced("LoginDialog.getPassword")) return false;
        // Time for the engine thread to settle into its wait.
        WaitUntil([] { return false; }, 300);
        return true;
      });
  EXPECT_GE(ms, 0) << Trace() << ReadLogs(dir);
  const std::string logs = ReadLogs(dir);
  EXPECT_NE(logs.find("Authentication aborted due to shutdown."), std::string::npos) << logs;
  ExpectNothingLaunched(logs);
  // The quit came through the main window, after the dialog was answered.
  const std::string trace = Trace();
  EXPECT_LT(trace.find("LoginDialog.getPassword"), trace.find("> waitFor")) << trace;
}

}  // namespace
