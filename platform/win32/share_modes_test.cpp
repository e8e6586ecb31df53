// Windows' own sharing rules, as CreateFileW's share modes give them: many
// readers or one writer, between two handles and between two processes, and
// no one may delete, rename or replace a file that is open.
#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "platform/file_system.h"
#include "tests/support/file_holder.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ScratchDir;

// One pair of opens on the same file. The first always uses kOpenExisting, the second uses
// creation, and opens tells whether the second succeeds while the first is still held.
struct ShareCase {
  platform::FileAccess first;
  platform::FileAccess second;
  platform::FileCreation creation;
  bool opens;
};

// Two readers are the only pair that may share; a writer on either side refuses the second open.
const ShareCase kShareCases[] = {
    {platform::kFileRead, platform::kFileRead, platform::kOpenExisting, true},
    {platform::kFileRead, platform::kFileReadWrite, platform::kOpenExisting, false},
    {platform::kFileReadWrite, platform::kFileRead, platform::kOpenExisting, false},
    {platform::kFileReadWrite, platform::kFileReadWrite, platform::kOpenExisting, false},
    // A refused open truncates nothing.
    {platform::kFileRead, platform::kFileReadWrite, platform::kCreateAlways, false},
    {platform::kFileReadWrite, platform::kFileReadWrite, platform::kCreateAlways, false},
};

// Labels a row in failure messages. The creation value is part of it because two rows are both
// "writer then writer" and differ in nothing else.
std::string Name(const ShareCase& c) {
  return std::string(c.first == platform::kFileRead ? "reader" : "writer") + " then " +
         (c.second == platform::kFileRead ? "reader" : "writer") + " creation " +
         std::to_string(c.creation);
}

TEST(ShareModesTest, BetweenTwoHandles) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(Name(c));
    ScratchDir dir;
    const std::string path = dir.WriteFile("f", "keep");
    platform::FileHandle a = platform::OpenFile(path.c_str(), c.first, platform::kOpenExisting);
    ASSERT_NE(a, platform::kNoFile);
    platform::FileHandle b = platform::OpenFile(path.c_str(), c.second, c.creation);
    EXPECT_EQ(b != platform::kNoFile, c.opens);
    if (b != platform::kNoFile) platform::CloseFile(b);
    platform::CloseFile(a);
    // Read only after both handles are closed, since an open writer would refuse this read as
    // well. In the kCreateAlways rows it shows that the refused open did not empty the file.
    EXPECT_EQ(ScratchDir::ReadFile(path), "keep");
  }
}

// Runs the same table with the first open held by another process, so the rules are shown to hold
// beyond one process's own handles.
TEST(ShareModesTest, BetweenTwoProcesses) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(Name(c));
    ScratchDir dir;
    const std::string path = dir.WriteFile("f", "keep");
    testing_support::FileHolder holder(dir.path(), path, c.first == platform::kFileReadWrite);
    ASSERT_TRUE(holder.held());
    platform::FileHandle b = platform::OpenFile(path.c_str(), c.second, c.creation);
    EXPECT_EQ(b != platform::kNoFile, c.opens);
    if (b != platform::kNoFile) platform::CloseFile(b);
    // The holder has to let go before the content is read: in the writer rows its handle would
    // keep this process from reading.
    ASSERT_TRUE(holder.Release());
    EXPECT_EQ(ScratchDir::ReadFile(path), "keep");
    // Once the other process has closed it, a writer gets it.
    b = platform::OpenFile(path.c_str(), platform::kFileReadWrite, platform::kOpenExisting);
    EXPECT_NE(b, platform::kNoFile);
    platform::CloseFile(b);
  }
}

// Every way of taking a file's name away from whoever has it open.
void ExpectNameKept(const ScratchDir& dir, const std::string& path) {
  // Source for the rename and the copy below. A second call in the same folder writes the same
  // name again, so it adds no further entry to the count made later.
  const std::string other = dir.WriteFile("other", "other");
  EXPECT_FALSE(platform::DeleteFile(path.c_str()));
  EXPECT_FALSE(platform::MoveFileReplace(other.c_str(), path.c_str())) << "renamed over";
  EXPECT_FALSE(platform::MoveFileReplace(path.c_str(), dir.Path("moved").c_str())) << "renamed";
  EXPECT_FALSE(platform::CopyFile(other.c_str(), path.c_str()));
  EXPECT_FALSE(platform::ReplaceFileContents(path.c_str(), "new", 3));
  // The refused rename and copy must leave their source whole. The content of path is not checked
  // here, because the caller still has it open, perhaps for writing; callers check it after
  // closing.
  EXPECT_EQ(ScratchDir::ReadFile(other), "other");
}

