// Where the test tools (helper programs, stand-in libraries) built under
// tests/ lie: beside the test programs. Safe to call from any thread.
#ifndef TRELVAN_TESTS_SUPPORT_TOOL_PATH_H_
#define TRELVAN_TESTS_SUPPORT_TOOL_PATH_H_

#include <string>

namespace testing_support {

// `name` (a path relative to the folder of the test programs) as an absolute
// UTF-8 path; empty when the running program's path cannot be read.
std::string ToolPath(const std::string& name);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_TOOL_PATH_H_
