// The built program itself, run in a game folder of its own, headless and
// with the stand-in user-interface library: it copies itself to ".bin",
// restarts from the copy, which then fails to reach a patch server and ends
// in order, or is quit by the player while the server never answers. On
// Windows each run shows the version from the program's version resource,
// and copies with that resource rewritten show what it says.
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/patch_config.h"
#include "foundation/file_system.h"
#include "foundation/wide_string.h"
#include "tests/support/folder_text.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/tool_path.h"
#include "tests/support/wait_until.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using testing_support::ReadFilesIn;
using testing_support::ScratchDir;
using testing_support::WaitUntil;

#ifdef _WIN32
// Trelvan.exe and the UI library as a player's folder holds them.
const char kProgram[] = "Trelvan.exe";
const char kBuiltProgram[] = "../app/Trelvan.exe";
const char kUiLibrary[] = "lumira_win.dll";
const char kBuiltUiLibrary[] = "ui_standin/lumira_win.dll";
const char kCopy[] = "Trelvan.bin";

void SetUiScript(const char* path) { _putenv_s("TRELVAN_UI_SCRIPT", path ? path : ""); }
#else
const char kProgram[] = "Trelvan";
const char kBuiltProgram[] = "../app/Trelvan";
const char kUiLibrary[] = "liblumira_linux.so";
const char kBuiltUiLibrary[] = "ui_standin/liblumira_linux.so";
const char kCopy[] = "Trelvan.bin";

void SetUiScript(const char* path) {
  if (path) {
    setenv("TRELVAN_UI_SCRIPT", path, 1);
  } else {
    unsetenv("TRELVAN_UI_SCRIPT");
  }
}
#endif

std::string ReadLogs(const ScratchDir& dir) { return ReadFilesIn(dir.Path("logs")); }

// The version the program shows: the build's on Windows, where the program
// carries a version resource; none elsewhere.
#ifdef _WIN32
const char kShownVersion[] = TRELVAN_TEST_PROGRAM_VERSION;
#else
const char kShownVersion[] = "";
#endif

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

#ifdef _WIN32
std::wstring WideOf(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? size_t(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], n);
  wide.resize(wide.size() - 1);
  return wide;
}

std::string Utf8Of(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(n > 0 ? size_t(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], n, nullptr, nullptr);
  utf8.resize(utf8.size() - 1);
  return utf8;
}
#endif

// Starts the program `kProgram` in `folder`, or the one at `program`, with
// `folder` as its current folder (paths as the system takes them: bytes on
// Linux, UTF-8 on Windows) and waits for it; the exit code, -1 when it did
// not exit normally.
int RunProgramIn(const std::string& folder, std::string program = std::string()) {
  if (program.empty()) program = folder + "/" + kProgram;
#ifdef _WIN32
  std::wstring wide = WideOf(program);
  std::wstring line = L"\"" + wide + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(wide.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                      WideOf(folder).c_str(), &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  DWORD code = 1;
  bool ok = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return ok ? int(code) : -1;
#else
  pid_t child = 0;
  {
    testing_support::ScopedCurrentDir here(folder);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#endif
}

int RunProgram(const ScratchDir& dir) { return RunProgramIn(dir.path()); }

// What a file holds, short enough to show: its size and a hash of it. A
// log's text is kept whole.
std::string Contents(const std::string& path) {
  const std::string bytes = ScratchDir::ReadFile(path);
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".Log") == 0) return bytes;
  return std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(bytes));
}

// The files below `folder` with what they hold (Contents), by their paths
// below it joined with "/", the names exactly as the system lists them:
// bytes on Linux, UTF-8 of its UTF-16 on Windows.
std::map<std::string, std::string> TreeBelow(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string prefix = relative.empty() ? relative : relative + "/";
    const std::string here = relative.empty() ? folder : folder + "/" + relative;
#ifdef _WIN32
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(WideOf(here + "/*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::string name = Utf8Of(found.cFileName);
      if (name == "." || name == "..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        pending.push_back(prefix + name);
      } else {
        tree[prefix + name] = Contents(here + "/" + name);
      }
    } while (FindNextFileW(find, &found));
    FindClose(find);
#else
    DIR* d = opendir(here.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR) {
        pending.push_back(prefix + name);
      } else {
        tree[prefix + name] = Contents(here + "/" + name);
      }
    }
    closedir(d);
#endif
  }
  return tree;
}

