// The process's own argument list, program path first, as the system gave
// it to the entry function; the controller hands it on at restart and
// launch and reads the command-line token from it.
// Threading: set on the main thread before other threads start; read from
// any thread afterwards.
#ifndef TRELVAN_APP_COMMAND_LINE_H_
#define TRELVAN_APP_COMMAND_LINE_H_

#include <vector>

#include "foundation/wide_string.h"

namespace Trelvan {

// Keeps copies of `argv[0..argc)` (UTF-8) as the process's arguments; a null
// entry becomes an empty argument.
void setProcessArguments(int argc, const char* const* argv);

// The arguments last set; none before.
std::vector<WideString> getProcessArguments();

// The arguments as a vector of text pointers, valid while `arguments` lives
// unchanged; an argument without text is given as "".
std::vector<const char16_t*> argumentPointers(const std::vector<WideString>& arguments);

}  // namespace Trelvan

#endif  // TRELVAN_APP_COMMAND_LINE_H_