// For each access the file is held first by a handle of this process, then by another process, and
// every attempt on its name must fail both times.
TEST(ShareModesTest, AnOpenFileCannotBeDeletedOrReplaced) {
  for (platform::FileAccess access : {platform::kFileRead, platform::kFileReadWrite}) {
    SCOPED_TRACE(access);
    ScratchDir dir;
    const std::string path = dir.WriteFile("f", "keep");
    platform::FileHandle f = platform::OpenFile(path.c_str(), access, platform::kOpenExisting);
    ASSERT_NE(f, platform::kNoFile);
    ExpectNameKept(dir, path);
    // Closed before the holder starts, since the holder could not open the file beside a writer,
    // nor as a writer beside a reader.
    platform::CloseFile(f);
    EXPECT_EQ(ScratchDir::ReadFile(path), "keep");

    testing_support::FileHolder holder(dir.path(), path, access == platform::kFileReadWrite);
    ASSERT_TRUE(holder.held());
    ExpectNameKept(dir, path);
    ASSERT_TRUE(holder.Release());
    EXPECT_EQ(ScratchDir::ReadFile(path), "keep");

    // Closed everywhere, the name is free again, and no temporary file
    // stayed behind from the refused replacements.
    EXPECT_TRUE(platform::ReplaceFileContents(path.c_str(), "new", 3));
    EXPECT_EQ(ScratchDir::ReadFile(path), "new");
    EXPECT_TRUE(platform::DeleteFile(path.c_str()));
    int entries = 0;
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile((dir.path() + "\\*").c_str(), &data);
    ASSERT_NE(find, platform::kNoFind);
    do {
      ++entries;
    } while (platform::FindNextFile(find, &data));
    platform::FindClose(find);
    // The file itself was just deleted, so one leftover temporary file, or a "moved" from a rename
    // that went through, would make this 5.
    EXPECT_EQ(entries, 4);  // ".", "..", "other", "stop"
  }
}

TEST(ShareModesTest, AReadOnlyFileIsNotReplacedOrDeleted) {
  // Windows' own rule, which root on Linux does not know.
  ScratchDir dir;
  const std::string path = dir.WriteFile("f", "keep");
  ASSERT_TRUE(platform::SetFileAttributes(path.c_str(), platform::kAttrReadOnly));
  EXPECT_FALSE(platform::DeleteFile(path.c_str()));
  EXPECT_EQ(ScratchDir::ReadFile(path), "keep");
  // Placed after the delete check, so that part is tested under Wine too; only the replacing and
  // the opening for writing are skipped.
  if (testing_support::RunningUnderWine()) {
    // Cleared before the skip, because the file cannot be deleted while it is read-only.
    ASSERT_TRUE(platform::SetFileAttributes(path.c_str(), 0));
    GTEST_SKIP() << "Wine keeps read-only in the mode bits, which do not stop root: it opens a "
                    "read-only file for writing and replaces it where Windows refuses";
  }
  EXPECT_FALSE(platform::ReplaceFileContents(path.c_str(), "new", 3));
  platform::FileHandle f =
      platform::OpenFile(path.c_str(), platform::kFileReadWrite, platform::kOpenExisting);
  EXPECT_EQ(f, platform::kNoFile);
  // Reached with an open handle only when the expectation above has failed. Closing it keeps that
  // one failure from also upsetting the read and the delete below.
  if (f != platform::kNoFile) platform::CloseFile(f);
  EXPECT_EQ(ScratchDir::ReadFile(path), "keep");
  ASSERT_TRUE(platform::SetFileAttributes(path.c_str(), 0));
  // With the attribute cleared the same delete succeeds, so the attribute alone caused the earlier
  // refusal.
  EXPECT_TRUE(platform::DeleteFile(path.c_str()));
}

}  // namespace
