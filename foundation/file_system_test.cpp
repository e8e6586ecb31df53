#include "foundation/file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/file64.h"
#include "foundation/mapped_file.h"
#include "platform/file_system.h"
#include "platform/thread.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/recording_processes.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wide_string_printer.h"

namespace {

using testing_support::FileAccessSeconds;
using testing_support::FileModeBits;
using testing_support::FileModificationSeconds;
using testing_support::IsFolder;
using testing_support::PathExists;
using testing_support::ScratchDir;
using testing_support::SetFileModeBits;
using testing_support::SetFileTimes;

WideString W(const std::string& utf8) { return WideString(utf8.c_str()); }
std::string N(const WideString& s) { return s.Utf8() ? s.Utf8() : "(no text)"; }

TEST(PathHelpersTest, JoinAndSplit) {
  struct Case {
    const char* op;
    const char16_t* a;
    const char16_t* b;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"join", u".", u"a.txt", u"a.txt"},
      {"join", u"dir\\", u"a.txt", u"dir\\a.txt"},
      {"join", u"dir/", u"a.txt", u"dir/a.txt"},
      {"join", u"", u"a.txt", u"a.txt"},
      {"join", u"dir", u"a.txt", u"dir\\a.txt"},
      {"joindir", u"dir", u"sub", u"dir\\sub\\"},
      {"joindir", u".", u"sub", u"sub\\"},
      {"append", u"dir/", u"sub", u"dir/sub\\"},
      {"append", u"", u"sub", u"sub\\"},
      {"dirname", u"a\\b\\f.txt", nullptr, u"a\\b"},
      {"dirname", u"a/b\\f.txt", nullptr, u"a/b"},
      {"dirname", u"\\f.txt", nullptr, u""},
      {"dirname", u"f.txt", nullptr, u""},
      {"dirname", u"/abs/f", nullptr, u"/abs"},
      {"basename", u"a/b/", nullptr, u""},
      {"basename", u"\\f.txt", nullptr, u"\\f.txt"},
      {"basename", u"a\\b/f.txt", nullptr, u"f.txt"},
      {"basename", u"f.txt", nullptr, u"f.txt"},
      {"url", u"http://h/p/", u"//rest/x", u"http://h/p/rest/x"},
      {"url", u"http://h/p", u"x", u"http://h/p/x"},
      {"url", u"http://h/p", u"/x", u"http://h/p/x"},
      {"url", u"", u"x", u"/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + N(WideString(c.a)));
    WideString out(u"stale");
    std::string op = c.op;
    if (op == "join") {
      EXPECT_TRUE(JoinPath(c.a, c.b, &out));
    } else if (op == "joindir") {
      EXPECT_TRUE(JoinDirPath(c.a, c.b, &out));
    } else if (op == "append") {
      out = c.a;
      AppendDirPath(&out, c.b);
    } else if (op == "dirname") {
      DirName(c.a, &out);
    } else if (op == "basename") {
      BaseName(c.a, &out);
    } else {
      EXPECT_TRUE(UrlJoin(c.a, c.b, &out));
    }
    EXPECT_EQ(N(out), N(WideString(c.expected)));
  }
  EXPECT_TRUE(IsPathSeparator(u'\\'));
  EXPECT_TRUE(IsPathSeparator(u'/'));
  EXPECT_FALSE(IsPathSeparator(u':'));
  EXPECT_EQ(std::u16string(PathSeparator()), u"\\");

  // Joining into one of the inputs.
  WideString path(u"dir");
  JoinPath(path, u"f", &path);
  EXPECT_EQ(N(path), "dir\\f");
}

TEST(PathHelpersTest, UrlJoinNarrowChecksTheRoom) {
  struct Case {
    const char* head;
    const char* tail;
    size_t size;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h/", "//ab", 12, true, "http://h/ab"},  // 11 bytes and the terminator
      {"http://h/", "//ab", 11, false, ""},
      {"http://h", "ab", 12, true, "http://h/ab"},
      {"http://h", "ab", 11, false, ""},  // no room for the inserted slash
      {"h", "", 3, true, "h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char out[32];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(UrlJoinNarrow(c.head, c.tail, out, c.size), c.ok);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(FileInfoTest, KindsFlagsAndTimes) {
  ScratchDir dir;
  std::string file = dir.WriteFile("plain.txt", "12345");
  // Whole seconds: the fraction is dropped.
  ASSERT_TRUE(SetFileTimes(file, 1500000000, 900000000, 1600000000, 999999999));
#ifndef _WIN32
  // Windows keeps named pipes out of the file system.
  std::string fifo = dir.Path("pipe");
  ASSERT_TRUE(testing_support::MakeNamedPipe(fifo));
#endif
  std::string readOnly = dir.WriteFile("ro.txt", "x");
  ASSERT_TRUE(SetFileModeBits(readOnly, 0444));

  struct Case {
    std::string path;
    bool ok;
    int32_t kind;
    int64_t size;
    uint32_t flags;
  };
  const Case cases[] = {
      {file, true, FileInfo::kFile, 5, 0},
      {dir.path(), true, FileInfo::kFolder, 0, 0},
#ifndef _WIN32
      {fifo, true, FileInfo::kSpecial, 0, 0},
#endif
      {readOnly, true, FileInfo::kFile, 1, FileInfo::kReadOnly},
      {dir.Path("missing"), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileInfo info;
    memset(&info, 0x55, sizeof info);
    ASSERT_EQ(GetFileInfo(W(c.path), &info), c.ok);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.flags, c.flags);
    if (c.ok) {
      EXPECT_EQ(N(WideString(info.name)), c.path);
      EXPECT_EQ(info.modificationTime, FileModificationSeconds(c.path));
    } else {
      EXPECT_EQ(info.name[0], 0);
    }
  }
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(W(file), &info));
  EXPECT_EQ(info.modificationTime, 1600000000);

  // Backslashes are separators too.
  std::string backslashed = dir.path() + "\\plain.txt";
  EXPECT_TRUE(GetFileInfo(W(backslashed), &info));

  // Long names are cut to 127 units.
  std::string longPath = dir.path() + "/" + std::string(200, 'n');
  dir.WriteFile(std::string(200, 'n'), "");
  ASSERT_TRUE(GetFileInfo(W(longPath), &info));
  EXPECT_EQ(std::u16string(info.name).size(), 127u);
}

TEST(FileInfoTest, AttributesTimesAndRemoval) {
  ScratchDir dir;
  std::string file = dir.WriteFile("f", "abc");
  ASSERT_TRUE(SetFileModeBits(file, 0444));
  EXPECT_TRUE(ClearFileFlags(W(file), 1));
  EXPECT_EQ(FileModeBits(file) & 0200, 0200u);
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(W(file), &info));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_FALSE(ClearFileFlags(W(dir.Path("missing")), 1));

  EXPECT_TRUE(SetFileModificationTime(W(file), 1234567890));
  EXPECT_EQ(FileModificationSeconds(file), 1234567890);
  EXPECT_EQ(FileAccessSeconds(file), 1234567890);

  EXPECT_TRUE(RemoveFile(W(file)));
  EXPECT_FALSE(RemoveFile(W(file)));
  EXPECT_FALSE(RemoveFile(W(dir.path())));
}

TEST(ListDirectoryTest, CountsAndCapacity) {
  ScratchDir dir;
  for (const char* name : {"a", "b", "c", "d"}) dir.WriteFile(name, name);
  ASSERT_TRUE(testing_support::MakeFolder(dir.Path("sub")));

  int32_t count = -1;
  EXPECT_TRUE(ListDirectory(W(dir.path()), nullptr, &count));
  EXPECT_EQ(count, 7);  // five entries, "." and ".."

  FileInfo two[2];
  count = 2;
  EXPECT_TRUE(ListDirectory(W(dir.path()), two, &count));
  EXPECT_EQ(count, 2);

  FileInfo all[7];
  count = 7;
  EXPECT_TRUE(ListDirectory(W(dir.path() + "\\"), all, &count));
  ASSERT_EQ(count, 7);
  std::set<std::string> names;
  for (const FileInfo& e : all) {
    std::string name = N(WideString(e.name));
    names.insert(name);
    if (name == "sub" || name == "." || name == "..") {
      EXPECT_EQ(e.kind, FileInfo::kFolder) << name;
    } else {
      EXPECT_EQ(e.kind, FileInfo::kFile) << name;
      EXPECT_EQ(e.size, 1) << name;
      EXPECT_EQ(e.modificationTime, FileModificationSeconds(dir.Path(name))) << name;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b", "c", "d", "sub"}));

  count = 5;
  EXPECT_TRUE(ListDirectory(W(dir.Path("missing")), all, &count));
  EXPECT_EQ(count, 0);
}

// A name the system lists is joined to its folder and used again: one the
// wide form reads as other text, or cuts, would name another file, or none.
// "g\xC0\xAEx" reads as "g.x", the mark of "x\xEF\xBB\xBFy" is dropped, a
// POSIX "\" is taken for a separator.
TEST(ListDirectoryTest, NamesAWidePathCannotGiveBackAreLeftOut) {
  ScratchDir dir;
  const std::string longest(127, 'n');
  std::set<std::string> listed = {".", "..", "g.x", "xy", "caf\xC3\xA9", longest};
  for (const std::string& name : listed) {
    if (name != "." && name != "..") dir.WriteFile(name, "kept");
  }
  std::vector<std::string> left = {"x\xEF\xBB\xBFy", longest + "n"};
#ifndef _WIN32
  // Windows names are UTF-16 and take no "\"; what Wine shows of such
  // bytes in a Unix name is U+FFFD, which is text.
  for (const char* name : {"g\xC0\xAEx", "caf\xE9", "a\\b"}) left.push_back(name);
#endif
  for (const std::string& name : left) dir.WriteFile(name, "left out");
  ASSERT_TRUE(PathExists(dir.Path(left[0])));

  int32_t count = -1;
  EXPECT_TRUE(ListDirectory(W(dir.path()), nullptr, &count));
  EXPECT_EQ(count, static_cast<int32_t>(listed.size()));
  std::vector<FileInfo> entries(listed.size() + left.size());
  count = static_cast<int32_t>(entries.size());
  EXPECT_TRUE(ListDirectory(W(dir.path()), entries.data(), &count));
  std::multiset<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = N(WideString(entries[static_cast<size_t>(i)].name));
    names.insert(name);
    if (name != "." && name != "..") {
      EXPECT_EQ(ScratchDir::ReadFile(dir.Path(name)), "kept") << name;
    }
  }
  EXPECT_EQ(names, std::multiset<std::string>(listed.begin(), listed.end()));
}

// The current folder is read as the system holds it, or not at all: never
// as the other folder that a lenient reading of its bytes would name. The
// path the system gave is shown byte for byte where it is no text.
TEST(CurrentDirTest, APathThatIsNotTextIsRefusedAndShownAsItIs) {
  ScratchDir dir;
  struct Case {
    std::string name;  // below the scratch folder
    SystemPathFault fault;
    std::string shown;  // how the last part is shown
  };
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += (i > 0 ? "/" : "") + std::string(210, 'd');
  std::vector<Case> cases = {
      {"caf\xC3\xA9", SystemPathFault::kNone, "caf\xC3\xA9"},
      {"g\xEF\xBB\xBFx", SystemPathFault::kNotText, "g\\xEF\\xBB\\xBFx"},
  };
#ifndef _WIN32
  // A Windows path is UTF-16: only a lone surrogate is no text there, and
  // Wine makes no such name (CreateDirectoryW refuses it).
  cases.push_back({"g\xC0\xAEx", SystemPathFault::kNotText, "g\\xC0\\xAEx"});
  cases.push_back({"\xC0\xAE\xC0\xAE", SystemPathFault::kNotText, "\\xC0\\xAE\\xC0\\xAE"});
  cases.push_back({"caf\xE9", SystemPathFault::kNotText, "caf\\xE9"});
  cases.push_back({"a\\b", SystemPathFault::kNotText, "a\\x5Cb"});
  // Windows holds a current folder of at most MAX_PATH units.
  cases.push_back({deep, SystemPathFault::kTooLong, std::string(210, 'd')});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    std::string made;
    for (size_t at = 0; at != std::string::npos;) {
      const size_t slash = c.name.find('/', at);
      made = c.name.substr(0, slash);
      ASSERT_TRUE(testing_support::MakeFolder(dir.Path(made)));
      at = slash == std::string::npos ? slash : slash + 1;
    }
    testing_support::ScopedCurrentDir inside(dir.Path(c.name));
    WideString path(u"unchanged");
    std::string shown;
    EXPECT_EQ(ReadCurrentDir(&path, &shown), c.fault);
    // The scratch folder's own path is plain text.
    ASSERT_GT(shown.size(), c.shown.size());
    EXPECT_EQ(shown.substr(shown.size() - c.shown.size()), c.shown);
    const char separator = shown[shown.size() - c.shown.size() - 1];
    EXPECT_TRUE(separator == '/' || separator == '\\') << shown;
    WideString got(u"unchanged");
    EXPECT_EQ(GetCurrentDir(&got), c.fault == SystemPathFault::kNone);
    if (c.fault == SystemPathFault::kNone) {
      EXPECT_EQ(N(path), shown);
      EXPECT_EQ(N(got), shown);
    } else {
      EXPECT_EQ(N(path), "unchanged");
      EXPECT_EQ(N(got), "unchanged");
    }
  }
}

TEST(MakeDirectoriesTest, Table) {
  ScratchDir dir;
  dir.WriteFile("file", "x");
  const std::string& root = dir.path();
  struct Case {
    std::string path;
    bool ok;
    std::string mustExist;
  };
  const Case cases[] = {
      {root + "\\x\\y\\", true, root + "/x/y"},  // absolute, trailing separator
      {root + "/p/q", true, root + "/p/q"},
      {root + "/p\\q/r", true, root + "/p/q/r"},  // partly there already
      {root + "/file/z", false, ""},              // a plain file in the way
      {root + "/file", false, ""},
      {"", true, ""},
      {root + "/" + std::string(1100, 'l'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    EXPECT_EQ(MakeDirectories(W(c.path)), c.ok);
    if (!c.mustExist.empty()) {
      EXPECT_TRUE(IsFolder(c.mustExist));
    }
  }
  EXPECT_FALSE(PathExists(root + "/file/z"));
}

// Runs in a child process: it changes the current folder.
void RelativeFoldersAndCurrentDir(const std::string& root) {
  if (!testing_support::ChangeCurrentDir(root)) exit(2);
  WideString cwd;
  if (!GetCurrentDir(&cwd) || N(cwd) != root) exit(3);
#ifdef _WIN32
  // A drive there is a real one: its prefix is skipped and the folders
  // under it are made.
  if (root.size() < 3 || root[1] != ':') exit(4);
  if (!MakeDirectories(W(root + "\\x\\y\\")) || !IsFolder(root + "/x/y")) exit(7);
#else
  // "D:" is a prefix to skip, never a folder to make.
  if (MakeDirectories(u"D:\\x\\y\\")) exit(4);
  if (PathExists("D:")) exit(5);
  if (!testing_support::MakeFolder("D:")) exit(6);
  if (!MakeDirectories(u"D:\\x\\y\\")) exit(7);
  if (!IsFolder("D:/x/y")) exit(8);
#endif
  // Relative paths start at the current folder.
  if (!MakeDirectories(u"rel/a") || !PathExists("rel/a")) exit(9);
  exit(0);
}

TEST(MakeDirectoriesTest, RelativePathsAndDrivePrefix) {
  ScratchDir dir;
  EXPECT_EXIT(RelativeFoldersAndCurrentDir(dir.path()), ::testing::ExitedWithCode(0), "");
}

// `path` as Windows takes it without reading device names into it: the
// "\\?\" form, which takes the path as it stands. Elsewhere the path.
std::string AsItStands(const std::string& path) {
#ifdef _WIN32
  std::string full = path;
  for (char& c : full) {
    if (c == '/') c = '\\';
  }
  return "\\\\?\\" + full;
#else
  return path;
#endif
}

// A game installed below a folder named like a device: its folders and
// copies are made below the game folder, which is never looked at from
// above (alone, "...\\con" is the console to Windows).
TEST(MakeDirectoriesTest, GameBelowAFolderNamedLikeADevice) {
  ScratchDir dir;
  const std::string source = dir.WriteFile("program", "the program");
  int n = 0;
  for (const std::string device : {"con", "aux", "AUX", "Nul.x", "com1"}) {
    SCOPED_TRACE(device);
    const std::string folder = dir.Path(device);
    const std::string game = folder + "/game";
    if (!testing_support::MakeFolder(AsItStands(folder)) ||
        !testing_support::MakeFolder(AsItStands(game))) {
      GTEST_SKIP() << "this system makes no folder named " << device;
    }
    EXPECT_TRUE(MakeDirectories(W(game + "\\data\\x\\")));
    EXPECT_TRUE(IsFolder(game + "/data/x"));
    // The program's copy beside itself, as the self patch makes it.
    EXPECT_TRUE(CopyFileKeepTime(W(source), W(game + "\\program.bin")));
    EXPECT_EQ(ScratchDir::ReadFile(game + "/program.bin"), "the program");
    EXPECT_TRUE(CopyFileKeepTime(W(source), W(game + "/new/program.bin")));
    EXPECT_EQ(ScratchDir::ReadFile(game + "/new/program.bin"), "the program");
    // Renamed to a plain name, which the scratch folder's removal can take.
    EXPECT_TRUE(platform::MoveFileReplace(
        AsItStands(folder).c_str(), AsItStands(dir.Path("plain" + std::to_string(n++))).c_str()));
  }
}

TEST(CopyFileKeepTimeTest, KeepsTimeAndModeAndReplacesTheTarget) {
  ScratchDir dir;
  std::string source = dir.WriteFile("prog", "#!/bin/sh\necho new\n");
  ASSERT_TRUE(SetFileModeBits(source, 0751));
  ASSERT_TRUE(SetFileTimes(source, 1400000000, 0, 1500000000, 250000000));

  // A fresh target in folders that do not exist yet.
  std::string fresh = dir.Path("a/b/prog.bin");
  ASSERT_TRUE(CopyFileKeepTime(W(source), W(dir.path() + "\\a\\b\\prog.bin")));
  EXPECT_EQ(FileModificationSeconds(fresh), 1500000000);
  EXPECT_EQ(FileAccessSeconds(fresh), 1500000000);
  EXPECT_EQ(ScratchDir::ReadFile(fresh), "#!/bin/sh\necho new\n");
#ifdef _WIN32
  // Windows has mode bits only for read-only; the time is what is kept.
  std::string old = dir.WriteFile("old.bin", "old contents");
  {
    // A file open elsewhere is not replaced there: it stays as it was.
    std::ifstream held(old, std::ios::binary);
    ASSERT_TRUE(held);
    EXPECT_FALSE(CopyFileKeepTime(W(source), W(old)));
  }
  EXPECT_EQ(ScratchDir::ReadFile(old), "old contents");
  ASSERT_TRUE(CopyFileKeepTime(W(source), W(old)));
  EXPECT_EQ(ScratchDir::ReadFile(old), "#!/bin/sh\necho new\n");
  EXPECT_EQ(FileModificationSeconds(old), 1500000000);
#else
  EXPECT_EQ(FileModeBits(fresh), 0751u);

  // An existing target is replaced, not rewritten in place: whoever still
  // has the old one open reads the old bytes.
  std::string old = dir.WriteFile("old.bin", "old contents");
  ASSERT_TRUE(SetFileModeBits(old, 0600));
  std::ifstream held(old, std::ios::binary);
  ASSERT_TRUE(CopyFileKeepTime(W(source), W(old)));
  std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old contents");
  EXPECT_EQ(ScratchDir::ReadFile(old), "#!/bin/sh\necho new\n");
  EXPECT_EQ(FileModeBits(old), 0751u);
#endif

  // Nothing but the two copies and the source is left in the folder.
  int32_t count = 0;
  ListDirectory(W(dir.path()), nullptr, &count);
  EXPECT_EQ(count, 5);  // ".", "..", "prog", "old.bin", "a"

  EXPECT_FALSE(CopyFileKeepTime(W(dir.Path("missing")), W(dir.Path("t"))));
  dir.WriteFile("blocker", "");
  EXPECT_FALSE(CopyFileKeepTime(W(source), W(dir.Path("blocker/t"))));
  EXPECT_FALSE(CopyFileKeepTime(W(dir.path()), W(dir.Path("t"))));
}

TEST(WriteWholeFileTest, WritesAndReplacesKeepingTheMode) {
  ScratchDir dir;
  std::string path = dir.Path("f");
  ASSERT_TRUE(WriteWholeFile(W(path), "first", 5));
  EXPECT_EQ(ScratchDir::ReadFile(path), "first");
#ifndef _WIN32
  // Windows has no mode bits to keep.
  ASSERT_TRUE(SetFileModeBits(path, 0755));
#endif
  ASSERT_TRUE(WriteWholeFile(W(path), "2nd", 3));
  EXPECT_EQ(ScratchDir::ReadFile(path), "2nd");
#ifndef _WIN32
  EXPECT_EQ(FileModeBits(path), 0755u);
#endif
  ASSERT_TRUE(WriteWholeFile(W(path), nullptr, 0));
  EXPECT_EQ(ScratchDir::ReadFile(path), "");
  EXPECT_FALSE(WriteWholeFile(W(dir.Path("no/such/folder")), "x", 1));
  EXPECT_FALSE(WriteWholeFile(W(dir.path()), "x", 1));
}

TEST(ProcessTest, ExecutablePath) {
  WideString path;
  ASSERT_TRUE(GetExecutablePath(&path));
  WideString base;
  BaseName(path, &base);
#ifdef _WIN32
  EXPECT_EQ(N(base), "foundation_file_system_test.exe");
  EXPECT_EQ(path.Text()[1], u':') << "a full path with its drive";
#else
  EXPECT_EQ(N(base), "foundation_file_system_test");
  EXPECT_EQ(path.Text()[0], u'/');
#endif
}

TEST(ProcessTest, ExecProcessHandsOverTheListAndEndsWithZero) {
  testing_support::RecordingProcesses control;
  std::vector<WideString> args = {u"bin\\game.exe", u"--authtoken", u"tok en \"x\"", u"",
                                  u"\u00e9",        u"a\\b"};
  EXPECT_EQ(ExecProcess(u"bin\\game.exe", args), 0);
  // The program and its own name go out with the system's separators; the
  // other arguments as they are.
#ifdef _WIN32
  const std::string program = "bin\\game.exe";
#else
  const std::string program = "bin/game.exe";
#endif
  ASSERT_EQ(control.started.size(), 1u);
  EXPECT_EQ(control.started[0], program);
  EXPECT_EQ(control.lists[0], (std::vector<std::string>{program, "--authtoken", "tok en \"x\"", "",
                                                        "\xc3\xa9", "a\\b"}));
  EXPECT_EQ(control.exits, std::vector<int>{0});

  struct Refused {
    const char16_t* program;
    std::vector<WideString> args;
    bool startResult;
  };
  const Refused refused[] = {
      {u"", {u"a"}, true},          {u"p", {}, true},      {u"p", {u""}, true},
      {u"p", {WideString()}, true}, {u"p", {u"p"}, false},  // cannot be started
  };
  for (const Refused& r : refused) {
    control.exits.clear();
    control.startResult = r.startResult;
    EXPECT_EQ(ExecProcess(r.program, r.args), -1);
    EXPECT_TRUE(control.exits.empty());
  }
}

TEST(ProcessTest, StartingAMissingProgramFails) {
  EXPECT_EQ(ExecProcess(u"/no/such/program", {u"program"}), -1);
}

std::set<int> ParseInherited(const std::string& text) {
  std::set<int> fds;
  size_t at = text.find("inherited:");
  if (at == std::string::npos) return {-1};
  std::istringstream in(text.substr(at + 10, text.find('\n', at) - at - 10));
  int fd;
  while (in >> fd) fds.insert(fd);
  return fds;
}

// Runs in a child process: starts the argument printer in place of itself
// with its output going to `output`; writes the descriptors it had open
// without close-on-exec (the test runner's own) to `expected`.
void ExecPrinter(const std::string& printer, const std::string& output,
                 const std::string& expected) {
#ifndef _WIN32
  if (!testing_support::RedirectStdoutToFile(output)) exit(2);
#endif
  std::string before = "inherited:";
  for (int n : testing_support::InheritableDescriptors()) before += " " + std::to_string(n);
  std::ofstream(expected) << before << "\n";
  // Nothing this process holds open may leak into the new program.
  std::unique_ptr<DataIO::iFile64> file(DataIO::OpenFile64(W(output + ".held"), 2));
  std::unique_ptr<MappedMem::iMappedFile> mapped(MappedMem::OpenMappedFile(W(output)));
  platform::FindData found;
  platform::FindHandle find = platform::FindFirstFile("/*", &found);
  if (!file || find == platform::kNoFind) exit(4);
  std::vector<WideString> args = {u"print_args", u"two words",       u"\"quoted\"",
                                  u"",           u"back\\slash\\\"", u"it's; $HOME *"};
  ExecProcess(W(printer), args);
  exit(3);  // ExecProcess returned: it failed
}

TEST(ProcessTest, ExecProcessPassesArgumentsUnchanged) {
  WideString self;
  ASSERT_TRUE(GetExecutablePath(&self));
  WideString folder, printer;
  DirName(self, &folder);
#ifdef _WIN32
  JoinPath(folder, u"print_args.exe", &printer);
#else
  JoinPath(folder, u"print_args", &printer);
#endif
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(printer, &info)) << N(printer);

  ScratchDir dir;
  std::string output = dir.Path("out.txt");
  std::string expected = dir.Path("expected.txt");
#ifdef _WIN32
  // The child of a death test starts afresh there, with scratch folders of
  // its own, and the printer, started without inherited handles, writes
  // where the inherited environment says.
  if (!::testing::internal::InDeathTestChild()) {
    ASSERT_TRUE(testing_support::SetEnvironment("TRELVAN_PRINT_ARGS_OUT", output));
  }
#endif
  EXPECT_EXIT(ExecPrinter(N(printer), output, expected), ::testing::ExitedWithCode(0), "");

  // The printer runs on after the child ended: wait for its last line.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    text = ScratchDir::ReadFile(output);
    if (text.size() >= 4 && text.compare(text.size() - 4, 4, "END\n") == 0) break;
    platform::Sleep(10);
  }
  EXPECT_EQ(text.substr(0, text.find("inherited:")),
            "argc=6\n[print_args]\n[two words]\n[\"quoted\"]\n[]\n[back\\slash\\\"]\n"
            "[it's; $HOME *]\n");
#ifdef _WIN32
  // Nothing is inherited there at all.
  EXPECT_EQ(ParseInherited(text), std::set<int>());
#else
  EXPECT_EQ(ParseInherited(text), ParseInherited(ScratchDir::ReadFile(expected)));
#endif
}

#ifndef _WIN32
// A launch program arrives as a file the patch client wrote itself, without
// execute bits; it still runs, as any readable program does on Windows.
TEST(ProcessTest, ExecProcessRunsAProgramFileItWrote) {
  WideString self;
  ASSERT_TRUE(GetExecutablePath(&self));
  WideString folder;
  DirName(self, &folder);
  const std::string bytes = ScratchDir::ReadFile(N(folder) + "/print_args");
  ASSERT_FALSE(bytes.empty());

  ScratchDir dir;
  const std::string program = dir.Path("game");
  ASSERT_TRUE(WriteWholeFile(W(program), bytes.data(), bytes.size()));
  ASSERT_EQ(testing_support::FileModeBits(program) & 0111, 0u);
  const std::string output = dir.Path("out.txt");
  EXPECT_EXIT(
      {
        if (!testing_support::RedirectStdoutToFile(output)) exit(2);
        ExecProcess(W(program), {u"game", u"--go"});
        exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    text = ScratchDir::ReadFile(output);
    if (text.size() >= 4 && text.compare(text.size() - 4, 4, "END\n") == 0) break;
    platform::Sleep(10);
  }
  EXPECT_EQ(text.substr(0, text.find("inherited:")), "argc=2\n[game]\n[--go]\n");
  const unsigned mode = testing_support::FileModeBits(program);
  EXPECT_EQ(mode & 0111, (mode & 0444) >> 2);
}
#else
TEST(ProcessTest, ExecProcessRunsAProgramFileItWrote) {
  GTEST_SKIP() << "Windows has no execute bits: any program file it can read runs";
}
#endif

}  // namespace
