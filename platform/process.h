// The running program and the programs it starts. Starting, ending and
// opening web pages go through a replaceable ProcessControl so that tests
// can record what would have run instead of running it.
// Safe to call from any thread; SetProcessControl only while no other thread
// starts or ends processes.
#ifndef TRELVAN_PLATFORM_PROCESS_H_
#define TRELVAN_PLATFORM_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The full path of the running program's file, in the form
// GetCurrentDirectory gives (file_system.h). False when it cannot be read.
bool GetModuleFileName(std::string* path);

// The system's id of the running process, never 0.
uint32_t CurrentProcessId();

// Whether a process with the id `id` runs: false only when the system says
// that no such process exists or that it has ended. A process the caller may
// not examine (another user's, say) counts as running, and so does an ended
// one that its parent has not collected yet. An id is given again once its
// process has ended, so true may mean an unrelated program.
bool ProcessRuns(uint32_t id);

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // Starts the program at `path` (UTF-8; never searched for, never run
  // through a shell) with `arguments` as its argument list, the first being
  // the program's own name. Each argument reaches the program exactly as
  // given: where programs take one command line, the list is quoted by that
  // system's command-line rules. The new program inherits no handle of this
  // one and is not waited for. False when it cannot be started.
  virtual bool StartProcess(const std::string& path, const std::vector<std::string>& arguments) = 0;

  // Ends the running process with `code`. Does not return.
  virtual void ExitProcess(int code) = 0;

  // Opens the web address `url` (UTF-8) with the user's browser, as the
  // system's shell does, without waiting for it. False when nothing could
  // be started for it.
  virtual bool OpenUrl(const std::string& url) = 0;
};

// The program's own argument list, UTF-8, its name first. Where programs
// are handed one command line (Windows), the list is split from the wide
// command line by that system's rules, which keeps every character the
// narrow `argv` may have lost; elsewhere it is `argv[0..argc)` as the entry
// function got it (a null entry giving an empty argument).
std::vector<std::string> GetCommandLineArguments(int argc, const char* const* argv);

// The process control in use: the real one unless a test replaced it.
ProcessControl* GetProcessControl();

// Makes `control` the one in use (null restores the real one) and returns
// the previous one. The caller keeps ownership of `control`.
ProcessControl* SetProcessControl(ProcessControl* control);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_PROCESS_H_
