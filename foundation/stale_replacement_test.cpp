// The sweep of what killed replacements leave behind: the new files named
// exactly as the replacements name them, of processes that no longer run,
// go, in a folder and every folder below it; everything else stays. The
// tree is read only when a writer's marker names a process that ended, and
// that marker goes once a whole sweep is done.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file_system.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::MakeFolder;
using testing_support::PathExists;
using testing_support::ScratchDir;

// No process has this id: it lies above every Linux pid limit and beyond
// the ids Windows hands out.
const uint32_t kEndedId = 0x7FFFFFF0;

void Touch(const std::string& path) {
  ASSERT_TRUE(platform::ReplaceFileContents(path.c_str(), "left", 4)) << path;
}

const char kWriters[] = ".trelvan.writers";

std::string Marker(uint32_t id, uint32_t serial) {
  return std::string(kWriters) + "/" + std::to_string(id) + "." + std::to_string(serial);
}

// Leaves in `dir` the marker that a writer with the id `id` makes.
void PlantMarker(const ScratchDir& dir, uint32_t id, uint32_t serial = 0) {
  if (!PathExists(dir.Path(kWriters))) {
    ASSERT_TRUE(MakeFolder(dir.Path(kWriters)));
  }
  dir.WriteFile(Marker(id, serial), "");
  ASSERT_TRUE(PathExists(dir.Path(Marker(id, serial))));
}

std::string EndedFile(const std::string& folder, uint32_t serial) {
  return folder + "/.trelvan." + std::to_string(kEndedId) + "." + std::to_string(serial) + ".tmp";
}

TEST(StaleReplacementTest, OnlyExactNamesOfProcessesThatNoLongerRunGo) {
  ScratchDir dir;
  const std::string ended = std::to_string(kEndedId);
  const std::string self = std::to_string(platform::CurrentProcessId());
  const std::string lookAlike = ".trelvan." + ended + ".1.tmp";  // a folder
  for (const std::string& folder : {std::string("a"), std::string("a/b"), lookAlike}) {
    ASSERT_TRUE(MakeFolder(dir.Path(folder)));
  }
  struct Case {
    const char* what;
    std::string path;
    bool goes;
    bool readOnly = false;
  };
  const std::vector<Case> cases = {
      {"ended process", ".trelvan." + ended + ".0.tmp", true},
      {"one folder below", "a/.trelvan." + ended + ".17.tmp", true},
      {"two folders below, the largest serial", "a/b/.trelvan." + ended + ".4294967295.tmp", true},
      {"inside a folder named like one", lookAlike + "/.trelvan." + ended + ".2.tmp", true},
      {"read-only", "a/.trelvan." + ended + ".3.tmp", true, true},
      {"this process", "a/.trelvan." + self + ".0.tmp", false},
      {"an ordinary file", "a/b/data.bin", false},
      {"text before", "x.trelvan." + ended + ".0.tmp", false},
      {"text after", ".trelvan." + ended + ".0.tmp.bak", false},
      {"longer ending", ".trelvan." + ended + ".0.tmpx", false},
      {"other case", ".TRELVAN." + ended + ".5.TMP", false},
      {"leading zero in the id", ".trelvan.0" + ended + ".0.tmp", false},
      {"leading zero in the serial", ".trelvan." + ended + ".06.tmp", false},
      {"empty serial", ".trelvan." + ended + "..tmp", false},
      {"no serial", ".trelvan." + ended + ".tmp", false},
      {"signed id", ".trelvan.+" + ended + ".0.tmp", false},
      {"blank in the id", ".trelvan. " + ended + ".0.tmp", false},
      {"id 0", ".trelvan.0.0.tmp", false},
      {"id beyond 32 bits", ".trelvan.4294967296.0.tmp", false},
      {"serial beyond 32 bits", ".trelvan." + ended + ".4294967296.tmp", false},
  };
  size_t going = 0;
  for (const Case& c : cases) {
    Touch(dir.Path(c.path));
    if (c.readOnly) {
      ASSERT_TRUE(platform::SetFileAttributes(dir.Path(c.path).c_str(), platform::kAttrReadOnly));
    }
    if (c.goes) ++going;
  }
  // This process's own replacement under way, with its new file open.
  platform::PendingReplacement* own =
      platform::BeginFileReplacement(dir.Path("a/own.bin").c_str(), "mine", 4, nullptr, nullptr);
  ASSERT_NE(own, nullptr);

  PlantMarker(dir, kEndedId);

  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), going);
  for (const Case& c : cases) {
    EXPECT_EQ(PathExists(dir.Path(c.path)), !c.goes) << c.what << ": " << c.path;
  }
  EXPECT_TRUE(PathExists(dir.Path(lookAlike))) << "a folder went";
  EXPECT_FALSE(PathExists(dir.Path(kWriters))) << "the ended writer's marker stayed";
  EXPECT_TRUE(platform::FinishFileReplacement(own, true));
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("a/own.bin")), "mine");
}

