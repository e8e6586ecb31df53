// Another program holding a file open: the hold_file tool beside the test
// programs, started as a process of its own, opens the file through the
// platform layer and keeps it open until released. Used by one test thread.
#ifndef TRELVAN_TESTS_SUPPORT_FILE_HOLDER_H_
#define TRELVAN_TESTS_SUPPORT_FILE_HOLDER_H_

#include <string>

namespace testing_support {

class FileHolder {
 public:
  // Starts the tool on `path`, for writing or for reading, and waits (at
  // most 20 s) until it holds the file. `folder` takes the tool's two
  // signal files, "ready" and "stop"; it must hold no others of those
  // names.
  FileHolder(const std::string& folder, const std::string& path, bool write);
  // Releases the file.
  ~FileHolder();

  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Whether the tool holds the file now.
  bool held() const { return held_; }

  // Lets the tool close the file and waits (at most 20 s) until it has;
  // "stop" stays in the folder. True when it did, or held nothing.
  bool Release();

 private:
  std::string ready_;
  std::string stop_;
  bool held_ = false;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_FILE_HOLDER_H_