// The exit code of a run that cannot set itself up (-1 from main).
#ifdef _WIN32
const int kSetUpFailed = -1;
#else
const int kSetUpFailed = 255;
#endif

// What a run left in the game folder `folder`: its logs' text, and the
// paths of the other files (TreeBelow).
struct GameFolderAfter {
  std::string logs;
  std::vector<std::string> names;
};

GameFolderAfter ReadGameFolder(const std::string& folder) {
  GameFolderAfter after;
  for (const auto& file : TreeBelow(folder)) {
    if (file.first.compare(0, 5, "logs/") == 0) {
      after.logs += file.second;
    } else {
      after.names.push_back(file.first);
    }
  }
  return after;
}

// Writes `contents` to a new file at `path`, as RunProgramIn takes paths.
void WriteAsItIs(const std::string& path, const std::string& contents) {
#ifdef _WIN32
  std::ofstream(WideOf(path).c_str(), std::ios::binary | std::ios::trunc) << contents;
#else
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
#endif
}

// Copies the file `from` to `to`, program bits and all, the paths as
// RunProgramIn takes them.
bool CopyAsItIs(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return CopyFileW(WideOf(from).c_str(), WideOf(to).c_str(), FALSE) != 0;
#else
  std::ofstream(to, std::ios::binary | std::ios::trunc) << ScratchDir::ReadFile(from);
  return ScratchDir::ReadFile(to) == ScratchDir::ReadFile(from) &&
         testing_support::SetFileModeBits(to, 0755);
#endif
}

// The processes that run the program file `path` (the copy the program
// restarted from, say).
std::vector<unsigned long> ProcessesRunning(const std::string& path) {
  std::vector<unsigned long> ids;
#ifdef _WIN32
  // Matched by file name; the test folder is the only place it runs from.
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  const std::wstring wide(name.begin(), name.end());
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, wide.c_str()) == 0) ids.push_back(entry.th32ProcessID);
  CloseHandle(snapshot);
#else
  // A process that has ended (a zombie too) has no executable link.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return ids;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == path)
      ids.push_back(std::strtoul(e->d_name, nullptr, 10));
  }
  closedir(proc);
#endif
  return ids;
}

// Waits until the copy that the program restarted from has ended its run.
std::string WaitForTheCopy(const ScratchDir& dir) {
  std::string logs;
  EXPECT_TRUE(WaitUntil(
      [&] {
        logs = ReadLogs(dir);
        return Count(logs, "Trelvan::PatchController::shutdown: Cleaning up.") >= 1 &&
               logs.find("Failed to patch patcher product.") != std::string::npos;
      },
      60000))
      << logs;
  // Give it time to leave the folder before the folder is removed.
  WaitUntil([] { return false; }, 1000);
  return logs;
}

TEST(ProgramTest, WithTheUserInterfaceLibrary) {
  ScratchDir dir;
  ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath(kBuiltProgram).c_str()),
                               WideString(dir.Path(kProgram).c_str())));
  ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath(kBuiltUiLibrary).c_str()),
                               WideString(dir.Path(kUiLibrary).c_str())));
  dir.WriteFile("patch_user.xml", "<UserConfig><Log path=\"logs\" level=\"8\"/></UserConfig>");
  const std::string script = dir.WriteFile("ui.script", "trace " + dir.Path("ui.trace") + "\n");
  SetUiScript(script.c_str());
  const int code = RunProgram(dir);
  SetUiScript(nullptr);
  EXPECT_EQ(code, 0);
  const std::string logs = WaitForTheCopy(dir);
  const std::string trace = ScratchDir::ReadFile(dir.Path("ui.trace"));
  // No string table in the folder: each run says so in a box and goes on.
  EXPECT_EQ(Count(trace, "String table initialization failed."), 2) << trace;
  EXPECT_NE(trace.find("MainWindow.setMode 0"), std::string::npos) << trace;
  EXPECT_EQ(Count(logs, "No usable UI present!"), 0) << logs;
  EXPECT_NE(logs.find("Failed to patch patcher product."), std::string::npos) << logs;
  // Both runs, the program's and its copy's, know their version.
  EXPECT_EQ(Count(logs, std::string("Trelvaner v") + kShownVersion + " initialized."), 2) << logs;
  EXPECT_NE(trace.find(std::string("MainWindow.setText 5 \"") + kShownVersion + "\""),
            std::string::npos)
      << trace;
