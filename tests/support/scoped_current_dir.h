// Makes a folder the process's current folder for one scope and goes back
// to the previous one afterwards, for code that names files relative to the
// current folder. The current folder is process-wide: tests that use this
// must not run other threads that depend on it.
#ifndef TRELVAN_TESTS_SUPPORT_SCOPED_CURRENT_DIR_H_
#define TRELVAN_TESTS_SUPPORT_SCOPED_CURRENT_DIR_H_

#include <string>

namespace testing_support {

class ScopedCurrentDir {
 public:
  // Changes to `path`; fails the test when it cannot.
  explicit ScopedCurrentDir(const std::string& path);
  ~ScopedCurrentDir();

  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::string previous_;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_SCOPED_CURRENT_DIR_H_
