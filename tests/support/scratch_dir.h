// A fresh, empty folder for one test, removed with everything in it when the
// object goes away. Used by one thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_SCRATCH_DIR_H_
#define TRELVAN_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <string>

namespace testing_support {

class ScratchDir {
 public:
  // Creates the folder under $TMPDIR (else /tmp); fails the test when it
  // cannot.
  ScratchDir();
  ~ScratchDir();

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder's absolute path, without a trailing separator.
  const std::string& path() const { return path_; }

  // `name` inside the folder, joined with "/".
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // Creates (or replaces) the file `name` holding `contents`; returns its path.
  std::string WriteFile(const std::string& name, const std::string& contents) const;

  // The whole contents of the file at `path`; empty when it cannot be read.
  static std::string ReadFile(const std::string& path);

 private:
  std::string path_;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_SCRATCH_DIR_H_