#ifndef _WIN32
  EXPECT_EQ(Count(logs, "Trelvaner::setClientVersion: Failed to retrieve file version info size."),
            2)
      << logs;
#endif
}

#ifdef _WIN32
// Rewrites the program file at `path`: every resource is removed and, when
// `edit` is given, the version resource is put back after `edit` changed
// the words of its fixed file information (signature first).
bool RewriteVersion(const std::string& path, void (*edit)(uint32_t* fixed)) {
  std::wstring wide(path.begin(), path.end());
  std::vector<uint8_t> block(GetFileVersionInfoSizeW(wide.c_str(), nullptr));
  if (block.size() < 2 || !GetFileVersionInfoW(wide.c_str(), 0, block.size(), block.data()))
    return false;
  // The resource itself is the first wLength bytes; the rest is room the
  // system keeps for itself.
  block.resize(std::min<size_t>(block.size(), block[0] | block[1] << 8));
  const uint32_t signature = 0xFEEF04BDu;
  size_t at = 0;
  while (at + 13 * 4 <= block.size() && std::memcmp(&block[at], &signature, 4) != 0) at += 4;
  if (at + 13 * 4 > block.size()) return false;
  uint32_t fixed[13];
  std::memcpy(fixed, &block[at], sizeof fixed);
  if (edit != nullptr) edit(fixed);
  std::memcpy(&block[at], fixed, sizeof fixed);

  HANDLE update = BeginUpdateResourceW(wide.c_str(), TRUE);
  if (update == nullptr) return false;
  bool ok =
      edit == nullptr || UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO),
                                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), block.data(),
                                         static_cast<DWORD>(block.size()));
  return EndUpdateResourceW(update, ok ? FALSE : TRUE) && ok;
}

// Each step of reading the version, through copies of the program that a
// publisher or a damaged download could produce.
TEST(ProgramTest, VersionResourceOfTheProgramCopy) {
  struct Case {
    const char* what;
    void (*edit)(uint32_t* fixed);
    const char* failure;
    const char* version;
  };
  const Case cases[] = {
      {"no resource", nullptr, "Failed to retrieve file version info size.", ""},
      {"fixed information without its signature", [](uint32_t* fixed) { fixed[0] = 0; },
       "Failed to query version info data.", ""},
      {"every part its own",
       [](uint32_t* fixed) {
         fixed[2] = 3u << 16 | 14u;
         fixed[3] = 159u << 16 | 2653u;
       },
       nullptr, "3.14.159.2653"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string program = dir.Path(kProgram);
    ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath(kBuiltProgram).c_str()),
                                 WideString(program.c_str())));
    ASSERT_TRUE(RewriteVersion(program, c.edit));
    dir.WriteFile("patch_user.xml", "<UserConfig><Log path=\"logs\" level=\"8\"/></UserConfig>");

    EXPECT_EQ(RunProgram(dir), 0);
    const std::string logs = WaitForTheCopy(dir);
    EXPECT_EQ(Count(logs, "Trelvaner::setClientVersion: Failed"), c.failure != nullptr ? 2 : 0)
        << logs;
    if (c.failure != nullptr) {
      EXPECT_EQ(Count(logs, std::string("Trelvaner::setClientVersion: ") + c.failure), 2) << logs;
    }
    EXPECT_EQ(Count(logs, std::string("Trelvaner v") + c.version + " initialized."), 2) << logs;
  }
}
#endif

