/*
 * Runs deleteFiles on real files in a temporary folder and checks both what is left on disk and
 * what was logged. One test mixes an ordinary file with names that must be skipped or refused; the
 * other checks that an update archive is dropped from the cache as its file goes.
 */
#include "engine/file_deletes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/remote_location.h"
#include "engine/update_cache.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/os_test_tools.h"

namespace PatchClient {
namespace {

class FileDeletesTest : public ::testing::Test, public testing_support::EngineTest {
 protected:
  static FileEntry Named(const char* name) {
    FileEntry entry;
    entry.name.assign(name);
    return entry;
  }
  // deleteFiles does not read it; it is here to fill the parameter.
  RemoteLocation location;
};

TEST_F(FileDeletesTest, DeletesRegularFilesOnly) {
  ASSERT_TRUE(testing_support::MakeFolder(dir.Path("game")));
  // A file beside the game folder that a hostile manifest names.
  dir.WriteFile("victim.txt", "keep");
  // Entry names are relative to the game folder, so that folder has to be the current one when
  // deleteFiles runs.
  testing_support::ScopedCurrentDir inGame(dir.Path("game"));
  dir.WriteFile("game/old.txt", "x");
  dir.WriteFile("game/locked.txt", "x");
  // Mode 0444 takes the write permission away, which deleteFiles sees as read-only and refuses.
  ASSERT_TRUE(testing_support::SetFileModeBits(dir.Path("game/locked.txt"), 0444));
  ASSERT_TRUE(testing_support::MakeFolder(dir.Path("game/folder")));
  // Windows reads "keep.txt." as "keep.txt" and "COM1" as a device; here
  // COM1 is a plain file, which a delete of that name must leave alone too.
  dir.WriteFile("game/keep.txt", "x");
#ifndef _WIN32
  dir.WriteFile("game/COM1", "x");
#endif

  // One file goes, locked.txt fails with a log line, the folder and the missing name are passed
  // over, and the last three names are refused before the disk is looked at.
  std::vector<FileEntry> deletes = {
      Named("old.txt"),       Named("locked.txt"), Named("folder"), Named("missing.txt"),
      Named("../victim.txt"), Named("keep.txt."),  Named("COM1")};
  EXPECT_TRUE(deleteFiles(&engine, nullptr, location, deletes, nullptr));
  EXPECT_FALSE(testing_support::PathExists(dir.Path("game/old.txt")));
  EXPECT_TRUE(testing_support::PathExists(dir.Path("game/locked.txt")));
  EXPECT_TRUE(testing_support::IsFolder(dir.Path("game/folder")));
  EXPECT_TRUE(testing_support::PathExists(dir.Path("victim.txt")));
  EXPECT_TRUE(testing_support::PathExists(dir.Path("game/keep.txt")));
#ifndef _WIN32
  EXPECT_TRUE(testing_support::PathExists(dir.Path("game/COM1")));
#endif
  EXPECT_TRUE(log.Contains("Deleted file [old.txt]", 4));
  EXPECT_TRUE(log.Contains("Failed to delete file [locked.txt]", 1));
  // A missing path and a folder are skipped before either log call, so neither name may appear.
  EXPECT_FALSE(log.Contains("missing.txt"));
  EXPECT_FALSE(log.Contains("[folder]"));
}

TEST_F(FileDeletesTest, UpdateArchiveIsClosedBeforeItIsDeleted) {
  ASSERT_TRUE(testing_support::MakeFolder(dir.Path("updates")));
  ASSERT_TRUE(testing_support::AddPackFile("updates/u.yav", 0, 1, "one",
                                           testing_support::CheckMetadata("one")));
  UpdateCache::UpdateCache updates;
  ASSERT_TRUE(updates.scanUpdatePath(WideString("updates")));
  // Shows that the scan took the archive in, without which the count of 0 below would prove
  // nothing.
  ASSERT_EQ(updates.archiveCount(), 1u);
  EXPECT_TRUE(deleteFiles(&engine, &updates, location, {Named("updates/u.yav")}, nullptr));
  EXPECT_EQ(updates.archiveCount(), 0u);
  EXPECT_FALSE(testing_support::PathExists(dir.Path("updates/u.yav")));
}

}  // namespace
}  // namespace PatchClient
