/*
 * Reads the current folder before changing it, so the destructor can go back there; when that read
 * fails, previous_ stays empty and the destructor changes nothing.
 */
#include "tests/support/scoped_current_dir.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

namespace testing_support {

ScopedCurrentDir::ScopedCurrentDir(const std::string& path) {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof(buffer)) != nullptr) previous_ = buffer;
  EXPECT_FALSE(previous_.empty()) << "cannot read the current folder";
  EXPECT_EQ(chdir(path.c_str()), 0) << "cannot change to " << path;
}

ScopedCurrentDir::~ScopedCurrentDir() {
  if (!previous_.empty()) {
    EXPECT_EQ(chdir(previous_.c_str()), 0);
  }
}

}  // namespace testing_support