TEST(StaleReplacementTest, LinksToFoldersAreNotFollowed) {
  ScratchDir dir;
  ASSERT_TRUE(MakeFolder(dir.Path("outside")));
  ASSERT_TRUE(MakeFolder(dir.Path("game")));
  const std::string name = ".trelvan." + std::to_string(kEndedId) + ".0.tmp";
  const std::string outside = dir.Path("outside/" + name);
  Touch(outside);
  if (!testing_support::MakeFolderLink(dir.Path("outside"), dir.Path("game/link"))) {
    GTEST_SKIP() << "no folder link could be made (Windows asks for a privilege; Wine's "
                    "CreateSymbolicLinkW answers success and makes none)";
  }
  ASSERT_TRUE(PathExists(dir.Path("game/link/" + name))) << "the link leads nowhere";
  ASSERT_TRUE(MakeFolder(dir.Path("game/.trelvan.writers")));
  dir.WriteFile("game/" + Marker(kEndedId, 0), "");
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.Path("game").c_str()), 0u);
  EXPECT_TRUE(PathExists(outside));
}

// Between the listing of a folder's parent and its own reading, the folder
// or one above it is moved away and a link to a folder outside the tree put
// in its place.
TEST(StaleReplacementTest, AFolderSwappedForALinkAfterItsListingIsNotFollowed) {
  struct Case {
    const char* what;
    const char* swapped;
  };
  const Case cases[] = {{"the folder itself", "game/a/b"}, {"a folder above it", "game/a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const char* folder : {"game", "game/a", "game/a/b", "outside", "outside/b"}) {
      ASSERT_TRUE(MakeFolder(dir.Path(folder)));
    }
    const std::string outside[] = {EndedFile(dir.Path("outside"), 0),
                                   EndedFile(dir.Path("outside/b"), 1)};
    for (const std::string& path : outside) dir.WriteFile(path.substr(dir.path().size() + 1), "");
    platform::StaleSweep* sweep = platform::BeginStaleSweep(dir.Path("game").c_str());
    ASSERT_NE(sweep, nullptr);
    std::vector<platform::StaleSweepFolder> level = {platform::StaleSweepFolder()};
    size_t removed = 0;
    std::vector<uint32_t> kept;
    // The top, then a: a/b is listed.
    for (int depth = 0; depth < 2; ++depth) {
      ASSERT_EQ(level.size(), 1u);
      std::vector<platform::StaleSweepFolder> below;
      EXPECT_TRUE(
          platform::RemoveStaleReplacementFilesIn(sweep, level[0], &below, &removed, &kept));
      level.swap(below);
    }
    ASSERT_EQ(level.size(), 1u);
    const std::string swapped = dir.Path(c.swapped);
    ASSERT_EQ(std::rename(swapped.c_str(), (swapped + ".moved").c_str()), 0);
    const std::string target = std::string(c.swapped) == "game/a" ? "outside" : "outside/b";
    if (!testing_support::MakeFolderLink(dir.Path(target), swapped)) {
      platform::EndStaleSweep(sweep);
      GTEST_SKIP() << "no folder link could be made (Windows asks for a privilege; Wine's "
                      "CreateSymbolicLinkW answers success and makes none, and Wine 8 makes "
                      "no junction)";
    }
    std::vector<platform::StaleSweepFolder> below;
    EXPECT_FALSE(platform::RemoveStaleReplacementFilesIn(sweep, level[0], &below, &removed, &kept))
        << "a folder not followed counts as not swept";
    platform::EndStaleSweep(sweep);
    EXPECT_EQ(removed, 0u);
    EXPECT_TRUE(below.empty());
    for (const std::string& path : outside) EXPECT_TRUE(PathExists(path)) << path;
  }
}

