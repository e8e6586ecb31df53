/*
 * Runs the platform's file calls against real files in scratch directories. The creation and
 * sharing tests give each table row its own directory, so one row's file or open handle cannot
 * affect the next. Results are judged from two sides: by the handle or flag a call gives back, and
 * by reading the file again through ScratchDir, which shows what really reached it. The search
 * test instead shares one set of files among its patterns. Handles are closed by hand.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/mapping.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

#ifdef _WIN32
#include <windows.h>
// Its macros would rename the platform's calls of the same names.
#undef FindFirstFile
#undef FindNextFile
#endif

namespace {

using testing_support::ScratchDir;
using testing_support::WaitUntil;

// Whether a program started from here would inherit the handle.
bool Inheritable(platform::FileHandle f) {
#ifdef _WIN32
  DWORD flags = 0;
  // A failed query counts as inheritable, so the EXPECT_FALSE in CreationRules reports a bad
  // handle instead of passing it.
  return !GetHandleInformation(reinterpret_cast<HANDLE>(f), &flags) ||
         (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  // A clear close-on-exec bit means the descriptor survives exec into the started program.
  return (fcntl(static_cast<int>(f), F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

TEST(PlatformFileTest, CreationRules) {
  struct Case {
    platform::FileCreation creation;
    bool exists;
    bool opens;
    std::string contentsAfter;
  };
  // A refusal must also leave the file alone: kCreateNew on an existing file gives no handle, and
  // "keep" must still be there afterwards. An open that truncated first and failed later would
  // show up in the contents check.
  const Case cases[] = {
      {platform::kOpenExisting, false, false, ""}, {platform::kOpenExisting, true, true, "keep"},
      {platform::kOpenAlways, false, true, ""},    {platform::kOpenAlways, true, true, "keep"},
      {platform::kCreateAlways, true, true, ""},   {platform::kCreateNew, true, false, "keep"},
      {platform::kCreateNew, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.creation) + (c.exists ? " existing" : " missing"));
    ScratchDir dir;
    std::string path = dir.Path("f");
    if (c.exists) dir.WriteFile("f", "keep");
    platform::FileHandle f = platform::OpenFile(path.c_str(), platform::kFileReadWrite, c.creation);
    EXPECT_EQ(f != platform::kNoFile, c.opens);
    if (f != platform::kNoFile) {
      // Never inherited by a started program.
      EXPECT_FALSE(Inheritable(f));
      // Closed before the contents are read back, because a read-write handle shuts out other
      // opens, as SharingRules shows.
      EXPECT_TRUE(platform::CloseFile(f));
    }
    EXPECT_EQ(ScratchDir::ReadFile(path), c.contentsAfter);
  }
  ScratchDir dir;
  // A plain POSIX open for reading succeeds on a directory, so the refusal expected here has to
  // come from the platform layer itself.
  EXPECT_EQ(platform::OpenFile(dir.path().c_str(), platform::kFileRead, platform::kOpenExisting),
            platform::kNoFile);
}

TEST(PlatformFileTest, SharingRules) {
  // Reading beside appending is left out: the POSIX side allows it, Windows
  // does not.
  struct Case {
    platform::FileAccess first;
    platform::FileAccess second;
    bool opens;
  };
  // The answer depends on both handles. A read-write handle on either side forbids the pair,
  // whichever came first, while two readers or two appenders get along.
  const Case cases[] = {
      {platform::kFileRead, platform::kFileRead, true},
      {platform::kFileRead, platform::kFileReadWrite, false},
      {platform::kFileReadWrite, platform::kFileRead, false},
      {platform::kFileReadWrite, platform::kFileReadWrite, false},
      {platform::kFileAppend, platform::kFileAppend, true},
      {platform::kFileAppend, platform::kFileReadWrite, false},
      {platform::kFileReadWrite, platform::kFileAppend, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    ScratchDir dir;
    const std::string path = dir.WriteFile("f", "x");
    platform::FileHandle first = platform::OpenFile(path.c_str(), c.first, platform::kOpenExisting);
    // Without the first handle nothing would be held, and the second open would prove nothing
    // about sharing.
    ASSERT_NE(first, platform::kNoFile);
    // Both handles belong to one process, so the rule cannot rest on locks owned by a process,
    // such as classic fcntl record locks, which never conflict with themselves.
    platform::FileHandle second =
        platform::OpenFile(path.c_str(), c.second, platform::kOpenExisting);
    EXPECT_EQ(second != platform::kNoFile, c.opens);
    if (second != platform::kNoFile) platform::CloseFile(second);
    platform::CloseFile(first);
  }
}

TEST(PlatformFileTest, AppendingWritesLandAtTheEnd) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("f", "a");
  platform::FileHandle one =
      platform::OpenFile(path.c_str(), platform::kFileAppend, platform::kOpenExisting);
  platform::FileHandle two =
      platform::OpenFile(path.c_str(), platform::kFileAppend, platform::kOpenAlways);
  ASSERT_NE(one, platform::kNoFile);
  ASSERT_NE(two, platform::kNoFile);
  uint32_t written = 0;
  EXPECT_TRUE(platform::WriteFile(one, "b", 1, &written));
  // Each append has to find the end anew. The file holds "a" when both handles open; if each kept
  // its own position 1, "c" would overwrite "b".
  EXPECT_TRUE(platform::WriteFile(two, "c", 1, &written));
  // A position set by hand does not move an appending write.
  EXPECT_TRUE(platform::SetFilePointer(one, 0, platform::kSeekBegin, nullptr));
  EXPECT_TRUE(platform::WriteFile(one, "d", 1, &written));
  char byte;
  // An append handle gives no right to read.
  EXPECT_FALSE(platform::ReadFile(one, &byte, 1, &written));
  platform::CloseFile(one);
  platform::CloseFile(two);
  EXPECT_EQ(ScratchDir::ReadFile(path), "abcd");
}

#ifndef _WIN32
// Windows keeps named pipes out of the file system (\\.\pipe\), and
// opening one never waits there.
TEST(PlatformFileTest, ANamedPipeOpensWithoutWaitingForAWriter) {
  ScratchDir dir;
  std::string pipe = dir.Path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  std::atomic<bool> done{false};
  platform::FileHandle reader = platform::kNoFile;
  // Opened on a thread of its own, because a blocking open of a pipe for reading sleeps until a
  // writer comes and would hang the whole test program.
  std::thread opener([&] {
    reader = platform::OpenFile(pipe.c_str(), platform::kFileRead, platform::kOpenExisting);
    // Set after the handle is stored. The test looks at the plain variable `reader` only after
    // joining the thread.
    done = true;
  });
  bool returned = WaitUntil([&] { return done.load(); }, 5000);
  if (!returned) {
    // Release the stuck open so that the thread can be joined.
    int writer = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    // The writing end stays open until the join, so that the waiting open is sure to meet a
    // writer.
    opener.join();
    if (writer >= 0) close(writer);
  } else {
    opener.join();
  }
  EXPECT_TRUE(returned) << "opening a named pipe waited for a writer";
  ASSERT_NE(reader, platform::kNoFile);
  // With no writer, a read ends at once.
  char byte;
  // Starts nonzero, so that the 0 expected below must have been written by ReadFile.
  uint32_t got = 7;
  EXPECT_TRUE(platform::ReadFile(reader, &byte, 1, &got));
  EXPECT_EQ(got, 0u);
  // A pipe has no contents to map, so asking for a mapping has to fail.
  EXPECT_EQ(platform::CreateFileMapping(reader, 1), platform::kNoMapping);
  platform::CloseFile(reader);
}
#endif

TEST(PlatformFileTest, SearchPatterns) {
  ScratchDir dir;
  for (const char* name : {"a.txt", "b.txt", "c.log", ".hidden.txt"}) dir.WriteFile(name, "");
  struct Case {
    std::string pattern;
    std::set<std::string> names;
  };
  // Both separators are accepted before the pattern, and "*" also matches a leading dot, unlike in
  // a shell. A missing directory counts as no match.
  const Case cases[] = {
      {dir.path() + "\\*.txt", {"a.txt", "b.txt", ".hidden.txt"}},
      {dir.path() + "/?.log", {"c.log"}},
      {dir.path() + "/*.none", {}},
      {dir.path() + "/missing/*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Directory order is not fixed, so the names are compared as sets.
    std::set<std::string> names;
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(c.pattern.c_str(), &data);
    // FindFirstFile already fills `data` with the first match, hence the do-while. With kNoFind
    // there is neither a name to take nor a handle to close.
    if (find != platform::kNoFind) {
      do {
        names.insert(data.name);
      } while (platform::FindNextFile(find, &data));
      EXPECT_TRUE(platform::FindClose(find));
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
