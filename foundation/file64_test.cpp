/*
 * Exercises the file object and the read-only mapping on real files in scratch directories. Tests
 * usually build a file, act through the interface, close it by resetting the unique_ptr, and then
 * check the bytes on disk independently. Closing matters because an open writer shuts out other
 * openers. Failures that need help from the system, such as a vanished path, a full disk or a
 * cut-off write, are skipped on Windows.
 */
#include "foundation/file64.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "foundation/mapped_file.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace {

using DataIO::iFile64;
using DataIO::OpenFile64;
using testing_support::ScratchDir;

WideString W(const std::string& utf8) { return WideString(utf8.c_str(), -1); }

// The unique_ptr owns the object, so reset() or the end of a scope closes the file. A temporary
// one, as in EXPECT_TRUE(Open(...)), closes it within the statement.
std::unique_ptr<iFile64> Open(const std::string& path, int mode) {
  return std::unique_ptr<iFile64>(OpenFile64(W(path), mode));
}

// Checks the count as well as the result, since Write reports through both.
bool WriteText(iFile64* f, const std::string& text) {
  int64_t n = static_cast<int64_t>(text.size());
  return f->Write(text.data(), &n) && n == static_cast<int64_t>(text.size());
}

TEST(File64Test, OpenModes) {
  struct Case {
    int mode;
    bool exists;
    bool opens;
    std::string contentsAfterWrite;  // after writing "XY" right after opening
    int64_t position;                // right after opening
  };
  // One row a case.
  // clang-format off
  const Case cases[] = {
      {0, false, false, "", 0},
      {0, true, true, "abcd", 0},  // the write fails on a read-only file
      {1, false, true, "XY", 0},
      {1, true, true, "XYcd", 0},
      {2, false, true, "XY", 0},
      {2, true, true, "XY", 0},
      {3, false, true, "XY", 0},
      {3, true, true, "abcdXY", 4},
      {4, true, false, "abcd", 0},
      {-1, true, false, "abcd", 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.exists ? " existing" : " missing"));
    ScratchDir dir;
    std::string path = dir.Path("f.bin");
    if (c.exists) dir.WriteFile("f.bin", "abcd");
    {
      std::unique_ptr<iFile64> f = Open(path, c.mode);
      // Compares against the expected outcome, so a row that should fail to open passes with a
      // null pointer and skips the checks below.
      ASSERT_EQ(f != nullptr, c.opens);
      if (f) {
        EXPECT_EQ(f->GetMode(), c.mode);
        EXPECT_TRUE(f->GetPath() == W(path).Text());
        int64_t at = -1;
        ASSERT_TRUE(f->Tell(&at));
        EXPECT_EQ(at, c.position);
        EXPECT_EQ(WriteText(f.get(), "XY"), c.mode != 0);
      }
    }
    // The inner scope has closed the file by now. For the row with mode 0 and no file, the
    // expected empty text stands for a file that was never created.
    EXPECT_EQ(ScratchDir::ReadFile(path), c.contentsAfterWrite);
  }
}

TEST(File64Test, ReadingPastTheEndShortensTheLength) {
  ScratchDir dir;
  std::string data(150, 'q');
  data[90] = 'A';
  std::unique_ptr<iFile64> f = Open(dir.WriteFile("f", data), 0);
  ASSERT_TRUE(f);
  // Position 90 of 150 leaves 60 bytes, so the request for 100 is cut to 60. The 'A' placed there
  // shows that reading began at the right byte.
  ASSERT_TRUE(f->Seek(90, 0));
  char buffer[100];
  int64_t n = 100;
  EXPECT_TRUE(f->Read(buffer, &n));
  EXPECT_EQ(n, 60);
  EXPECT_EQ(buffer[0], 'A');
  // At the end of the file a read still succeeds and reports 0, which is how a caller tells the
  // end from an error.
  n = 10;
  EXPECT_TRUE(f->Read(buffer, &n));
  EXPECT_EQ(n, 0);
  n = -5;
  EXPECT_TRUE(f->Read(buffer, &n));
}

TEST(File64Test, SeekSkipAndSize) {
  ScratchDir dir;
  std::unique_ptr<iFile64> f = Open(dir.Path("f"), 2);
  ASSERT_TRUE(f);
  ASSERT_TRUE(WriteText(f.get(), "0123456789"));
  int64_t at;
  // Origin 3 is outside 0 to 2. The next line counts from the end, 10 - 3 = 7, and the Skip after
  // it goes back to 5.
  EXPECT_FALSE(f->Seek(0, 3));
  EXPECT_TRUE(f->Seek(-3, 2));
  EXPECT_TRUE(f->Tell(&at));
  EXPECT_EQ(at, 7);
  EXPECT_TRUE(f->Skip(-2));
  EXPECT_TRUE(f->Tell(&at));
  EXPECT_EQ(at, 5);
  EXPECT_FALSE(f->Skip(-6));  // before the start
  EXPECT_TRUE(f->Tell(&at));
  EXPECT_EQ(at, 5);
  int64_t size;
  EXPECT_TRUE(f->GetSize(&size));
  EXPECT_EQ(size, 10);
}

