/*
 * Finds a test tool by replacing the file name in the running program's own path: "/b/run" and
 * "tool" give "/b/tool".
 */
#include "tests/support/tool_path.h"

#include "platform/process.h"

namespace testing_support {

std::string ToolPath(const std::string& name) {
  std::string self;
  if (!platform::GetModuleFileName(&self)) return std::string();
  size_t slash = self.find_last_of("/\\");
  if (slash == std::string::npos) return name;
  return self.substr(0, slash + 1) + name;
}

}  // namespace testing_support
