// Entries the start-of-run sweep cannot identify. File systems without
// entry types (some network and FUSE mounts, XFS without ftype) list every
// entry as of unknown type, and the sweep looks each one up: one it cannot
// look up, or an ended writer's file gone from the listed name, may be a
// folder or a writer's file it leaves behind, so the writer's marker stays
// for a later sweep. This program's own readdir stands in for such a file
// system: it passes on the system's listing with the types taken out, and
// can change the folder between the listing and the lookup.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "foundation/file_system.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::MakeFolder;
using testing_support::PathExists;
using testing_support::ScratchDir;

// What the stand-in listing does: whether it takes the types out, and what
// it does to a listed entry before passing it on.
bool untyped = false;
std::function<void(const char* name)> on_entry;
std::atomic<size_t> untyped_entries{0};

}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  static struct dirent* (*const system)(DIR*) =
      reinterpret_cast<struct dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = system(dir);
  if (entry != nullptr && untyped) {
    entry->d_type = DT_UNKNOWN;
    untyped_entries.fetch_add(1);
    if (on_entry) on_entry(entry->d_name);
  }
  return entry;
}

namespace {

// No process has this id: it lies above every Linux pid limit.
const uint32_t kEndedId = 0x7FFFFFF0;
const std::string kMarker = ".trelvan.writers/" + std::to_string(kEndedId) + ".0";

std::string Ended(uint32_t serial) {
  return ".trelvan." + std::to_string(kEndedId) + "." + std::to_string(serial) + ".tmp";
}

// The stand-in listing for one scope.
class Untyped {
 public:
  explicit Untyped(std::function<void(const char*)> action = nullptr) {
    on_entry = std::move(action);
    untyped = true;
  }
  ~Untyped() {
    untyped = false;
    on_entry = nullptr;
  }
};

void Plant(const ScratchDir& dir) {
  ASSERT_TRUE(MakeFolder(dir.Path(".trelvan.writers")));
  dir.WriteFile(kMarker, "");
  ASSERT_TRUE(MakeFolder(dir.Path("a")));
  ASSERT_TRUE(MakeFolder(dir.Path("a/b")));
}

TEST(SweepEntryTest, EntriesOfUnknownTypeAreLookedUp) {
  ScratchDir dir;
  Plant(dir);
  const std::string files[] = {Ended(0), "a/" + Ended(1), "a/b/" + Ended(2)};
  for (const std::string& file : files) dir.WriteFile(file, "");
  dir.WriteFile("a/b/keep.bin", "kept");
  {
    Untyped listing;
    EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 3u);
  }
  ASSERT_GT(untyped_entries.load(), 0u) << "the sweep did not list through readdir";
  for (const std::string& file : files) EXPECT_FALSE(PathExists(dir.Path(file))) << file;
  EXPECT_TRUE(PathExists(dir.Path("a/b/keep.bin")));
  EXPECT_FALSE(PathExists(dir.Path(".trelvan.writers")));
}

// Between the listing and the lookup an entry goes from its listed name:
// an ended writer's file may have been moved where the sweep has been; any
// other may be skipped.
TEST(SweepEntryTest, AnEndedWritersFileGoneFromItsListedNameKeepsTheMarker) {
  const struct {
    const char* what;
    std::string listed;  // in a/
    bool ours;
  } cases[] = {
      {"an ended writer's file, moved", Ended(1), true},
      {"another file, removed", "other.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Plant(dir);
    dir.WriteFile("a/" + c.listed, "");
    const std::string from = dir.Path("a/" + c.listed);
    // Into the folder the sweep read before.
    const std::string to = dir.Path(Ended(7));
    {
      Untyped listing([&](const char* name) {
        if (c.listed != name) return;
        if (c.ours) {
          rename(from.c_str(), to.c_str());
        } else {
          unlink(from.c_str());
        }
      });
      EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 0u);
    }
    ASSERT_FALSE(PathExists(from));
    EXPECT_EQ(PathExists(dir.Path(kMarker)), c.ours);
    if (!c.ours) continue;
    ASSERT_TRUE(PathExists(to));
    EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
    EXPECT_FALSE(PathExists(to));
    EXPECT_FALSE(PathExists(dir.Path(".trelvan.writers")));
  }
}