TEST(File64Test, SetSizeClampsThePosition) {
  struct Case {
    int64_t position;
    int64_t newSize;
    int64_t positionAfter;
  };
  // The rows cover a position beyond the new end, before it and exactly on it, and a file that
  // grows. Only the first moves the position, from 8 to 4.
  const Case cases[] = {{8, 4, 4}, {2, 4, 2}, {4, 4, 4}, {3, 20, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ScratchDir dir;
    std::unique_ptr<iFile64> f = Open(dir.WriteFile("f", "0123456789"), 1);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Seek(c.position, 0));
    ASSERT_TRUE(f->SetSize(c.newSize));
    int64_t at, size;
    ASSERT_TRUE(f->Tell(&at) && f->GetSize(&size));
    EXPECT_EQ(at, c.positionAfter);
    EXPECT_EQ(size, c.newSize);
  }
  ScratchDir dir;
  std::unique_ptr<iFile64> f = Open(dir.WriteFile("f", "0123"), 1);
  // A negative size is refused before the file is touched, so it keeps its four bytes.
  EXPECT_FALSE(f->SetSize(-1));
  int64_t size;
  ASSERT_TRUE(f->GetSize(&size));
  EXPECT_EQ(size, 4);
  // Lengthening fills with zeros.
  ASSERT_TRUE(f->SetSize(6));
  f.reset();
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("f")), std::string("0123\0\0", 6));
}

TEST(File64Test, Reopen) {
  ScratchDir dir;
  std::string path = dir.WriteFile("f", "abc");
  std::unique_ptr<iFile64> f = Open(path, 0);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Seek(2, 0));
  // The same mode keeps the file as it is, position included.
  EXPECT_TRUE(f->Reopen(0));
  int64_t at;
  ASSERT_TRUE(f->Tell(&at));
  EXPECT_EQ(at, 2);

  // Mode 3 does not move to the end on a reopen.
  EXPECT_TRUE(f->Reopen(3));
  EXPECT_EQ(f->GetMode(), 3);
  ASSERT_TRUE(f->Tell(&at));
  EXPECT_EQ(at, 0);
  // The write lands at position 0 and replaces the 'a', which gives "Xbc" at the end; had the
  // reopen moved to the end, it would be "abcX".
  EXPECT_TRUE(WriteText(f.get(), "X"));
  // A mode out of range fails before anything is closed, so the file is still open in mode 3.
  EXPECT_FALSE(f->Reopen(7));
  EXPECT_EQ(f->GetMode(), 3);
  EXPECT_TRUE(f->Reopen(0));
  f.reset();
  EXPECT_EQ(ScratchDir::ReadFile(path), "Xbc");
}

TEST(File64Test, FailedReopenLeavesNoFileUntilAReopenSucceeds) {
  ScratchDir dir;
  std::string path = dir.WriteFile("f", "abc");
  std::unique_ptr<iFile64> f = Open(path, 1);
  ASSERT_TRUE(f);
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows lets no one delete a file that is open, so the reopen cannot be made to fail";
#endif
  // Removing the name while the file is open makes the next reopen fail, because mode 0 needs an
  // existing file.
  ASSERT_TRUE(testing_support::UnlinkFile(path));
  EXPECT_FALSE(f->Reopen(0));
  // The old mode is kept although nothing is open, so the mode alone does not tell whether the
  // object is usable.
  EXPECT_EQ(f->GetMode(), 1);
  char c;
  int64_t n = 1;
  int64_t at;
  EXPECT_FALSE(f->Read(&c, &n));
  EXPECT_FALSE(f->Tell(&at));
  EXPECT_FALSE(f->Seek(0, 0));
  EXPECT_FALSE(f->Flush());
  n = 1;
  EXPECT_FALSE(f->Write("x", &n));
  // Asking for the old mode must not claim a file that is not open.
  EXPECT_TRUE(f->Reopen(1));
  // Mode 1 created the missing file again, so the three bytes written are its whole content.
  EXPECT_TRUE(WriteText(f.get(), "new"));
  EXPECT_TRUE(f->Flush());
  f.reset();
  EXPECT_EQ(ScratchDir::ReadFile(path), "new");
}