// A clean start: no writer's folder, or only markers of processes that run.
// The tree is not read, so an ended process's new file stays (it was made
// by no writer of this folder).
TEST(StaleReplacementTest, WithoutAMarkerOfAnEndedWriterNoFolderIsRead) {
  const uint32_t self = platform::CurrentProcessId();
  struct Case {
    const char* what;
    std::vector<uint32_t> markers;
    bool folder;
  };
  const Case cases[] = {
      {"no writers' folder", {}, false},
      {"an empty writers' folder", {}, true},
      {"this process's marker", {self}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_TRUE(MakeFolder(dir.Path("a")));
    const std::string stale[] = {EndedFile(dir.path(), 0), EndedFile(dir.Path("a"), 1)};
    for (const std::string& path : stale) dir.WriteFile(path.substr(dir.path().size() + 1), "");
    if (c.folder) {
      ASSERT_TRUE(MakeFolder(dir.Path(kWriters)));
    }
    for (uint32_t id : c.markers) PlantMarker(dir, id);
    EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 0u);
    for (const std::string& path : stale) EXPECT_TRUE(PathExists(path)) << path;
    EXPECT_EQ(PathExists(dir.Path(kWriters)), c.folder);
    for (uint32_t id : c.markers) EXPECT_TRUE(PathExists(dir.Path(Marker(id, 0))));
  }
}

// The markers of processes that run stay; the ended one's goes, and the
// writers' folder with it only once it is empty.
TEST(StaleReplacementTest, OnlyTheMarkersOfEndedWritersGo) {
  const uint32_t self = platform::CurrentProcessId();
  ScratchDir dir;
  PlantMarker(dir, kEndedId, 0);
  PlantMarker(dir, kEndedId, 1);
  PlantMarker(dir, self, 2);
  dir.WriteFile(std::string(kWriters) + "/notes", "");
  const std::string own = dir.Path(".trelvan." + std::to_string(self) + ".0.tmp");
  dir.WriteFile(own.substr(dir.path().size() + 1), "");
  const std::string stale = EndedFile(dir.path(), 0);
  dir.WriteFile(stale.substr(dir.path().size() + 1), "");
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
  EXPECT_FALSE(PathExists(stale));
  EXPECT_TRUE(PathExists(own));
  EXPECT_FALSE(PathExists(dir.Path(Marker(kEndedId, 0))));
  EXPECT_FALSE(PathExists(dir.Path(Marker(kEndedId, 1))));
  EXPECT_TRUE(PathExists(dir.Path(Marker(self, 2))));
  EXPECT_TRUE(PathExists(dir.Path(std::string(kWriters) + "/notes")));
}

struct AbortAfter {
  std::atomic<int> left;
};

bool CountDown(void* context) { return static_cast<AbortAfter*>(context)->left.fetch_sub(1) <= 0; }

// An abort ends the sweep before it reads the folders still left; the
// marker stays, so the next run sweeps again and finishes.
TEST(StaleReplacementTest, AnAbortEndsTheSweepAndKeepsTheMarker) {
  ScratchDir dir;
  std::vector<std::string> stale;
  std::string folder = dir.path();
  for (uint32_t depth = 0; depth < 6; ++depth) {
    if (depth > 0) {
      folder += "/d" + std::to_string(depth);
      ASSERT_TRUE(MakeFolder(folder));
    }
    stale.push_back(EndedFile(folder, depth));
    dir.WriteFile(stale.back().substr(dir.path().size() + 1), "");
  }
  PlantMarker(dir, kEndedId);

  AbortAfter abort{{3}};
  const size_t first = RemoveStaleReplacementFiles(dir.path().c_str(), &CountDown, &abort);
  EXPECT_LT(first, stale.size()) << "the abort did not end the sweep";
  EXPECT_TRUE(PathExists(stale.back()));
  EXPECT_TRUE(PathExists(dir.Path(Marker(kEndedId, 0))));

  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), stale.size() - first);
  for (const std::string& path : stale) EXPECT_FALSE(PathExists(path)) << path;
  EXPECT_FALSE(PathExists(dir.Path(kWriters)));
}

