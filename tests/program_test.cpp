// The built program itself, run in a game folder of its own, headless and
// with the stand-in user-interface library: it copies itself to ".bin",
// restarts from the copy, which then fails to reach a patch server and ends
// in order.
#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include "foundation/file_system.h"
#include "foundation/wide_string.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_path.h"
#include "tests/support/wait_until.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using testing_support::ScratchDir;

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

std::string ReadLogs(const ScratchDir& dir) {
  FileInfo entries[16];
  int32_t count = 16;
  std::string all;
  if (!ListDirectory(WideString(dir.Path("logs").c_str()), entries, &count)) return all;
  for (int32_t i = 0; i < count; ++i) {
    if (entries[i].kind != FileInfo::kFile) continue;
    all += ScratchDir::ReadFile(dir.Path("logs/" + FormatNarrow("%ls", entries[i].name)));
  }
  return all;
}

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
  if (!CreateProcessW(wide.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &si, &pi))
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
}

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

}  // namespace
