// The program as a player's machine runs it: Trelvan.exe (the build with the
// test key) in the game folder with the stand-in UI library beside it, a
// signed repository over HTTP on 127.0.0.1 and the login server stand-in.
// One run copies itself to ".bin", patches itself, restarts, patches the
// game into packs and loose files, logs in and launches the game with the
// account name and token; a second run downloads nothing; a damaged file
// is repaired by a full check.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "engine/patch_config.h"
#include "foundation/data_io.h"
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

// Last: its macros rename calls of the headers above.
#include <windows.h>

namespace {

using namespace testing_support;

const uint16_t kBuiltInCheckType = 2;

std::string ReadLogs(const ScratchDir& dir) { return ReadFilesIn(dir.Path("game/logs")); }

class KeyedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game = dir.Path("game");
    ASSERT_TRUE(MakeFolder(game));
    program = ScratchDir::ReadFile(ToolPath("keyed_program/Trelvan_keyed.exe"));
    ASSERT_GT(program.size(), 100000u);
    ASSERT_TRUE(server.ok());
    const std::string url = server.Url("/repo/");

    // The patcher's own product: a newer Trelvan.exe (trailing bytes do not
    // change what a PE image runs).
    patcher.name = "patcher";
    patcher.productFile = "patcher.prod";
    patcher.launchFile = "Trelvan.exe";
    patcher.descriptionRepos = patcher.manifestRepos = patcher.fileRepos = {url};
    PackageDesc self;
    self.name = "self";
    self.rpath = "self";
    self.manifest.files = {
        {"Trelvan.exe", program + std::string("\0newer patcher", 14), 0, 1700000000}};
    patcher.stages = {StageDesc{"patcher", "", "", false, false, {self}}};

    // The game: loose files, a pack, and the sample game as its launch file.
    product.name = "game";
    product.productFile = "game.prod";
    product.launchFile = "bin/game.exe";
    product.descriptionRepos = product.manifestRepos = product.fileRepos = {url};
    PackageDesc base;
    base.name = "base";
    base.rpath = "base";
    base.manifest.files = {
        {"bin/game.exe", ScratchDir::ReadFile(ToolPath("print_args.exe")), 1, 1700000100},
        {"readme.txt", "Read me first.\n", 0, 1700000200},
        {"config/settings.ini", std::string(5000, 's'), 1, 1700000300},
    };
    PackDesc pack;
    pack.name = "data/world.yav";
    pack.rpath = "pack";
    const char* names[] = {"maps/harbor.map", "text/intro.txt"};
    for (int i = 0; i < 2; ++i) {
      PackEntryDesc entry;
      entry.name = names[i];
      entry.data = std::string(2000 + 3000 * i, static_cast<char>('a' + i));
      entry.compression = i;
      pack.entries.push_back(entry);
    }
    base.manifest.packs = {pack};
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

