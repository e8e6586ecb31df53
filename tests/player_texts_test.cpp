// What the player reads, through the stand-in UI library's trace of whole
// runs of the program (the build with the test key) in a game folder with a
// string table whose error texts take the failure's file and detail: a run
// whose first login meets a terminated account, then logs in, patches and
// starts the game; and a run that fails every login.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
#include "tests/support/utf16_text.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using namespace testing_support;

const uint16_t kBuiltInCheckType = 2;
const uint32_t kShipped = 1700000000;
// The login server's answers: 14 the account is terminated.
const uint16_t kTerminated = 14;

std::string ReadLogs(const ScratchDir& dir) { return ReadFilesIn(dir.Path("game/logs")); }

class PlayerTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program restarts itself and starts the game in its place: none of
    // them is our child, so they come back to us to be collected.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    game = dir.Path("game");
    ASSERT_TRUE(MakeFolder(game));
    const std::string program = ScratchDir::ReadFile(ToolPath("keyed_program/Trelvan_keyed"));
    ASSERT_GT(program.size(), 100000u);
    ASSERT_TRUE(server.ok());
    const std::string url = server.Url("/repo/");

    // The patcher's own product holds the program as installed: no self
    // patch, only the restart from the ".bin" copy.
    ProductDesc patcher;
    patcher.name = "patcher";
    patcher.productFile = "patcher.prod";
    patcher.launchFile = "Trelvan";
    patcher.descriptionRepos = patcher.manifestRepos = patcher.fileRepos = {url};
    PackageDesc self;
    self.name = "self";
    self.rpath = "self";
    self.manifest.files = {{"Trelvan", program, 1, kShipped}};
    patcher.stages = {StageDesc{"patcher", "", "", false, false, {self}}};

    ProductDesc product;
    product.name = "game";
    product.productFile = "game.prod";
    product.launchFile = "bin/game";
    product.descriptionRepos = product.manifestRepos = product.fileRepos = {url};
    PackageDesc base;
    base.name = "base";
    base.rpath = "base";
    base.manifest.files = {
        {"bin/game", ScratchDir::ReadFile(ToolPath("print_args")), 1, kShipped + 100},
        {"readme.txt", std::string(85000, 'r'), 1, kShipped + 200},
    };
    product.stages = {StageDesc{"main", "", "", false, false, {base}}};

    repo.reset(new RepositoryBuilder(dir.Path("repo"), kBuiltInCheckType, FixedTestKeyPair()));
    ASSERT_TRUE(repo->writeProduct(patcher));
    ASSERT_TRUE(repo->writeProduct(product));
    repo->serveOn(&server, "/repo");

    LoginTestAccount hero;
    hero.password = "right";
    hero.accountName = "Hero";
    hero.token = "TOKEN-7";
    login.AddAccount("hero", hero);
    LoginTestAccount gone = hero;
    gone.error = kTerminated;
    login.AddAccount("gone", gone);

    const std::string installed = game + "/Trelvan";
    dir.WriteFile("game/Trelvan", program);
    ASSERT_TRUE(SetFileModeBits(installed, 0755));
    ASSERT_TRUE(SetFileTimes(installed, kShipped, 0, kShipped, 0));
    ASSERT_TRUE(CopyFileKeepTime(WideString(ToolPath("ui_standin/liblumira_linux.so").c_str()),
                                 WideString((game + "/liblumira_linux.so").c_str())));
    dir.WriteFile("game/patch_user.xml",
                  "<UserConfig><Log path=\"logs\" level=\"8\" maxfiles=\"100\"/>"
                  "<Completion action=\"play\"/></UserConfig>");
    // The error texts take the failure's file and its detail, as shipped
    // tables do; the size units carry their own space.
    ASSERT_TRUE(
        PutFile(game, "data/strings/english/patch.txt",
                Utf16Le(WithMark(u"STR_ERR_ACCT_TERMINATED\tAccount terminated [%s] [%s]\r\n"
                                 u"STR_TOO_MANY_LOGINS\tToo many logins [%s] [%s]\r\n"
                                 u"STR_STAT_PATCH_COMPLETE\tPatch complete.\r\n"
                                 u"STR_STAT_PATCH_ERROR\tPatch error\r\n"
                                 u"STR_BYTE\t B\r\nSTR_KILOBYTE\t KB\r\nSTR_MEGABYTE\t MB\r\n"))));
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
    ASSERT_TRUE(WriteLoginConfigPack(game + "/patch.yav", LoginConfigXml({{login.port()}})));
  }

  void TearDown() override {
    unsetenv("TRELVAN_UI_SCRIPT");
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Runs the program in the game folder with `script` for the UI library
  // until it and every program it started have ended (bounded); what they
  // printed.
  std::string Run(const std::string& script) {
    const std::string path =
        dir.WriteFile("ui.script", "trace " + dir.Path("ui.trace") + "\n" + script);
    setenv("TRELVAN_UI_SCRIPT", path.c_str(), 1);
    const std::string out = dir.Path("out.txt");
    const std::string program = game + "/Trelvan";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, game.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = -1;
    const int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the program: " << rc;
      return "";
    }
    // Every restart and the game stay in the program's process group.
    const bool ended = WaitUntil(
        [] {
          int status = 0;
          while (waitpid(-1, &status, WNOHANG) > 0) {
          }
          return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
        },
        120000);
    EXPECT_TRUE(ended) << ReadLogs(dir);
    if (!ended) {
      kill(-child, SIGKILL);
      WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) < 0; }, 10000);
    }
    return ScratchDir::ReadFile(out);
  }

  std::string Trace() { return ScratchDir::ReadFile(dir.Path("ui.trace")); }

  ScratchDir dir;
  std::string game;
  ScriptedHttpServer server;
  LoginTestServer login;
  std::unique_ptr<RepositoryBuilder> repo;
};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(PlayerTextsTest, TerminatedAccountThenCompletion) {
  // The first answer names the terminated account, the second a good one.
  const std::string output =
      Run("on LoginDialog.runModal loginName hero\n"
          "at 1 LoginDialog.runModal loginName gone\n"
          "on LoginDialog.runModal password right\n"
          "on LoginDialog.runModal accept\n");
  const std::string trace = Trace();
  EXPECT_NE(output.find("[--authtoken=TOKEN-7]"), std::string::npos) << output << ReadLogs(dir);
  EXPECT_EQ(Count(trace, "MessageBox.setText \"Account terminated [] [0]\""), 1) << trace;
  // At completion nothing is in work: the last step line, after the
  // product completed, shows the sizes alone.
  const size_t complete = trace.find("MainWindow.productComplete\n");
  ASSERT_NE(complete, std::string::npos) << trace;
  const std::string step = "MainWindow.setText 2 \"";
  const size_t last = trace.rfind(step);
  ASSERT_GT(last, complete) << trace;
  const std::string line =
      trace.substr(last + step.size(), trace.find('\n', last) - last - step.size());
  EXPECT_TRUE(line.size() > 1 && line[0] >= '1' && line[0] <= '9' &&
              line.find(" / ") != std::string::npos && line.back() == '"' &&
              line.find('[') == std::string::npos)
      << line;
  EXPECT_EQ(trace.find("(null)"), std::string::npos) << trace;
  // The logs keep their way of showing an absent text.
  EXPECT_NE(ReadLogs(dir).find("Authentication failed: Account Terminated."), std::string::npos);
}

TEST_F(PlayerTextsTest, TooManyLogins) {
  const std::string output =
      Run("on LoginDialog.runModal loginName hero\n"
          "on LoginDialog.runModal password wrong\n"
          "on LoginDialog.runModal accept\n");
  const std::string trace = Trace();
  EXPECT_EQ(output.find("END"), std::string::npos) << output;
  EXPECT_EQ(Count(trace, "LoginDialog.runModal\n"), 3) << trace;
  EXPECT_EQ(Count(trace, "MessageBox.setText \"Too many logins [] [0]\""), 1) << trace;
  EXPECT_EQ(trace.find("(null)"), std::string::npos) << trace;
}

}  // namespace
