/*
 * Runs a helper process that holds a file open, and talks to it through two signal files. The
 * helper shows that it holds the file by the presence of "ready"; creating "stop" asks it to let
 * go, and the disappearance of "ready" confirms that it has.
 */
#include "tests/support/file_holder.h"

#include "platform/file_system.h"
#include "platform/process.h"
#include "tests/support/tool_path.h"
#include "tests/support/wait_until.h"

namespace testing_support {

namespace {

#ifdef _WIN32
const char kTool[] = "hold_file.exe";
#else
const char kTool[] = "hold_file";
#endif

bool Exists(const std::string& path) {
  platform::FileAttributeData data;
  return platform::GetFileAttributesEx(path.c_str(), &data);
}

}  // namespace

FileHolder::FileHolder(const std::string& folder, const std::string& path, bool write)
    : ready_(folder + "/ready"), stop_(folder + "/stop") {
  // A signal file left by an earlier holder would release this one at once.
  platform::DeleteFile(stop_.c_str());
  const bool started = platform::GetProcessControl()->StartProcess(
      ToolPath(kTool), {"hold_file", path, write ? "write" : "read", ready_, stop_});
  // The wait is skipped when the process did not start, so that failure shows at once instead of
  // after 20 s.
  held_ = started && WaitUntil([&] { return Exists(ready_); }, 20000);
}

FileHolder::~FileHolder() { Release(); }

bool FileHolder::Release() {
  if (!held_) return true;
  // Cleared before the wait, so the destructor does nothing after an explicit Release.
  held_ = false;
  platform::ReplaceFileContents(stop_.c_str(), "", 0);
  return WaitUntil([&] { return !Exists(ready_); }, 20000);
}

}  // namespace testing_support
