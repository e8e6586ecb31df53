/*
 * Wraps Linux system calls for tests that need file metadata, resource limits, descriptors or real
 * processes. The file helpers turn a call's result into a bool or a fallback value and drop errno.
 * The process helpers pair each fork or spawn with a waitpid, so that ended children do not linger
 * as zombies. ProcessTree ties its calls together through the process group made in Start, which
 * KillAll later signals. Several functions change state of the whole process, such as its limits,
 * signal handling, environment and current folder.
 */
#include "tests/support/os_test_tools.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

// Returns permission, setuid, setgid and sticky bits without the file type. A failed stat gives 0,
// the same as a file whose mode is 0.
unsigned FileModeBits(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool SetFileModeBits(const std::string& path, unsigned mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

int64_t FileModificationSeconds(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

int64_t FileAccessSeconds(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_atim.tv_sec) : -1;
}

bool SetFileTimes(const std::string& path, int64_t accessSeconds, int32_t accessNanoseconds,
                  int64_t modificationSeconds, int32_t modificationNanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(accessSeconds);
  times[0].tv_nsec = accessNanoseconds;
  times[1].tv_sec = static_cast<time_t>(modificationSeconds);
  times[1].tv_nsec = modificationNanoseconds;
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

bool MakeNamedPipe(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

bool MakeFolderLink(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

bool UnlinkFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool ChangeCurrentDir(const std::string& path) { return chdir(path.c_str()) == 0; }

bool SetEnvironment(const std::string& name, const std::string& value) {
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool RunningUnderWine() { return false; }

bool LimitFileSize(int64_t bytes) {
  // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of ending the process.
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
  struct rlimit limit;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  // Lowering the hard limit as well means an unprivileged process cannot raise it again;
  // ScopedFileSizeLimit is the variant that can be undone.
  limit.rlim_max = static_cast<rlim_t>(bytes);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(int64_t bytes) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  previousLimit_ = limit.rlim_cur;
  previousHandler_ = signal(SIGXFSZ, SIG_IGN);
  // Changes the soft limit and leaves the hard one as read, which lets the destructor raise the
  // soft limit again.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  // The limit is read afresh so that the current hard value is passed back unchanged.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = static_cast<rlim_t>(previousLimit_);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (previousHandler_ != SIG_ERR) signal(SIGXFSZ, previousHandler_);
}

bool RedirectStdoutToFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = dup2(fd, 1) == 1;
  close(fd);
  return ok;
}

std::set<int> InheritableDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (struct dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    // Skips "." and "..", the standard streams, and the descriptor that this listing itself has
    // open.
    if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(dir)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// The child exits at once and is reaped here, so its id names no process until the kernel hands it
// out again. 0 means that fork failed.
uint32_t EndedProcessId() {
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) _exit(0);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return static_cast<uint32_t>(child);
}

// Asks the kernel for a child with exactly this id. The call fails when the id is in use or the
// process lacks the privilege for choosing ids, and id_ is then left as it was.
ProcessWithId::ProcessWithId(uint32_t id) {
  // glibc 2.36 has no wrapper for clone3; the structure's first fields are
  // the kernel's ABI (flags, pidfd, child_tid, parent_tid, exit_signal,
  // stack, stack_size, tls, set_tid, set_tid_size).
  struct {
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize;
  } args = {};
  pid_t wanted = static_cast<pid_t>(id);
  // With SIGCHLD as exit signal the child can be collected by the plain waitpid in the destructor.
  args.exitSignal = SIGCHLD;
  args.setTid = reinterpret_cast<uintptr_t>(&wanted);
  args.setTidSize = 1;
  const long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    // Only what is safe after a fork of a threaded process.
    for (;;) pause();
  }
  if (child > 0) id_ = static_cast<uint32_t>(child);
}

// Killing alone would leave a zombie holding the id; the wait releases it.
ProcessWithId::~ProcessWithId() {
  if (id_ == 0) return;
  kill(static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  while (waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs body(i) in one forked child per index and returns true if each child was started and exited
// with code 0 in time. A child ended by a signal counts as a failure.
bool RunInChildProcesses(int count, const std::function<int(int)>& body, int timeoutMs) {
  // The children wait on this pipe until the parent closes its end, so
  // they start their work at the same moment.
  int gate[2];
  if (pipe(gate) != 0) return false;
  std::set<pid_t> running;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child has to close its own copy of the write end, or its read would never see the end
      // of the pipe.
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      close(gate[0]);
      // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
      _exit(body(i));
    }
    if (pid < 0) {
      ok = false;
      break;
    }
    running.insert(pid);
  }
  close(gate[0]);
  // Opens the gate. This also happens after a failed fork, so the children already started can run
  // and be collected.
  close(gate[1]);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!running.empty()) {
    int status = 0;
    bool reaped = false;
    for (auto it = running.begin(); it != running.end();) {
      if (waitpid(*it, &status, WNOHANG) == *it) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
        it = running.erase(it);
        reaped = true;
      } else {
        ++it;
      }
    }
    // Something ended in this pass, so look again without sleeping or checking the time.
    if (reaped) continue;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 - 800
    // = 1200 ms.
    const int64_t elapsed =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed > timeoutMs) {
      // Children still running at the timeout are killed and reaped before returning.
      for (pid_t pid : running) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      return false;
    }
    usleep(2000);
  }
  return ok;
}

ProcessTree::ProcessTree() {}

ProcessTree::~ProcessTree() { KillAll(); }

bool ProcessTree::Start(const std::string& program, const std::string& folder,
                        const std::string& argument) {
  if (started_) return false;
  // Each restart replaces a process by one that is no child of ours; as
  // their subreaper this process still collects them all.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder change happens in the child; this process keeps its own current folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a new group whose id is its own pid, the id that KillAll
  // negates.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // An empty argument puts the terminating null one place earlier, so the program receives no
  // argument at all.
  char* argv[] = {const_cast<char*>(program.c_str()),
                  argument.empty() ? nullptr : const_cast<char*>(argument.c_str()), nullptr};
  pid_t child = -1;
  const int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  started_ = true;
  handle_ = child;
  return true;
}

bool ProcessTree::WaitForAll(int timeoutMs) {
  if (!started_) return true;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    // Waits for any child, since adopted restarts have ids unknown here. Children that this
    // process started by other means are collected too.
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) continue;
    // ECHILD means that no child is left, running or ended, which is the condition for success.
    if (done < 0 && errno == ECHILD) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed > timeoutMs) return false;
    usleep(5000);
  }
}

void ProcessTree::KillAll() {
  if (!started_) return;
  // The restarts stay in the program's process group.
  kill(-static_cast<pid_t>(handle_), SIGKILL);
  WaitForAll(10000);
}

}  // namespace testing_support
