// Writes files as the patch client does until it is killed, for the test of
// what a killed run leaves behind. Run without arguments in the folder to
// write in, it begins a replacement of data/sub/pending.bin and leaves it
// unfinished, creates ../writing, then replaces loop.bin over and over, so
// that a kill finds one new file written and another one half written. It
// gives up after a minute.
// With an argument it ends by itself after the first replacements instead:
// "return" from main and "exit" through the process control's end, each
// with every replacement finished; "exit-pending" through the process
// control's end with the replacement of data/sub/pending.bin unfinished.
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  const std::vector<char> bytes(4u << 20, 'x');
  platform::PendingReplacement* pending = platform::BeginFileReplacement(
      "data/sub/pending.bin", bytes.data(), bytes.size() / 4, nullptr, nullptr);
  if (pending == nullptr) return 3;
  if (!platform::ReplaceFileContents("../writing", "", 0)) return 4;
  if (std::strcmp(mode, "exit-pending") == 0) platform::GetProcessControl()->ExitProcess(0);
  if (*mode != '\0') {
    if (!platform::FinishFileReplacement(pending, true)) return 5;
    if (!platform::ReplaceFileContents("loop.bin", bytes.data(), bytes.size())) return 6;
    if (std::strcmp(mode, "exit") == 0) platform::GetProcessControl()->ExitProcess(0);
    return 0;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    platform::ReplaceFileContents("loop.bin", bytes.data(), bytes.size());
  }
  platform::FinishFileReplacement(pending, false);
  return 0;
}