TEST(File64Test, SharingRules) {
  struct Case {
    int first;
    int second;
    bool secondOpens;
  };
  const Case cases[] = {
      {0, 0, true},   // readers share
      {0, 1, false},  // no writer while someone reads
      {1, 0, false},  // no reader while someone writes
      {1, 1, false},  // one writer at a time
      {2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    ScratchDir dir;
    std::string path = dir.WriteFile("f", "abcd");
    std::unique_ptr<iFile64> first = Open(path, c.first);
    ASSERT_TRUE(first);
    std::unique_ptr<iFile64> second = Open(path, c.second);
    EXPECT_EQ(second != nullptr, c.secondOpens);
    first.reset();
    if (!second) {
      // Once the first file is closed the same open succeeds, which shows that sharing caused the
      // refusal and not the path or the mode.
      EXPECT_TRUE(Open(path, c.second));
    }
  }
  // A refused truncation leaves the data alone.
  ScratchDir dir;
  std::string path = dir.WriteFile("f", "abcd");
  std::unique_ptr<iFile64> reader = Open(path, 0);
  // Mode 2 empties the file, so the refusal has to come before the truncation.
  EXPECT_FALSE(Open(path, 2));
  EXPECT_EQ(ScratchDir::ReadFile(path), "abcd");
}

TEST(File64Test, FullDiskIsAFailure) {
#ifdef _WIN32
  // Wine would find the host's /dev/full through its Z: drive.
  GTEST_SKIP() << "Windows has no always-full device to stand for a full disk";
#endif
  // On Linux this device opens normally and fails each write for lack of space.
  std::unique_ptr<iFile64> f = Open("/dev/full", 1);
  ASSERT_TRUE(f);
  int64_t n = 4;
  EXPECT_FALSE(f->Write("abcd", &n));
  EXPECT_EQ(n, 0);
}

// Run in a child process: the file size limit makes the system take only
// part of the write. Exits 0 when the write is reported as failed.
void WriteBeyondSizeLimit(const std::string& path) {
  // The limit is half the size of the write below. Each exit code names a different failure: 5 for
  // the limit, 2 for the open, 3 for a write that claimed success, 4 for a count not set to 0.
  if (!testing_support::LimitFileSize(50)) exit(5);
  std::unique_ptr<iFile64> f = Open(path, 2);
  if (!f) exit(2);
  std::string data(100, 'z');
  int64_t n = 100;
  if (f->Write(data.data(), &n)) exit(3);
  exit(n == 0 ? 0 : 4);
}

TEST(File64Test, ShortWriteIsAFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit to cut a write short";
#endif
  ScratchDir dir;
  // EXPECT_EXIT runs the statement in a child process, so the size limit does not reach the other
  // tests.
  EXPECT_EXIT(WriteBeyondSizeLimit(dir.Path("f")), ::testing::ExitedWithCode(0), "");
}

TEST(MappedFileTest, MapsTheWholeFile) {
  ScratchDir dir;
  std::string path = dir.WriteFile("f", "mapped bytes");
  std::unique_ptr<MappedMem::iMappedFile> m(MappedMem::OpenMappedFile(W(path)));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsOpen());
  ASSERT_EQ(m->GetSize(), 12u);
  EXPECT_EQ(std::string(static_cast<const char*>(m->GetData()), 12), "mapped bytes");
  // Others may read it meanwhile, but not write it.
  EXPECT_TRUE(Open(path, 0));
  // While the mapping lives it counts as a reader, so opening the file for writing is refused.
  EXPECT_FALSE(Open(path, 1));
}

TEST(MappedFileTest, WhatCannotBeMapped) {
  ScratchDir dir;
  dir.WriteFile("empty", "");
  // An empty file, a missing one and a folder all give null.
  EXPECT_EQ(MappedMem::OpenMappedFile(W(dir.Path("empty"))), nullptr);
  EXPECT_EQ(MappedMem::OpenMappedFile(W(dir.Path("missing"))), nullptr);
  EXPECT_EQ(MappedMem::OpenMappedFile(W(dir.path())), nullptr);

  // 4 GiB and one byte, sparse: mapped modulo 2^32 it would look 1 byte long.
  std::unique_ptr<iFile64> big = Open(dir.Path("big"), 2);
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->SetSize((1ll << 32) + 1));
  // The writer must be closed first, or the mapping could fail because of sharing and say nothing
  // about the size.
  big.reset();
  EXPECT_EQ(MappedMem::OpenMappedFile(W(dir.Path("big"))), nullptr);
}

}  // namespace