TEST(ProgramTest, HeadlessRunRestartsFromItsCopyAndEnds) {
  ScratchDir dir;
  const std::string program = dir.Path(kProgram);
  ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath(kBuiltProgram).c_str()),
                               WideString(program.c_str())));
  dir.WriteFile("patch_user.xml", "<UserConfig><Log path=\"logs\" level=\"8\"/></UserConfig>");

  EXPECT_EQ(RunProgram(dir), 0);
  EXPECT_TRUE(testing_support::PathExists(dir.Path(kCopy)));
  const std::string logs = WaitForTheCopy(dir);
  EXPECT_EQ(Count(logs, "No usable UI present! Initializing 'headless' patch."), 2) << logs;
  EXPECT_NE(logs.find("Restart: Restarting image"), std::string::npos) << logs;
#ifdef _WIN32
  // The program names itself as GetModuleFileNameW does, with a drive letter.
  EXPECT_NE(logs.find(std::string(kCopy) + "]"), std::string::npos) << logs;
#else
  EXPECT_NE(logs.find("Currently running as [" + dir.Path(kCopy) + "]"), std::string::npos) << logs;
#endif
}

// The player quits while the patch server has taken the request and never
// answers: every process of the program has ended within 10 s of the quit,
// so nothing is left holding the game's files.
TEST(ProgramTest, QuitWhileTheServerNeverAnswersEndsTheProgram) {
#ifdef _WIN32
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP never times out a wait for response headers and does not "
                    "end it when the request handle is closed, so the download cannot be stopped";
#endif
  testing_support::ScriptedHttpServer server;
  ASSERT_TRUE(server.ok());
  testing_support::HttpReply silent = testing_support::HttpReply::Ok("late");
  silent.delayMs = 60000;
  server.OnPrefix("/", [silent](const testing_support::HttpRecord&) { return silent; });

  ScratchDir dir;
  ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath(kBuiltProgram).c_str()),
                               WideString(dir.Path(kProgram).c_str())));
  ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath(kBuiltUiLibrary).c_str()),
                               WideString(dir.Path(kUiLibrary).c_str())));
  dir.WriteFile("patch_user.xml", "<UserConfig><Log path=\"logs\" level=\"8\"/></UserConfig>");
  {
    testing_support::ScopedCurrentDir inFolder(dir.path());
    testing_support::ProductDesc patcher;
    patcher.name = "patcher";
    patcher.productFile = "patcher.prod";
    patcher.descriptionRepos = {server.Url("/repo/")};
    PatchClient::PatchConfig config;
    config.GetPatcherProduct() = testing_support::MakeProductSpec(patcher);
    ASSERT_TRUE(config.Save("patch.cfg"));
  }
  const std::string quit = dir.Path("quit.now");
  const std::string script =
      dir.WriteFile("ui.script", "trace " + dir.Path("ui.trace") +
                                     "\nat 1 Creator.initialize quitwhen " + quit + "\n");
  SetUiScript(script.c_str());
  // The first run restarts from its copy, which asks the server.
  const int code = RunProgram(dir);
  SetUiScript(nullptr);
  EXPECT_EQ(code, 0);
  const std::string copy = dir.Path(kCopy);
  ASSERT_TRUE(server.WaitForRequests(1, 60000)) << ReadLogs(dir);
  ASSERT_EQ(ProcessesRunning(copy).size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  dir.WriteFile("quit.now", "");
  const bool ended = WaitUntil([&] { return ProcessesRunning(copy).empty(); }, 10000);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  EXPECT_TRUE(ended) << ReadLogs(dir);
  RecordProperty("quit_ms", int(tookMs));
  std::printf("quit took %lld ms\n", static_cast<long long>(tookMs));
  const std::string trace = ScratchDir::ReadFile(dir.Path("ui.trace"));
  EXPECT_NE(trace.find("> quit\n"), std::string::npos) << trace;
#ifndef _WIN32
  // Leave nothing running behind a failure.
  for (unsigned long id : ProcessesRunning(copy)) kill(pid_t(id), SIGKILL);
#endif
  EXPECT_NE(ReadLogs(dir).find("Trelvan::PatchController::shutdown: Cleaning up."),
            std::string::npos);
}

