/*
 * Exercises the file logger, the rotation of old log files and the capturing logger that other
 * tests use. Logger cases write into a scratch folder under a fake clock, so a stamp, a date in a
 * file name or the end of a pause follows from the test's own numbers, and then compare the bytes
 * on disk. Concurrency cases instead split the file at CR LF and account for the lines. Rotation
 * cases create files with chosen modification times and check which names are left. The cases for
 * a full disk and for several processes are skipped on Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_system.h"
#include "foundation/log_file.h"
#include "platform/file_system.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::CapturingLogger;
using testing_support::FakeTimeSource;
using testing_support::ScopedTimeSource;
using testing_support::ScratchDir;

// 2024-03-05 10:20:30 UTC; the fake's local time is UTC.
constexpr int64_t kMorning = 1709634030;
// 2024-03-05 23:59:59 UTC.
constexpr int64_t kLastSecond = 1709683199;

// Only success matters here; the attributes are fetched because the call needs somewhere to put
// them.
bool Exists(const std::string& path) {
  platform::FileAttributeData data;
  return platform::GetFileAttributesEx(path.c_str(), &data);
}

// Member order matters. The clock is built before the object that installs its address, and the
// log is declared last, so it is destroyed first, while the folder and the installed clock still
// exist.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : clock_(kMorning), installed_(&clock_) {}

  // Logging to "<scratch>/patcher", dated or not.
  void Init(int32_t level, bool dated) { log_.Init(dir_.path().c_str(), "patcher", level, dated); }

  // The date in the name is month, day and two-digit year: 5 March 2024 gives 030524.
  std::string Today() const { return dir_.Path("patcher.030524.Log"); }

  ScratchDir dir_;
  FakeTimeSource clock_;
  ScopedTimeSource installed_;
  LogFileW log_;
};

// Level 2 is above the configured 1, so the first line is not written, yet the call creates the
// day's file. The later exact comparison shows that neither hidden line left any bytes behind.
TEST_F(LoggerTest, FilteredLineStillOpensTheDaysFile) {
  Init(1, true);
  EXPECT_EQ(log_.GetLevel(), 1);
  log_.Log(2, "hidden %d", 2);
  ASSERT_TRUE(Exists(Today()));
  EXPECT_EQ(ScratchDir::ReadFile(Today()), "");
  log_.Log(1, "shown %d %hs", 1, "x");
  log_.Log(2, "hidden %d", 3);
  EXPECT_EQ(ScratchDir::ReadFile(Today()), "[2024/03/05 10:20:30] shown 1 x\r\n");
}

// Stamp and line feed are independent flags. A line feed inside the text becomes CR LF on disk,
// and a text that already ends in one gets no second: "ends\n" is written as "ends\r\n".
TEST_F(LoggerTest, StampAndLineFeedFlags) {
  Init(5, false);
  struct Case {
    bool stamp;
    bool newline;
    const char* text;
    const char* written;
  } cases[] = {
      {true, true, "plain", "[2024/03/05 10:20:30] plain\r\n"},
      {true, true, "ends\n", "[2024/03/05 10:20:30] ends\r\n"},
      {false, true, "two\nlines", "two\r\nlines\r\n"},
      {false, false, "bare", "bare"},
      {true, false, "no feed", "[2024/03/05 10:20:30] no feed"},
  };
  // Grows with each case, because the lines are appended to one undated file and the whole file is
  // compared every time.
  std::string expected;
  for (const Case& c : cases) {
    log_.LogEx(3, c.stamp, c.newline, "%hs", c.text);
    expected += c.written;
    EXPECT_EQ(ScratchDir::ReadFile(dir_.Path("patcher.Log")), expected) << c.text;
  }
}

// The limit is 2047 UTF-16 units of formatted text, and a longer line is dropped, not cut. With
// the four-byte character at the end, which takes two units, 2045 + 2 = 2047 is written and 2046 +
// 2 = 2048 is not.
TEST_F(LoggerTest, OverLongAndEmptyLinesAreDroppedWhole) {
  Init(5, false);
  const std::string path = dir_.Path("patcher.Log");
  struct Case {
    std::string text;
    bool written;
  } cases[] = {
      {std::string(2047, 'a'), true},
      {std::string(2048, 'b'), false},
      // Units, not bytes: 2047 two-byte characters fit, one more does not.
      {[] {
         std::string s;
         for (int i = 0; i < 2047; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 2048; ++i) s += "\xC3\xA9";
         return s;
       }(),
       false},
      // A character outside the basic plane takes two units.
      {std::string(2045, 'c') + "\xF0\x9F\x98\x80", true},
      {std::string(2046, 'd') + "\xF0\x9F\x98\x80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string before = ScratchDir::ReadFile(path);
    // Without stamp and line feed the file must grow by exactly the bytes of the text, or not at
    // all.
    log_.LogEx(3, false, false, "%hs", c.text);
    const std::string after = ScratchDir::ReadFile(path);
    EXPECT_EQ(after, c.written ? before + c.text : before) << c.text.size() << " bytes";
  }
  // The stamp does not count against the limit.
  const std::string before = ScratchDir::ReadFile(path);
  // The text alone fills the limit. The file still grows by 22 bytes for "[2024/03/05 10:20:30] "
  // including its space, 2047 for the text and 2 for CR LF.
  log_.Log(3, "%hs", std::string(2047, 'e'));
  EXPECT_EQ(ScratchDir::ReadFile(path).size(), before.size() + 22 + 2047 + 2);
}

TEST_F(LoggerTest, FailedWritePausesForFifteenSeconds) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no always-full device to stand for a full disk";
#else
  Init(5, false);
  const std::string path = dir_.Path("patcher.Log");
  // Every write to this file fails as on a full disk.
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  // This write fails and starts the pause; the line is lost and does not turn up later.
  log_.Log(1, "lost to the full disk");
  // With the link gone, a write that opens the path again creates an ordinary file, so the mere
  // existence of the path tells whether a line got through.
  ASSERT_TRUE(testing_support::UnlinkFile(path));

  // The clock advances in milliseconds. At 14999 the logger must still be silent; one more makes
  // 15000 and ends the pause. The wall time moves along, which is why the stamp goes from 10:20:30
  // to 10:20:45.
  clock_.Advance(14999);
  log_.Log(1, "inside the pause");
  EXPECT_FALSE(Exists(path)) << "a line in the pause reached the file";

  clock_.Advance(1);
  log_.Log(1, "after the pause");
  EXPECT_EQ(ScratchDir::ReadFile(path), "[2024/03/05 10:20:45] after the pause\r\n");
#endif
}

TEST_F(LoggerTest, MidnightMovesToTheNewDaysFile) {
  // Set before Init so that the first dated name already belongs to 5 March.
  clock_.SetWallSeconds(kLastSecond);
  Init(5, true);
  log_.Log(3, "before");
  // One second takes 23:59:59 to 00:00:00. The next line must go to the file of 6 March without
  // another Init, and its stamp must agree with that file name.
  clock_.Advance(1000);
  log_.Log(3, "after");
  EXPECT_EQ(ScratchDir::ReadFile(dir_.Path("patcher.030524.Log")),
            "[2024/03/05 23:59:59] before\r\n");
  EXPECT_EQ(ScratchDir::ReadFile(dir_.Path("patcher.030624.Log")),
            "[2024/03/06 00:00:00] after\r\n");

  // Undated names keep one file across the day change.
  ScratchDir other;
  clock_.SetWallSeconds(kLastSecond);
  // A second Init on the same object moves it to another folder and to undated names.
  log_.Init(other.path().c_str(), "patcher", 5, false);
  log_.Log(3, "a");
  clock_.Advance(1000);
  log_.Log(3, "b");
  EXPECT_EQ(ScratchDir::ReadFile(other.Path("patcher.Log")),
            "[2024/03/05 23:59:59] a\r\n[2024/03/06 00:00:00] b\r\n");
}

// Text already in the file must survive both the first open and the reopening after the second
// Init; truncating at either point would lose "earlier" or "one".
TEST_F(LoggerTest, AppendsToAnExistingFileAndReopensAfterInit) {
  dir_.WriteFile("patcher.Log", "earlier\r\n");
  Init(5, false);
  EXPECT_TRUE(log_.Open());
  log_.LogEx(3, false, true, "one");
  Init(5, false);  // closes; the next line reopens and appends
  log_.LogEx(3, false, true, "two");
  EXPECT_EQ(ScratchDir::ReadFile(dir_.Path("patcher.Log")), "earlier\r\none\r\ntwo\r\n");
}

// A null or empty folder, an empty prefix or a negative level each turns logging off. GetLevel()
// then reports -1 even where 5 was passed, Open() fails, and even a level 0 line creates no file.
TEST_F(LoggerTest, OffWithoutFolderPrefixOrLevel) {
  struct Case {
    const char* folder;
    const char* prefix;
    int32_t level;
  } cases[] = {
      {"", "patcher", 5}, {nullptr, "patcher", 5}, {"<dir>", "", 5}, {"<dir>", "patcher", -1}};
  for (const Case& c : cases) {
    // "<dir>" marks the cases that get the real scratch folder, whose path is known only at run
    // time. Null is passed on as null below, so it is tested apart from the empty string.
    const std::string folder =
        c.folder != nullptr && std::string(c.folder) == "<dir>" ? dir_.path() : "";
    log_.Init(c.folder != nullptr ? folder.c_str() : nullptr, c.prefix, c.level, false);
    EXPECT_EQ(log_.GetLevel(), -1);
    EXPECT_FALSE(log_.Open());
    log_.Log(0, "error");
  }
  int32_t count = 0;
  ListDirectory(WideString(dir_.path().c_str()), nullptr, &count);
  EXPECT_LE(count, 2) << "only . and .. expected";
}

// Six threads write 200 distinct lines each to one logger. The order between threads is left open;
// what counts is that the file splits into exactly the 1200 expected lines.
TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  Init(5, false);
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while earlier threads are
    // running.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        log_.LogEx(3, false, true, "thread %d line %d %hs", t, i, std::string(100, 'x'));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string all = ScratchDir::ReadFile(dir_.Path("patcher.Log"));
  std::set<std::string> seen;
  size_t start = 0;
  // Each round takes the text up to the next CR LF and steps over those two bytes. At the end
  // `start` is just past the last line feed, so it equals the file size only if no unfinished line
  // follows.
  for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2) {
    seen.insert(all.substr(start, end - start));
  }
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                               std::string(100, 'x');
      ASSERT_EQ(seen.count(line), 1u) << line;
    }
  }
}

TEST_F(LoggerTest, ProcessesSharingTheDaysFileKeepEveryLine) {
#ifdef _WIN32
  GTEST_SKIP() << "the children are forked, which Windows cannot; the platform file test covers "
                  "shared appending";
#else
  // A restarted patcher logs while the process it replaces still holds the
  // file.
  constexpr int kProcesses = 2;
  constexpr int kLines = 1500;
  const std::string folder = dir_.path();
  ASSERT_TRUE(testing_support::RunInChildProcesses(kProcesses, [&](int index) {
    // Each child builds its own logger, so the processes share nothing but the file, and only the
    // way the file is appended to can keep their lines whole.
    LogFileW log;
    log.Init(folder.c_str(), "patcher", 5, false);
    for (int i = 0; i < kLines; ++i)
      log.LogEx(3, false, true, "process %d line %d %hs", index, i, std::string(100, 'x'));
    return 0;
  }));
  const std::string all = ScratchDir::ReadFile(dir_.Path("patcher.Log"));
  // The line number expected next from each process. Lines of the two may interleave freely, but
  // each process must count 0, 1, 2 and so on; a lost, repeated or swapped line breaks the count
  // at once.
  std::vector<int> next(kProcesses, 0);
  size_t start = 0;
  for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = all.substr(start, end - start);
    int index = -1;
    int number = -1;
    ASSERT_EQ(sscanf(line.c_str(), "process %d line %d", &index, &number), 2) << line;
    ASSERT_TRUE(index >= 0 && index < kProcesses) << line;
    // Each process's lines arrive whole and in its order.
    ASSERT_EQ(number, next[index]) << line;
    ASSERT_EQ(line, "process " + std::to_string(index) + " line " + std::to_string(number) + " " +
                        std::string(100, 'x'));
    ++next[index];
  }
  EXPECT_EQ(start, all.size());
  // Catches lines missing from the end, which the check of consecutive numbers cannot notice.
  for (int count : next) EXPECT_EQ(count, kLines);
#endif
}

class RotateLogsTest : public ::testing::Test {
 protected:
  // Sets the file's times explicitly, because rotation goes by time and files made in quick
  // succession would otherwise be nearly the same age.
  void Make(const std::string& name, int64_t time) {
    const std::string path = dir_.WriteFile(name, "x");
    ASSERT_TRUE(platform::SetFileTimes(path.c_str(), time, time));
  }
  // Returns the names still present in the order of this fixed list, not of the directory, so
  // results can be compared directly. A test that creates another name must add it here.
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    for (const char* name : {"patcher.010124.Log", "patcher.010224.Log", "patcher.010324.Log",
                             "PATCHER.010424.Log", "patcher.010524.Log", "patcher.010624.log",
                             "other.010124.Log", "patcher.a.Log", "patcher.b.Log"}) {
      if (Exists(dir_.Path(name))) names.push_back(name);
    }
    return names;
  }
  int Rotate(const char* prefix, int keep) {
    return RotateLogs(WideString(dir_.path().c_str()).Text(), WideString(prefix).Text(), keep);
  }
  ScratchDir dir_;
};

// Five files are candidates: the prefix matches in either case, the extension only as "Log".
// Keeping 7 or 5 deletes nothing; keeping 2 deletes the three with times 1000, 2000 and 3000. The
// two files that do not match have the oldest times, 10 and 20, so they would be the first to go
// if they were counted.
TEST_F(RotateLogsTest, DeletesTheOldestCandidatesBeyondKeep) {
  Make("patcher.010324.Log", 3000);
  Make("patcher.010124.Log", 1000);
  Make("PATCHER.010424.Log", 4000);
  Make("patcher.010224.Log", 2000);
  Make("patcher.010524.Log", 5000);
  Make("patcher.010624.log", 10);  // wrong case of the extension
  Make("other.010124.Log", 20);    // other prefix
  EXPECT_EQ(Rotate("patcher", 7), 0);
  EXPECT_EQ(Rotate("patcher", 5), 0);
  EXPECT_EQ(Rotate("patcher", 2), 3);
  EXPECT_EQ(Left(), (std::vector<std::string>{"PATCHER.010424.Log", "patcher.010524.Log",
                                              "patcher.010624.log", "other.010124.Log"}));
}

TEST_F(RotateLogsTest, OnlyOneOfTheFilesOfOneSecondIsDeleted) {
  Make("patcher.a.Log", 1000);
  Make("patcher.b.Log", 1000);
  Make("patcher.010524.Log", 5000);
  // Three candidates, two in the ordering: both of those go, the twin stays.
  EXPECT_EQ(Rotate("patcher", 0), 2);
  // Which of the twins survives is left open; only the newer file must be gone.
  EXPECT_EQ(Left().size(), 1u);
  EXPECT_NE(Left()[0], "patcher.010524.Log");
}

TEST_F(RotateLogsTest, MissingFolderDeletesNothing) {
  EXPECT_EQ(RotateLogs(WideString((dir_.path() + "/none").c_str()).Text(), u"patcher", 0), 0);
}

// With a maximum of 3 the level 4 line is not kept, so index 1 is the "wide" line. The number
// 5000000000 does not fit in 32 bits, which shows that %I64u takes the full 64-bit value.
TEST(CapturingLoggerTest, KeepsFormattedLinesUpToItsLevel) {
  CapturingLogger log(3);
  log.Log(3, "%hs: %d of %I64u", "Op", 2, uint64_t{5000000000});
  log.LogEx(4, false, false, "too detailed");
  log.LogEx(1, false, false, "%ls", u"wide");
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Texts()[0], "Op: 2 of 5000000000");
  EXPECT_TRUE(log.Lines()[0].stamp);
  EXPECT_FALSE(log.Lines()[1].newline);
  EXPECT_TRUE(log.Contains("wide", 1));
  // The second argument is the level the line was logged at: "wide" came in at level 1, so asking
  // for it at 3 finds nothing.
  EXPECT_FALSE(log.Contains("wide", 3));
  EXPECT_EQ(log.Count("Op"), 1);
  EXPECT_EQ(log.Count("i"), 1);
}

}  // namespace
