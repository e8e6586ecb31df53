// A run killed mid-write (SIGKILL; on Windows the job's processes are
// terminated as TerminateProcess does) leaves the new files of its
// whole-file replacements in the game folder. The program's next run
// removes them, in the game folder and below, and leaves the new file of a
// process that runs (this test's own) and names that merely look alike.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/patch_config.h"
#include "foundation/file_system.h"
#include "foundation/wide_string.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "tests/support/folder_text.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/tool_path.h"
#include "tests/support/wait_until.h"

namespace {

using namespace testing_support;

#ifdef _WIN32
const char kProgram[] = "Trelvan.exe";
const char kBuiltProgram[] = "keyed_program/Trelvan_keyed.exe";
const char kWriter[] = "write_until_killed.exe";
#else
const char kProgram[] = "Trelvan";
const char kBuiltProgram[] = "keyed_program/Trelvan_keyed";
const char kWriter[] = "write_until_killed";
#endif

// The process id in a new file's name, exactly ".trelvan.<id>.<serial>.tmp",
// or 0.
uint32_t WriterOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  unsigned id = 0;
  unsigned serial = 0;
  if (std::sscanf(name.c_str(), ".trelvan.%u.%u.tmp", &id, &serial) != 2) return 0;
  const std::string exact =
      ".trelvan." + std::to_string(id) + "." + std::to_string(serial) + ".tmp";
  return name == exact ? id : 0;
}

// The files below `folder` whose names a process `id` gave its new files.
std::vector<std::string> NewFilesOf(const std::string& folder, uint32_t id) {
  std::vector<std::string> found;
  for (const std::string& path : FilesBelow(folder)) {
    if (WriterOf(path) == id) found.push_back(path);
  }
  return found;
}

TEST(KilledRunTest, TheNextRunRemovesWhatTheKilledRunLeft) {
  ScratchDir dir;
  const std::string game = dir.Path("game");
  for (const char* folder : {"game", "game/data", "game/data/sub"}) {
    ASSERT_TRUE(MakeFolder(dir.Path(folder)));
  }

  // The killed run: killed once it is writing.
  {
    ProcessTree writer;
    ASSERT_TRUE(writer.Start(ToolPath(kWriter), game));
    ASSERT_TRUE(WaitUntil([&] { return PathExists(dir.Path("writing")); }, 20000));
    WaitUntil([] { return false; }, 200);
    writer.KillAll();
    ASSERT_TRUE(writer.WaitForAll(10000));
  }
  uint32_t killed = 0;
  for (const std::string& path : FilesBelow(game)) {
    if (WriterOf(path) != 0) killed = WriterOf(path);
  }
  ASSERT_NE(killed, 0u) << "the killed writer left no new file";
  ASSERT_FALSE(platform::ProcessRuns(killed));
  const std::string id = std::to_string(killed);
  const std::vector<std::string> left = NewFilesOf(game, killed);
  // The unfinished replacement at least; the one under way when it was
  // killed as well, unless the kill fell between two.
  EXPECT_NE(std::find(left.begin(), left.end(), "data/sub/.trelvan." + id + ".0.tmp"), left.end());

  const std::vector<std::string> lookAlikes = {"data/x.trelvan." + id + ".0.tmp",
                                               "data/.trelvan." + id + ".0.tmp.part",
                                               "data/.trelvan.0" + id + ".7.tmp"};
  for (const std::string& name : lookAlikes) dir.WriteFile("game/" + name, "keep");
  // A replacement of this process, which runs, under way meanwhile.
  platform::PendingReplacement* own =
      platform::BeginFileReplacement((game + "/data/own.bin").c_str(), "mine", 4, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(NewFilesOf(game, platform::CurrentProcessId()).size(), 1u);

  // The next run: the program alone in the game folder, its patcher product
  // on a server that has nothing, so that it ends after its self patch
  // began.
  ScriptedHttpServer server;
  ASSERT_TRUE(server.ok());
  ProductDesc patcher;
  patcher.name = "patcher";
  patcher.productFile = "patcher.prod";
  patcher.descriptionRepos = patcher.manifestRepos = patcher.fileRepos = {server.Url("/repo/")};
  ASSERT_TRUE(CopyFileKeepTime(WideString(ToolPath(kBuiltProgram).c_str()),
                               WideString((game + "/" + kProgram).c_str())));
  dir.WriteFile("game/patch_user.xml",
                "<UserConfig><Log path=\"logs\" level=\"8\" maxfiles=\"100\"/></UserConfig>");
  {
    ScopedCurrentDir inGame(game);
    PatchClient::PatchConfig config;
    config.GetPatcherProduct() = MakeProductSpec(patcher);
    ASSERT_TRUE(config.Save("patch.cfg"));
  }
  {
    ProcessTree program;
    ASSERT_TRUE(program.Start(game + "/" + kProgram, game));
    EXPECT_TRUE(program.WaitForAll(120000)) << ReadFilesIn(game + "/logs");
  }

  const std::string logs = ReadFilesIn(game + "/logs");
  for (const std::string& path : NewFilesOf(game, killed)) ADD_FAILURE() << path << " stayed";
  EXPECT_NE(logs.find("temporary files left by ended runs."), std::string::npos) << logs;
  for (const std::string& name : lookAlikes) EXPECT_TRUE(PathExists(game + "/" + name)) << name;
  EXPECT_EQ(NewFilesOf(game, platform::CurrentProcessId()).size(), 1u) << "this test's went";
  EXPECT_TRUE(platform::FinishFileReplacement(own, true));
  EXPECT_EQ(ScratchDir::ReadFile(game + "/data/own.bin"), "mine");
}

}  // namespace
