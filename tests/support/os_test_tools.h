// Direct OS probes and set-ups for tests that must look past the platform
// layer (mode bits, raw times, descriptors, resource limits), so that test
// files beside their subjects include no OS header. Used by one thread at a
// time; the process-wide ones (limits, stdout, current folder) belong in a
// child process of the test.
#ifndef TRELVAN_TESTS_SUPPORT_OS_TEST_TOOLS_H_
#define TRELVAN_TESTS_SUPPORT_OS_TEST_TOOLS_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace testing_support {

// The permission bits (07777) of `path`; 0 when it cannot be examined.
unsigned FileModeBits(const std::string& path);

// Sets the permission bits of `path`; false when the system refuses.
bool SetFileModeBits(const std::string& path, unsigned mode);

// Modification and access times of `path` in whole seconds; -1 when it cannot
// be examined.
int64_t FileModificationSeconds(const std::string& path);
int64_t FileAccessSeconds(const std::string& path);

// Sets both times of `path` to the nanosecond; false when the system refuses.
bool SetFileTimes(const std::string& path, int64_t accessSeconds, int32_t accessNanoseconds,
                  int64_t modificationSeconds, int32_t modificationNanoseconds);

// Whether anything exists at `path` / a folder exists at `path`.
bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);

// Creates one folder (mode 0755) / a named pipe (mode 0644); false when the
// system refuses.
bool MakeFolder(const std::string& path);
bool MakeNamedPipe(const std::string& path);

// Makes `link` a link to the folder `target` (a symbolic link; on Windows
// one that needs a privilege); false when the system refuses or makes none.
bool MakeFolderLink(const std::string& target, const std::string& link);

// Removes the file entry at `path` (not a folder); false when the system
// refuses.
bool UnlinkFile(const std::string& path);

// Changes the process's current folder; false when the system refuses.
bool ChangeCurrentDir(const std::string& path);

// Sets the environment variable `name` of this process, which the libraries
// it loads and the programs it starts see; false when the system refuses.
bool SetEnvironment(const std::string& name, const std::string& value);

// Whether this Windows program runs under Wine, which differs from Windows
// in a few places the tests name; false everywhere else.
bool RunningUnderWine();

// Limits every file this process writes to `bytes`, with SIGXFSZ ignored so
// that a write past the limit is cut short or fails instead of killing the
// process. For a child process only.
bool LimitFileSize(int64_t bytes);

// Lowers the soft file-size limit to `bytes` for its lifetime, with SIGXFSZ
// ignored, and puts both back when it ends; for a test that must go on in
// this process after the write it cuts short. ok() is false when the limit
// could not be set.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(int64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  uint64_t previousLimit_ = 0;
  void (*previousHandler_)(int) = nullptr;
};

// Sends this process's standard output to the file at `path` (created or
// truncated). For a child process only.
bool RedirectStdoutToFile(const std::string& path);

// The descriptors above 2 this process holds without close-on-exec: what a
// program it starts would inherit.
std::set<int> InheritableDescriptors();

// Runs `body` (given the child's index) in `count` child processes forked
// from this one, released together once all exist, each ending with
// body's result as its exit code. Waits for all of them; after `timeoutMs`
// the ones left are killed. True when every child ended with 0.
bool RunInChildProcesses(int count, const std::function<int(int)>& body, int timeoutMs = 30000);

// The id of a process this one started and that has ended and been
// collected: free again, though the system may hand it out once more. 0
// when no process could be started.
uint32_t EndedProcessId();

// A process that does nothing under the id `id`, which no process may have
// (for a test of what happens when the system hands an ended process's id
// out again); it is killed and collected when the object goes. ok() is
// false when the system refuses: Linux needs clone3 with set_tid and the
// capability to choose ids; Windows never lets a caller choose one.
class ProcessWithId {
 public:
  explicit ProcessWithId(uint32_t id);
  ~ProcessWithId();
  ProcessWithId(const ProcessWithId&) = delete;
  ProcessWithId& operator=(const ProcessWithId&) = delete;
  bool ok() const { return id_ != 0; }

 private:
  uint32_t id_ = 0;
};

// A program started in a folder, together with every process it starts in
// turn (its restarts, the game): on Linux this process becomes their
// subreaper, on Windows they share a job. Whatever is left is killed when
// the object goes. For a test whose process starts no other children.
class ProcessTree {
 public:
  ProcessTree();
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Starts `program` with `folder` as its current folder, and with
  // `argument` (one word: no blanks, no quotes) as its only argument unless
  // that is empty; false when it cannot be started (or a program was
  // started before).
  bool Start(const std::string& program, const std::string& folder,
             const std::string& argument = std::string());
  // Waits up to `timeoutMs` for the program and every process it started
  // to end; true when none is left.
  bool WaitForAll(int timeoutMs);
  // Kills every process left and waits for them.
  void KillAll();

 private:
  bool started_ = false;
  // Linux: the process group; Windows: the job handle.
  intptr_t handle_ = 0;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_OS_TEST_TOOLS_H_