    LayOutGameFolder();
  }

  void TearDown() override {
    _putenv_s("TRELVAN_UI_SCRIPT", "");
    _putenv_s("TRELVAN_PRINT_ARGS_OUT", "");
  }

  void LayOutGameFolder() {
    dir.WriteFile("game/Trelvan.exe", program);
    ASSERT_TRUE(CopyFileKeepTime(WideString(ToolPath("ui_standin/lumira_win.dll").c_str()),
                                 WideString((game + "/lumira_win.dll").c_str())));
    dir.WriteFile("game/patch_user.xml",
                  "<UserConfig><Log path=\"logs\" level=\"8\" maxfiles=\"100\"/>"
                  "<Completion action=\"play\"/></UserConfig>");
    // The login module asks before the main patch; its servers are in
    // "patch.yav".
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
    WriteLoginConfig(LoginConfigXml({{login.port()}}));
    const std::string script =
        dir.WriteFile("ui.script", "trace " + dir.Path("ui.trace") +
                                       "\n"
                                       "on LoginDialog.runModal loginName hero\n"
                                       "on LoginDialog.runModal password right\n"
                                       "on LoginDialog.runModal accept\n");
    _putenv_s("TRELVAN_UI_SCRIPT", script.c_str());
  }

  void WriteLoginConfig(const std::string& text) {
    ASSERT_TRUE(WriteLoginConfigPack(game + "/patch.yav", text));
  }

  // Runs Trelvan.exe in the game folder until the game it launched has
  // written its arguments and every patcher process has gone; the game's
  // output ("" when it never came).
  std::string RunUntilTheGameStarts(const std::string& name, const std::wstring& arguments) {
    const std::string out = dir.Path(name);
    _putenv_s("TRELVAN_PRINT_ARGS_OUT", out.c_str());
    const std::wstring exe(std::wstring(game.begin(), game.end()) + L"\\Trelvan.exe");
    std::wstring line = L"\"" + exe + L"\"" + arguments;
    const std::wstring folder(game.begin(), game.end());
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &si, &pi)) {
      ADD_FAILURE() << "cannot start Trelvan.exe: " << GetLastError();
      return "";
    }
    CloseHandle(pi.hThread);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    std::string output;
    const bool started = WaitUntil(
        [&] {
          output = ScratchDir::ReadFile(out);
          return output.find("END\n") != std::string::npos;
        },
        60000);
    EXPECT_TRUE(started) << ReadLogs(dir);
    // The patcher that launched the game shuts down first and exits right
    // after; once the log stays still for a second it has gone, and the
    // folder can be read and changed.
    std::string logs = ReadLogs(dir);
    for (int i = 0; i < 30; ++i) {
      WaitUntil([] { return false; }, 1000);
      const std::string now = ReadLogs(dir);
      if (now == logs) break;
      logs = now;
    }
    return output;
  }

  // Loose files and pack entries fetched since the last call.
  size_t FileDownloads() {
    const std::vector<HttpRecord> requests = server.Requests();
    size_t count = 0;
    for (size_t i = seen; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;
      if (path.find("/unpacked/") != std::string::npos || path.find("/pack/") != std::string::npos)
        ++count;
    }
    seen = requests.size();
    return count;
  }

  // The first file or pack entry of the repository that the game folder
  // does not hold as published; "" when all match.
  std::string Mismatch(const ProductDesc& desc) {
    for (const StageDesc& stage : desc.stages) {
      for (const PackageDesc& package : stage.packages) {
        for (const LooseFileDesc& file : package.manifest.files) {
          if (ScratchDir::ReadFile(game + "/" + file.name) != file.data) return file.name;
        }
        for (const PackDesc& pack : package.manifest.packs) {
          std::unique_ptr<YAV::iYavArchive> archive(
              YAV::OpenYavArchive(WideString((game + "/" + pack.name).c_str()), 0, nullptr));
          if (archive == nullptr) return pack.name;
          for (const PackEntryDesc& entry : pack.entries) {
            std::unique_ptr<DataIO::iMemoryBuffer> data(archive->ReadFile(entry.name.c_str()));
            if (data == nullptr || std::string(reinterpret_cast<const char*>(data->GetData()),
                                               static_cast<size_t>(data->GetSize())) != entry.data)
              return pack.name + ":" + entry.name;
          }
        }
      }
    }
    return "";
  }

  void ExpectLaunchedWithTheLogin(const std::string& output) {
    // The account name as base64 ("Hero of Ages"), the token as it came.
    EXPECT_NE(output.find("[--acctname=SGVybyBvZiBBZ2Vz]\n"), std::string::npos) << output;
    EXPECT_NE(output.find("[--authtoken=TOKEN-42]\n"), std::string::npos) << output;
  }

  ScratchDir dir;
  std::string game;
  std::string program;
  ScriptedHttpServer server;
  LoginTestServer login;
  ProductDesc patcher;
  ProductDesc product;
  std::unique_ptr<RepositoryBuilder> repo;
  size_t seen = 0;
};

TEST_F(KeyedProgramTest, PatchesItselfAndTheGameThenLaunchesItWithTheLogin) {
  const std::string first = RunUntilTheGameStarts("first.out", L"");
  const std::string logs = ReadLogs(dir);
  ExpectLaunchedWithTheLogin(first);
  // The copy patched the program, then restarted the program it patched.
  const size_t patched = logs.find("Patcher patched. A restart is needed to continue.");
  ASSERT_NE(patched, std::string::npos) << logs;
  EXPECT_NE(logs.find("Restart: Restarting image [Trelvan.exe]", patched), std::string::npos)
      << logs;
  // Self patch and restart: the newer program is the one in the folder.
  EXPECT_EQ(Mismatch(patcher), "");
  EXPECT_EQ(Mismatch(product), "");
  // The new patcher, the game's three loose files, two pack entries with
  // their ".meta".
  EXPECT_EQ(FileDownloads(), 8u);
  EXPECT_GE(login.Requests().size(), 1u);

  const std::string second = RunUntilTheGameStarts("second.out", L"");
  ExpectLaunchedWithTheLogin(second);
  EXPECT_EQ(FileDownloads(), 0u) << ReadLogs(dir);
  EXPECT_EQ(Mismatch(product), "");

  // Same size and time: only reading the file shows the damage.
  const std::string victim = game + "/config/settings.ini";
  const int64_t mtime = FileModificationSeconds(victim);
  dir.WriteFile("game/config/settings.ini", std::string(5000, '#'));
  ASSERT_TRUE(SetFileTimes(victim, mtime, 0, mtime, 0));
  ASSERT_EQ(Mismatch(product), "config/settings.ini");
  const std::string third = RunUntilTheGameStarts("third.out", L" /fullfilecheck");
  ExpectLaunchedWithTheLogin(third);
  EXPECT_EQ(FileDownloads(), 1u) << ReadLogs(dir);
  EXPECT_EQ(Mismatch(product), "");
  EXPECT_EQ(Mismatch(patcher), "");
}

}  // namespace
