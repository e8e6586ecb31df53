/*
 * Runs FileWriteBatch against real files in a scratch folder: one test follows a batch from Add to
 * a successful Commit, the other covers refused adds, a commit that fails for one path and a batch
 * dropped without a commit. Both also count the folder's entries, which would reveal a leftover
 * temporary file.
 */
#include "foundation/file_write_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wide_string_printer.h"

namespace {

using testing_support::FileModeBits;
using testing_support::FileModificationSeconds;
using testing_support::PathExists;
using testing_support::ScratchDir;
using testing_support::SetFileModeBits;

WideString W(const std::string& utf8) { return WideString(utf8.c_str()); }

// Counts direct children only, folders included, so nested entries do not change the result.
size_t EntryCount(const std::string& folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(FileWriteBatchTest, NothingIsReplacedBeforeCommitThenEverythingIs) {
  ScratchDir dir;
  const std::string old = dir.WriteFile("old", "old bytes");
#ifndef _WIN32
  // An unusual mode makes it visible after the commit whether the replacement took over the old
  // file's bits.
  ASSERT_TRUE(SetFileModeBits(old, 0750));  // Windows files have no mode bits
#endif
  FileWriteBatch batch;
  bool timeSet = false;
  ASSERT_TRUE(batch.Add(W(old), "new", 3, 1700000000, &timeSet));
  EXPECT_TRUE(timeSet);
  // An empty file is a valid entry: it raises Count but leaves Bytes at the 3 of "new".
  ASSERT_TRUE(batch.Add(W(dir.Path("fresh")), "", 0, 1600000000, &timeSet));
  EXPECT_EQ(batch.Count(), 2u);
  EXPECT_EQ(batch.Bytes(), 3u);
  EXPECT_EQ(ScratchDir::ReadFile(old), "old bytes");
  EXPECT_FALSE(PathExists(dir.Path("fresh")));

  std::vector<WideString> failed;
  ASSERT_TRUE(batch.Commit(&failed));
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(batch.Count(), 0u);
  EXPECT_EQ(batch.Bytes(), 0u);
  EXPECT_EQ(ScratchDir::ReadFile(old), "new");
#ifndef _WIN32
  EXPECT_EQ(FileModeBits(old), 0750u);
#endif
  EXPECT_EQ(FileModificationSeconds(old), 1700000000);
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("fresh")), "");
  EXPECT_EQ(FileModificationSeconds(dir.Path("fresh")), 1600000000);
  EXPECT_EQ(EntryCount(dir.path()), 2u);  // no temporary file left
}

TEST(FileWriteBatchTest, FailuresLeaveTheOldFilesAndNothingBehind) {
  ScratchDir dir;
  FileWriteBatch batch;
  bool timeSet = true;
  EXPECT_FALSE(batch.Add(W(dir.Path("no/such/folder/f")), "x", 1, 0, &timeSet));
  EXPECT_FALSE(batch.Add(W(dir.path()), "x", 1, 0, &timeSet));  // a folder
  EXPECT_EQ(batch.Count(), 0u);

  // A target that turns into a folder before the commit cannot be
  // replaced; the other file still is.
  ASSERT_TRUE(batch.Add(W(dir.Path("later-a-folder")), "a", 1, 0, &timeSet));
  ASSERT_TRUE(batch.Add(W(dir.Path("good")), "b", 1, 0, &timeSet));
  // The batch already holds this path, so the failure can only surface in Commit.
  ASSERT_TRUE(std::filesystem::create_directories(dir.Path("later-a-folder/inside")));
  std::vector<WideString> failed;
  EXPECT_FALSE(batch.Commit(&failed));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], W(dir.Path("later-a-folder")));
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("good")), "b");
  // The two entries are "good" and the folder "later-a-folder"; its child "inside" is not counted.
  EXPECT_EQ(EntryCount(dir.path()), 2u);

  {
    // The inner scope runs the destructor before the checks below.
    FileWriteBatch dropped;
    ASSERT_TRUE(dropped.Add(W(dir.Path("good")), "dropped", 7, 0, &timeSet));
  }
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("good")), "b");
  EXPECT_EQ(EntryCount(dir.path()), 2u);
}

}  // namespace
