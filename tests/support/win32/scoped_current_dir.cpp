/*
 * Moves the whole process to another current folder for the lifetime of an object: the constructor
 * saves the old folder before it changes, and the destructor changes back.
 */
#include "tests/support/scoped_current_dir.h"

// Before the Win32 headers, whose macros would rename it.
#include "platform/file_system.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/text.h"

#undef GetCurrentDirectory

namespace testing_support {

namespace {

bool Change(const std::string& path) {
  std::wstring wide;
  return platform::win32::WideFromUtf8(path.c_str(), &wide) && SetCurrentDirectoryW(wide.c_str());
}

}  // namespace

ScopedCurrentDir::ScopedCurrentDir(const std::string& path) {
  platform::GetCurrentDirectory(&previous_);
  EXPECT_FALSE(previous_.empty()) << "cannot read the current folder";
  EXPECT_TRUE(Change(path)) << "cannot change to " << path;
}

ScopedCurrentDir::~ScopedCurrentDir() {
  // Empty when the constructor could not read the folder, which leaves nothing to go back to.
  if (!previous_.empty()) {
    EXPECT_TRUE(Change(previous_));
  }
}

}  // namespace testing_support
