// A run killed mid-write (SIGKILL; on Windows the job's processes are
// terminated as TerminateProcess does) leaves the new files of its
// whole-file replacements in the game folder, and its writer's marker. The
// program's next run removes them, in the game folder and below, and the
// marker, and leaves the new file and the marker of a process that runs
// (this test's own) and names that merely look alike. Runs that all ended
// cleanly leave no marker, and a run after them reads no folder for the
// sweep.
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

const char kWriters[] = ".trelvan.writers";

// No process has this id: it lies above every Linux pid limit and beyond
// the ids Windows hands out.
const uint32_t kEndedId = 0x7FFFFFF0;

// The writers' markers in `game`, as "<id>.<serial>".
std::vector<std::string> MarkersIn(const std::string& game) {
  std::vector<std::string> found;
  for (const std::string& path : FilesBelow(game + "/" + kWriters)) found.push_back(path);
  return found;
}

// Runs the writer in `game` with `mode` (see write_until_killed.cpp) to its
// own end.
void RunWriter(const std::string& game, const std::string& mode) {
  ProcessTree writer;
  ASSERT_TRUE(writer.Start(ToolPath(kWriter), game, mode));
  ASSERT_TRUE(writer.WaitForAll(30000)) << mode;
}

// Puts the program in `game`, with its patcher product on `server`, which
// has nothing, so that a run ends after its self patch began.
void SetUpProgram(ScratchDir& dir, const std::string& game, const ScriptedHttpServer& server) {
  ProductDesc patcher;
  patcher.name = "patcher";
  patcher.productFile = "patcher.prod";
  patcher.descriptionRepos = patcher.manifestRepos = patcher.fileRepos = {server.Url("/repo/")};
  ASSERT_TRUE(CopyFileKeepTime(WideString(ToolPath(kBuiltProgram).c_str()),
                               WideString((game + "/" + kProgram).c_str())));
  dir.WriteFile("game/patch_user.xml",
                "<UserConfig><Log path=\"logs\" level=\"8\" maxfiles=\"100\"/></UserConfig>");
  ScopedCurrentDir inGame(game);
  PatchClient::PatchConfig config;
  config.GetPatcherProduct() = MakeProductSpec(patcher);
  ASSERT_TRUE(config.Save("patch.cfg"));
}

void RunProgram(const std::string& game) {
  ProcessTree program;
  ASSERT_TRUE(program.Start(game + "/" + kProgram, game));
  EXPECT_TRUE(program.WaitForAll(120000)) << ReadFilesIn(game + "/logs");
}