// A folder that may be listed but not searched: no entry of it can be
// looked up. As root nothing is refused, so the sweep runs in a child
// process that has dropped to another user.
TEST(SweepEntryTest, EntriesThatCannotBeLookedUpKeepTheMarker) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the sweep as another user";
  const uid_t kNobody = 65534;
  auto drop = [&]() { return setgid(kNobody) == 0 && setuid(kNobody) == 0 && getuid() != 0; };
  if (!testing_support::RunInChildProcesses(1, [&](int) { return drop() ? 0 : 1; })) {
    GTEST_SKIP() << "this process may not change its user";
  }
  ScratchDir dir;
  Plant(dir);
  dir.WriteFile(Ended(0), "");
  dir.WriteFile("a/" + Ended(1), "");
  // The sweep's user may enter the top folder and remove files in it and
  // in the writers' folder, and list "a" without searching it.
  for (const char* folder : {"", "/.trelvan.writers"}) {
    ASSERT_TRUE(testing_support::SetFileModeBits(dir.path() + folder, 0777));
  }
  ASSERT_TRUE(testing_support::SetFileModeBits(dir.Path("a"), 0744));
  ASSERT_TRUE(testing_support::SetFileModeBits(dir.Path("a/b"), 0755));
  if (!testing_support::RunInChildProcesses(
          1, [&](int) { return drop() && access(dir.path().c_str(), W_OK | X_OK) == 0 ? 0 : 1; })) {
    GTEST_SKIP() << "another user cannot reach the temporary folder " << dir.path();
  }

  // 0: as expected; 1: the sweep removed other than the top folder's file;
  // 2: the marker went.
  const bool ok = testing_support::RunInChildProcesses(1, [&](int) {
    if (!drop()) return 3;
    untyped = true;
    const size_t removed = RemoveStaleReplacementFiles(dir.path().c_str());
    untyped = false;
    if (removed != 1 || PathExists(dir.Path(Ended(0)))) return 1;
    return PathExists(dir.Path(kMarker)) ? 0 : 2;
  });
  EXPECT_TRUE(ok) << "the marker went, or the sweep did not run as expected";
  ASSERT_TRUE(testing_support::SetFileModeBits(dir.Path("a"), 0755));

  // Where every entry can be looked up, the next sweep ends the work.
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
  EXPECT_FALSE(PathExists(dir.Path("a/" + Ended(1))));
  EXPECT_FALSE(PathExists(dir.Path(".trelvan.writers")));
}

// Links are never followed nor removed; one named as an ended writer's
// new file is left, and so is the marker.
TEST(SweepEntryTest, ALinkWithAnEndedWritersNameKeepsTheMarker) {
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "typed listing" : "untyped listing");
    ScratchDir dir;
    Plant(dir);
    dir.WriteFile("a/target.bin", "t");
    ASSERT_EQ(symlink("target.bin", dir.Path("a/" + Ended(1)).c_str()), 0);
    dir.WriteFile("a/b/" + Ended(2), "");
    {
      untyped = !typed;
      EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
      untyped = false;
    }
    char target[16];
    EXPECT_EQ(readlink(dir.Path("a/" + Ended(1)).c_str(), target, sizeof target), 10)
        << "the link went";
    EXPECT_EQ(ScratchDir::ReadFile(dir.Path("a/target.bin")), "t");
    EXPECT_FALSE(PathExists(dir.Path("a/b/" + Ended(2))));
    EXPECT_TRUE(PathExists(dir.Path(kMarker)));
  }
}

}  // namespace