// The files a folder's sweep leaves because their process runs are told
// by id, so that the writer's marker can stay: this process's own, and one
// of another process that runs.
TEST(StaleReplacementTest, FilesLeftBecauseTheirProcessRunsAreToldById) {
  ScratchDir dir;
  const uint32_t self = platform::CurrentProcessId();
  dir.WriteFile(".trelvan." + std::to_string(self) + ".0.tmp", "");
  dir.WriteFile(".trelvan." + std::to_string(self) + ".1.tmp", "");
  dir.WriteFile(EndedFile(dir.path(), 0).substr(dir.path().size() + 1), "");
  platform::StaleSweep* sweep = platform::BeginStaleSweep(dir.path().c_str());
  ASSERT_NE(sweep, nullptr);
  std::vector<platform::StaleSweepFolder> below;
  std::vector<uint32_t> kept;
  size_t removed = 0;
  EXPECT_TRUE(platform::RemoveStaleReplacementFilesIn(sweep, platform::StaleSweepFolder(), &below,
                                                      &removed, &kept));
  platform::EndStaleSweep(sweep);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(kept, (std::vector<uint32_t>{self, self}));
  EXPECT_FALSE(PathExists(EndedFile(dir.path(), 0)));
}

// The id of an ended process, under which a new process can be started
// (ProcessWithId); 0 where no process can be started under a chosen id.
uint32_t IdToHandOutAgain() {
  const uint32_t id = testing_support::EndedProcessId();
  if (id == 0) return 0;
  // Killed and collected on the way out: the id is free again.
  testing_support::ProcessWithId probe(id);
  return probe.ok() ? id : 0;
}

const char kNoChosenIds[] =
    "no process can be started under a chosen id here (Linux: clone3 with set_tid needs the "
    "capability to choose ids; Windows has no such call)";

struct TakeTheIdAgain {
  uint32_t id;
  std::unique_ptr<testing_support::ProcessWithId> process;
  bool ended = false;
  std::atomic<int> calls{0};
};

// Asked before each depth and each folder. Before the top folder, once
// the sweep has found the writer ended, the system hands its id to a new
// process; after the top folder and before the next depth, that process
// ends again, while the sweep still reads the tree.
bool TakeTheIdForTheTopFolder(void* context) {
  TakeTheIdAgain* take = static_cast<TakeTheIdAgain*>(context);
  // 1: before the top's depth, 2: before the top, 3: before the next depth.
  const int call = take->calls.fetch_add(1) + 1;
  if (call == 2) take->process.reset(new testing_support::ProcessWithId(take->id));
  if (call == 3 && take->process != nullptr) {
    take->ended = take->process->ok();
    take->process.reset();
  }
  return false;
}

// A writer ended, and while the sweep reads the top folder a new process
// has its id: the writer's file there is kept, as that id runs. The new
// process ends before the sweep reads the folders below, where the
// writer's file goes. The marker must stay all the same, though no process
// runs under the id when the sweep ends, or no later sweep would come for
// the file kept.
TEST(StaleReplacementTest, AnEndedWritersIdHandedOutAgainDuringTheSweepKeepsItsMarker) {
  const uint32_t id = IdToHandOutAgain();
  if (id == 0) GTEST_SKIP() << kNoChosenIds;
  ASSERT_FALSE(platform::ProcessRuns(id));
  ScratchDir dir;
  ASSERT_TRUE(MakeFolder(dir.Path("a")));
  ASSERT_TRUE(MakeFolder(dir.Path("a/b")));
  PlantMarker(dir, id, 0);
  const std::string top = ".trelvan." + std::to_string(id) + ".0.tmp";
  const std::string deeper = "a/b/.trelvan." + std::to_string(id) + ".1.tmp";
  dir.WriteFile(top, "");
  dir.WriteFile(deeper, "");

  TakeTheIdAgain take{id, nullptr};
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str(), &TakeTheIdForTheTopFolder, &take), 1u);
  ASSERT_TRUE(take.ended) << "the id was taken meanwhile";
  ASSERT_FALSE(platform::ProcessRuns(id));
  EXPECT_TRUE(PathExists(dir.Path(top))) << "a file went while its id ran";
  EXPECT_FALSE(PathExists(dir.Path(deeper)));
  EXPECT_TRUE(PathExists(dir.Path(Marker(id, 0)))) << "the marker went with a file left";

  // The next sweep finds the marker and removes the rest.
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
  EXPECT_FALSE(PathExists(dir.Path(top)));
  EXPECT_FALSE(PathExists(dir.Path(kWriters)));
}

