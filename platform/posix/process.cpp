#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/posix/native_path.h"
#include "platform/replacement_writer.h"

extern char** environ;

namespace platform {

namespace {

// Windows runs any program file it can read; here a file needs execute
// bits, which files the patch client wrote (a downloaded launch program)
// do not get. Whoever may read the program may run it.
void AllowExecution(const std::string& native) {
  struct stat st;
  if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = mode | ((mode & 0444) >> 2);
  if (wanted != mode) chmod(native.c_str(), wanted);
}

class PosixProcessControl : public ProcessControl {
 public:
  bool StartProcess(const std::string& path, const std::vector<std::string>& arguments) override {
    std::string native = posix::NativePath(path.c_str());
    if (native.empty() || arguments.empty()) return false;
    AllowExecution(native);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The new program starts with default signal handling and an empty
    // signal mask, whatever this process has set up for itself.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    // posix_spawn, not posix_spawnp: the path is taken as it is, never
    // searched for.
    int rc = posix_spawn(&pid, native.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
  }

  void ExitProcess(int code) override {
    fflush(nullptr);
    // _exit skips atexit, which retires the writer marker otherwise.
    RetireReplacementWriter();
    // Other threads may still run: static destructors must not run under
    // them, so the process ends at once.
    _exit(code);
  }

  bool OpenUrl(const std::string& url) override {
    // Started directly: never looked up on a search path, never through a
    // shell.
    return StartProcess("/usr/bin/xdg-open", {"xdg-open", url});
  }
};

PosixProcessControl g_real;
ProcessControl* g_current = &g_real;

}  // namespace

bool GetModuleFileName(std::string* path) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      path->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    if (buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool ProcessRuns(uint32_t id) {
  // 0 and values past pid_t's range would name process groups, not a
  // process; no process has them.
  if (id == 0 || id > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 only asks: EPERM means the process exists and is someone else's.
  return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

std::vector<std::string> GetCommandLineArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return arguments;
}

ProcessControl* GetProcessControl() { return g_current; }

ProcessControl* SetProcessControl(ProcessControl* control) {
  ProcessControl* old = g_current;
  g_current = control ? control : &g_real;
  return old;
}

}  // namespace platform