// The game folder's path as text the program cannot read as it stands:
// read leniently, it names another folder ("g\xC0\xAEx" is "g.x"; a
// dropped byte-order mark; a Linux "\" taken for a separator; overlong
// dots make the parent), or none. The program works in no other folder:
// it stops before it writes anything, saying why in its log, with the path
// shown byte for byte, and a copy of the game standing in the folder the
// path would read as is left as it was (program, settings, and an ended
// writer's marker and leftovers, which a sweep there would remove).
TEST(ProgramTest, AGameFolderWhosePathIsNotTextIsNeitherWorkedInNorTakenForAnother) {
  struct Case {
    const char* what;
    std::string folder;  // the game folder, below the scratch folder
    std::string readAs;  // what a lenient reading makes of it; "-" for none
    std::string shown;   // its last part as the log shows it
    const char* cause;
  };
  const char kNotText[] = "] cannot be read as text; the patcher does not run there.";
  std::vector<Case> cases = {
      {"a byte-order mark", "g\xEF\xBB\xBFx", "gx", "g\\xEF\\xBB\\xBFx", kNotText},
  };
#ifdef _WIN32
  // Only a lone surrogate is no text in a Windows path, and Wine makes no
  // such name (CreateDirectoryW refuses it; Unix bytes that are no UTF-8
  // show there as U+FFFD, which is text); its current folder holds at most
  // MAX_PATH units.
#else
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += (i > 0 ? "/" : "") + std::string(210, 'd');
  cases.push_back({"an overlong dot", "g\xC0\xAEx", "g.x", "g\\xC0\\xAEx", kNotText});
  cases.push_back({"overlong dots", "p/\xC0\xAE\xC0\xAE", "", "\\xC0\\xAE\\xC0\\xAE", kNotText});
  cases.push_back({"Latin-1", "caf\xE9", "-", "caf\\xE9", kNotText});
  cases.push_back({"a backslash", "a\\b", "a/b", "a\\x5Cb", kNotText});
  cases.push_back({"a path too long", deep, "-", std::string(210, 'd'),
                   "] is longer than 1023 characters; the patcher does not run there."});
#endif
  const std::string built = testing_support::ToolPath(kBuiltProgram);
  const std::string settings = "<UserConfig><Log path=\"logs\" level=\"8\"/></UserConfig>";
  const std::string ended = std::to_string(0x7FFFFFF0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // Each folder of `path` below the scratch folder.
    auto makeFolders = [&](const std::string& path) {
      for (size_t at = 0; at != std::string::npos && !path.empty();) {
        const size_t slash = path.find('/', at);
        const std::string part = dir.Path(path.substr(0, slash));
        if (!testing_support::IsFolder(part)) {
          EXPECT_TRUE(testing_support::MakeFolder(part)) << part;
        }
        at = slash == std::string::npos ? slash : slash + 1;
      }
    };
    makeFolders(c.folder);
    const std::string game = dir.Path(c.folder);
    ASSERT_TRUE(CopyAsItIs(built, game + "/" + kProgram));
    WriteAsItIs(game + "/patch_user.xml", settings);
    // The copy of the game in the folder the path would read as.
    const std::string other = c.readAs.empty() ? dir.path() : dir.Path(c.readAs);
    if (c.readAs != "-") {
      makeFolders(c.readAs);
      ASSERT_TRUE(CopyAsItIs(built, other + "/" + kProgram));
      WriteAsItIs(other + "/patch_user.xml", settings);
      ASSERT_TRUE(testing_support::MakeFolder(other + "/.trelvan.writers"));
      ASSERT_TRUE(testing_support::MakeFolder(other + "/data"));
      WriteAsItIs(other + "/.trelvan.writers/" + ended + ".0", "");
      WriteAsItIs(other + "/.trelvan." + ended + ".0.tmp", "left");
      WriteAsItIs(other + "/data/.trelvan." + ended + ".1.tmp", "left");
    }
    // What stands outside the game folder.
    auto outside = [&] {
      std::map<std::string, std::string> tree = TreeBelow(dir.path());
      for (auto it = tree.begin(); it != tree.end();) {
        it = it->first.compare(0, c.folder.size() + 1, c.folder + "/") == 0 ? tree.erase(it)
                                                                            : std::next(it);
      }
      return tree;
    };
    const std::map<std::string, std::string> before = outside();

    EXPECT_EQ(RunProgramIn(game), kSetUpFailed);
    const GameFolderAfter after = ReadGameFolder(game);
    const std::string& logs = after.logs;
    EXPECT_EQ(after.names, (std::vector<std::string>{kProgram, "patch_user.xml"}))
        << "written in the game folder";
    EXPECT_NE(logs.find("The game folder's path ["), std::string::npos) << logs;
    const size_t shown = logs.find(c.shown + c.cause);
    ASSERT_NE(shown, std::string::npos) << logs;
    EXPECT_TRUE(logs[shown - 1] == '/' || logs[shown - 1] == '\\') << logs;
    EXPECT_EQ(outside(), before) << "changed outside the game folder";
  }
}