struct MakeTheNameAgain {
  uint32_t id;
  std::string marker;
  std::unique_ptr<testing_support::ProcessWithId> process;
};

// Asked before the first folder: another sweep removes the ended writer's
// marker, and a new process under its id makes one of the same name.
bool RemakeTheMarker(void* context) {
  MakeTheNameAgain* make = static_cast<MakeTheNameAgain*>(context);
  if (make->process != nullptr) return false;
  std::remove(make->marker.c_str());
  make->process.reset(new testing_support::ProcessWithId(make->id));
  std::FILE* f = std::fopen(make->marker.c_str(), "wb");
  if (f != nullptr) std::fclose(f);
  return false;
}

// Two sweeps at once: the other one removed the marker this one listed,
// and a process given the writer's id made a marker of that name. This
// sweep removes by the name it listed, and so asks again whether the id
// runs: the new writer's marker stays.
TEST(StaleReplacementTest, AMarkerMadeAgainUnderAListedNameByANewProcessStays) {
  const uint32_t id = IdToHandOutAgain();
  if (id == 0) GTEST_SKIP() << kNoChosenIds;
  ScratchDir dir;
  PlantMarker(dir, id, 0);
  MakeTheNameAgain make{id, dir.Path(Marker(id, 0)), nullptr};
  RemoveStaleReplacementFiles(dir.path().c_str(), &RemakeTheMarker, &make);
  ASSERT_NE(make.process, nullptr);
  ASSERT_TRUE(make.process->ok()) << "the id was taken meanwhile";
  EXPECT_TRUE(PathExists(dir.Path(Marker(id, 0)))) << "a running process's marker went";
  make.process.reset();
  RemoveStaleReplacementFiles(dir.path().c_str());
  EXPECT_FALSE(PathExists(dir.Path(kWriters)));
}

struct MoveBeforeReading {
  std::string from;
  std::string to;
  std::atomic<int> calls{0};
};

// Asked before each depth and each folder: moves the folder once the
// sweep has listed it and before it reads it.
bool MoveListedFolder(void* context) {
  MoveBeforeReading* move = static_cast<MoveBeforeReading*>(context);
  // 1: before the top's depth, 2: before the top, 3: before the next depth.
  if (move->calls.fetch_add(1) == 2) std::rename(move->from.c_str(), move->to.c_str());
  return false;
}

// A folder that cannot be opened again by the name its parent's listing
// gave may have gone, files and all, to where the sweep has been: the
// sweep is not whole, the marker stays, and the next sweep finds them.
TEST(StaleReplacementTest, AFolderMovedAfterItsListingLeavesTheSweepIncomplete) {
  ScratchDir dir;
  ASSERT_TRUE(MakeFolder(dir.Path("a")));
  dir.WriteFile(EndedFile(dir.Path("a"), 0).substr(dir.path().size() + 1), "");
  PlantMarker(dir, kEndedId);

  MoveBeforeReading move;
  move.from = dir.Path("a");
  move.to = dir.Path("moved");
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str(), &MoveListedFolder, &move), 0u);
  ASSERT_TRUE(PathExists(dir.Path("moved")));
  EXPECT_TRUE(PathExists(dir.Path(Marker(kEndedId, 0)))) << "the sweep counted as whole";

  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
  EXPECT_FALSE(PathExists(EndedFile(dir.Path("moved"), 0)));
  EXPECT_FALSE(PathExists(dir.Path(kWriters)));
}

TEST(StaleReplacementTest, AFolderThatCannotBeReadRemovesNothing) {
  ScratchDir dir;
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.Path("missing").c_str()), 0u);
  EXPECT_EQ(RemoveStaleReplacementFiles(""), 0u);
  EXPECT_EQ(RemoveStaleReplacementFiles(nullptr), 0u);
}

TEST(ProcessRunsTest, ThisProcessRunsAndAnIdNoProcessHasDoesNot) {
  EXPECT_NE(platform::CurrentProcessId(), 0u);
  EXPECT_TRUE(platform::ProcessRuns(platform::CurrentProcessId()));
  EXPECT_FALSE(platform::ProcessRuns(kEndedId));
  EXPECT_FALSE(platform::ProcessRuns(0));
}

}  // namespace