TEST(KilledRunTest, TheNextRunRemovesWhatTheKilledRunLeft) {
  ScratchDir dir;
  const std::string game = dir.Path("game");
  for (const char* folder : {"game", "game/data", "game/data/sub"}) {
    ASSERT_TRUE(MakeFolder(dir.Path(folder)));
  }

  // A run that ended with a replacement under way, as good as killed.
  RunWriter(game, "exit-pending");
  ASSERT_TRUE(UnlinkFile(dir.Path("writing")));
  // The killed run: killed once it is writing.
  {
    ProcessTree writer;
    ASSERT_TRUE(writer.Start(ToolPath(kWriter), game));
    ASSERT_TRUE(WaitUntil([&] { return PathExists(dir.Path("writing")); }, 20000));
    WaitUntil([] { return false; }, 200);
    writer.KillAll();
    ASSERT_TRUE(writer.WaitForAll(10000));
  }
  // Each writer's marker, and its unfinished replacement at least; the one
  // under way when the kill came as well, unless it fell between two.
  const std::vector<std::string> markers = MarkersIn(game);
  ASSERT_EQ(markers.size(), 2u) << "a writer left no marker";
  std::vector<uint32_t> writers;
  for (const std::string& marker : markers) {
    const uint32_t writer = static_cast<uint32_t>(std::stoul(marker.substr(0, marker.find('.'))));
    ASSERT_FALSE(platform::ProcessRuns(writer));
    // An id given again makes the second writer's names differ only in
    // their serials.
    if (std::find(writers.begin(), writers.end(), writer) == writers.end()) {
      writers.push_back(writer);
    }
  }
  size_t unfinished = 0;
  for (uint32_t writer : writers) {
    for (const std::string& path : NewFilesOf(game, writer)) {
      if (path.compare(0, 9, "data/sub/") == 0) ++unfinished;
    }
  }
  EXPECT_EQ(unfinished, 2u);
  const std::string id = std::to_string(writers[0]);
  const std::vector<std::string> lookAlikes = {"data/x.trelvan." + id + ".0.tmp",
                                               "data/.trelvan." + id + ".0.tmp.part",
                                               "data/.trelvan.0" + id + ".7.tmp"};
  for (const std::string& name : lookAlikes) dir.WriteFile("game/" + name, "keep");
  // A replacement of this process, which runs, under way meanwhile, and a
  // marker of this process as it would make in the game folder.
  platform::PendingReplacement* own =
      platform::BeginFileReplacement((game + "/data/own.bin").c_str(), "mine", 4, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(NewFilesOf(game, platform::CurrentProcessId()).size(), 1u);
  const std::string ownMarker = std::to_string(platform::CurrentProcessId()) + ".7";
  dir.WriteFile("game/" + std::string(kWriters) + "/" + ownMarker, "");

  // The next run: the program alone in the game folder.
  ScriptedHttpServer server;
  ASSERT_TRUE(server.ok());
  SetUpProgram(dir, game, server);
  RunProgram(game);

  const std::string logs = ReadFilesIn(game + "/logs");
  for (uint32_t writer : writers) {
    for (const std::string& path : NewFilesOf(game, writer)) ADD_FAILURE() << path << " stayed";
  }
  EXPECT_NE(logs.find("temporary files left by ended runs."), std::string::npos) << logs;
  for (const std::string& name : lookAlikes) EXPECT_TRUE(PathExists(game + "/" + name)) << name;
  EXPECT_EQ(NewFilesOf(game, platform::CurrentProcessId()).size(), 1u) << "this test's went";
  EXPECT_EQ(MarkersIn(game), std::vector<std::string>{ownMarker});
  EXPECT_TRUE(platform::FinishFileReplacement(own, true));
  EXPECT_EQ(ScratchDir::ReadFile(game + "/data/own.bin"), "mine");
}

TEST(KilledRunTest, CleanEndsLeaveNoMarkerAndTheNextRunReadsNoFolder) {
  ScratchDir dir;
  const std::string game = dir.Path("game");
  for (const char* folder : {"game", "game/data", "game/data/sub"}) {
    ASSERT_TRUE(MakeFolder(dir.Path(folder)));
  }
  for (const char* mode : {"return", "exit"}) {
    RunWriter(game, mode);
    EXPECT_FALSE(PathExists(game + "/" + kWriters)) << mode;
    EXPECT_EQ(ScratchDir::ReadFile(game + "/data/sub/pending.bin").size(), 1u << 20) << mode;
  }
  // A new file of an ended process that announced itself nowhere (no
  // process of this system leaves one so): the sweep would remove it.
  const std::string unannounced = "data/sub/.trelvan." + std::to_string(kEndedId) + ".0.tmp";
  dir.WriteFile("game/" + unannounced, "left");

  ScriptedHttpServer server;
  ASSERT_TRUE(server.ok());
  SetUpProgram(dir, game, server);
  RunProgram(game);

  EXPECT_TRUE(PathExists(game + "/" + unannounced)) << "the tree was read";
  EXPECT_FALSE(PathExists(game + "/" + kWriters)) << "the program's runs left a marker";
  const std::string logs = ReadFilesIn(game + "/logs");
  EXPECT_EQ(logs.find("temporary files left by ended runs."), std::string::npos) << logs;
  // Its restart and its self patch ran, so each of its processes wrote.
  EXPECT_TRUE(PathExists(game + "/Trelvan.bin")) << logs;
}

struct KillWhenSwept {
  std::string sign;  // a file the sweep removes once it has read the folder
  ProcessTree* writer;
  bool killed = false;
};

// Asked before each folder: kills the writer once the sweep is past the
// folder of its unfinished replacement.
bool KillOnceSwept(void* context) {
  KillWhenSwept* k = static_cast<KillWhenSwept*>(context);
  if (!k->killed && !PathExists(k->sign)) {
    k->writer->KillAll();
    k->killed = true;
  }
  return false;
}

// A writer that runs when the sweep reads its folders and is killed before
// the sweep ends: its new files stay (it ran when their folder was read),
// and so does its marker, so that the next sweep removes them.
TEST(KilledRunTest, AWriterKilledDuringASweepIsSweptByTheNextOne) {
  ScratchDir dir;
  const std::string game = dir.Path("game");
  // Each depth holds one folder from data/sub on, so the sweep is past
  // data/sub when it asks before data/sub/deeper.
  for (const char* folder : {"game", "game/data", "game/data/sub", "game/data/sub/deeper"}) {
    ASSERT_TRUE(MakeFolder(dir.Path(folder)));
  }
  const std::string ended = std::to_string(kEndedId);
  ASSERT_TRUE(MakeFolder(game + "/" + kWriters));
  dir.WriteFile("game/" + std::string(kWriters) + "/" + ended + ".0", "");
  const std::string sign = game + "/data/sub/.trelvan." + ended + ".0.tmp";
  dir.WriteFile("game/data/sub/.trelvan." + ended + ".0.tmp", "");

  ProcessTree writer;
  ASSERT_TRUE(writer.Start(ToolPath(kWriter), game));
  ASSERT_TRUE(WaitUntil([&] { return PathExists(dir.Path("writing")); }, 20000));
  std::vector<std::string> markers = MarkersIn(game);
  ASSERT_EQ(markers.size(), 2u);
  const std::string own = markers[0] == ended + ".0" ? markers[1] : markers[0];
  const uint32_t id = static_cast<uint32_t>(std::stoul(own.substr(0, own.find('.'))));
  ASSERT_EQ(NewFilesOf(game + "/data/sub", id).size(), 1u);

  KillWhenSwept kill{sign, &writer};
  RemoveStaleReplacementFiles(game.c_str(), &KillOnceSwept, &kill);
  ASSERT_TRUE(kill.killed) << "the sweep did not read data/sub";
  ASSERT_FALSE(platform::ProcessRuns(id));
  EXPECT_EQ(NewFilesOf(game + "/data/sub", id).size(), 1u) << "removed while its writer ran";
  EXPECT_EQ(MarkersIn(game), std::vector<std::string>{own});

  RemoveStaleReplacementFiles(game.c_str());
  for (const std::string& path : NewFilesOf(game, id)) ADD_FAILURE() << path << " stayed";
  EXPECT_FALSE(PathExists(game + "/" + kWriters));
}

// Something else in the place of the writers' folder: no marker can be
// made, and writing goes ahead all the same; every run then reads the tree,
// so what an ended writer left still goes.
TEST(KilledRunTest, WithoutRoomForAMarkerFilesAreWrittenAndTheNextRunStillSweeps) {
  ScratchDir dir;
  const std::string game = dir.Path("game");
  for (const char* folder : {"game", "game/data", "game/data/sub"}) {
    ASSERT_TRUE(MakeFolder(dir.Path(folder)));
  }
  dir.WriteFile("game/" + std::string(kWriters), "not a folder");
  RunWriter(game, "return");
  EXPECT_EQ(ScratchDir::ReadFile(game + "/data/sub/pending.bin").size(), 1u << 20);
  EXPECT_EQ(ScratchDir::ReadFile(game + "/loop.bin").size(), 4u << 20);
  RunWriter(game, "exit-pending");
  uint32_t ended = 0;
  for (const std::string& path : FilesBelow(game)) {
    if (WriterOf(path) != 0) ended = WriterOf(path);
  }
  ASSERT_NE(ended, 0u) << "the writer left no new file";

  ScriptedHttpServer server;
  ASSERT_TRUE(server.ok());
  SetUpProgram(dir, game, server);
  RunProgram(game);

  for (const std::string& path : NewFilesOf(game, ended)) ADD_FAILURE() << path << " stayed";
  EXPECT_EQ(ScratchDir::ReadFile(game + "/" + kWriters), "not a folder");
  EXPECT_TRUE(PathExists(game + "/Trelvan.bin")) << ReadFilesIn(game + "/logs");
}

}  // namespace
