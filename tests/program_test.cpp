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

// Starts the program in `dir` and waits for it; the exit code, -1 when it
// did not exit normally.
int RunProgram(const ScratchDir& dir) {
  const std::string program = dir.Path(kProgram);
#ifdef _WIN32
  std::wstring wide(program.begin(), program.end());
  std::wstring line = L"\"" + wide + L"\"";
  std::wstring folder(dir.path().begin(), dir.path().end());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(wide.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &si, &pi))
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
    testing_support::ScopedCurrentDir here(dir.path());
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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

}  // namespace
