// The built program itself, run headless in a game folder of its own: it
// copies itself to ".bin", restarts from the copy, which then fails to
// reach a patch server and ends in order.
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "foundation/file_system.h"
#include "foundation/wide_string.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_path.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using testing_support::ScratchDir;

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

TEST(ProgramTest, HeadlessRunRestartsFromItsCopyAndEnds) {
  ScratchDir dir;
  const std::string program = dir.Path("Trelvan");
  ASSERT_TRUE(CopyFileKeepTime(WideString(testing_support::ToolPath("../app/Trelvan").c_str()),
                               WideString(program.c_str())));
  dir.WriteFile("patch_user.xml", "<UserConfig><Log path=\"logs\" level=\"8\"/></UserConfig>");

  pid_t child = 0;
  {
    testing_support::ScopedCurrentDir here(dir.path());
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(testing_support::PathExists(dir.Path("Trelvan.bin")));

  // The copy runs on by itself; its end is the second clean-up line.
  std::string logs;
  EXPECT_TRUE(WaitUntil(
      [&] {
        logs = ReadLogs(dir);
        return Count(logs, "Trelvan::PatchController::shutdown: Cleaning up.") >= 1 &&
               logs.find("Failed to patch patcher product.") != std::string::npos;
      },
      60000))
      << logs;
  EXPECT_EQ(Count(logs, "No usable UI present! Initializing 'headless' patch."), 2) << logs;
  EXPECT_NE(logs.find("Restart: Restarting image"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Currently running as [" + dir.Path("Trelvan.bin") + "]"), std::string::npos) << logs;
  // Give the copy time to leave the folder before it is removed.
  WaitUntil([] { return false; }, 1000);
}

}  // namespace