// The program's own file in a folder whose path is no text, run in a game
// folder that is fine: it does not take another program's file for its
// own (to copy it, to restart from it, to choose its settings by its
// name); it stops, saying so, before it writes anything.
TEST(ProgramTest, AProgramWhosePathIsNotTextDoesNotRun) {
  struct Case {
    const char* what;
    std::string folder;  // of the program
    std::string readAs;  // what a lenient reading makes of it
    std::string shown;
  };
  std::vector<Case> cases = {
      {"a byte-order mark", "bin\xEF\xBB\xBFx", "binx", "bin\\xEF\\xBB\\xBFx"}};
#ifndef _WIN32
  cases.push_back({"an overlong dot", "bin\xC0\xAEx", "bin.x", "bin\\xC0\\xAEx"});
#endif
  const std::string built = testing_support::ToolPath(kBuiltProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const std::string& folder : {std::string("game"), c.folder, c.readAs}) {
      ASSERT_TRUE(testing_support::MakeFolder(dir.Path(folder)));
    }
    ASSERT_TRUE(CopyAsItIs(built, dir.Path(c.folder + "/" + kProgram)));
    ASSERT_TRUE(CopyAsItIs(built, dir.Path(c.readAs + "/" + kProgram)));
    WriteAsItIs(dir.Path("game/patch_user.xml"),
                "<UserConfig><Log path=\"logs\" level=\"8\"/></UserConfig>");
    const std::map<std::string, std::string> other = TreeBelow(dir.Path(c.readAs));

    EXPECT_EQ(RunProgramIn(dir.Path("game"), dir.Path(c.folder + "/" + kProgram)), kSetUpFailed);
    const GameFolderAfter after = ReadGameFolder(dir.Path("game"));
    const std::string& logs = after.logs;
    EXPECT_EQ(after.names, std::vector<std::string>{"patch_user.xml"})
        << "written in the game folder";
    const std::string line = c.shown + "\\" + kProgram +
                             "] cannot be read as text; the patcher does not run from there.";
    const std::string slashed =
        c.shown + "/" + kProgram + "] cannot be read as text; the patcher does not run from there.";
    EXPECT_TRUE(logs.find(line) != std::string::npos || logs.find(slashed) != std::string::npos)
        << logs;
    EXPECT_NE(logs.find("The patcher's own path ["), std::string::npos) << logs;
    EXPECT_EQ(TreeBelow(dir.Path(c.readAs)), other) << "the other program's folder changed";
    EXPECT_EQ(TreeBelow(dir.Path(c.folder)).size(), 1u) << "written beside the program";
  }
}

}  // namespace
