// The patch client's entry point: keeps the argument list for the run, which
// hands it on at restart and launch, and returns the run's exit code.
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/trelvaner.h"
#include "platform/process.h"
#include "platform/thread.h"

int main(int argc, char** argv) {
  // A setting of the whole process: made once here, before any thread starts.
  platform::PrepareAllocatorForThreads();
  // The system's own list, which on Windows keeps what the narrow argv
  // cannot hold.
  const std::vector<std::string> arguments = platform::GetCommandLineArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& a : arguments) pointers.push_back(a.c_str());
  Trelvan::setProcessArguments(static_cast<int>(pointers.size()), pointers.data());
  return Trelvan::runTrelvan();
}
