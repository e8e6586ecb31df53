// Version resources: a system DLL carries one on Windows, the test program
// and a missing file none, and on Linux no file has one.
#ifdef _WIN32
#include <windows.h>
#undef GetFileVersionInfoSize
#undef GetFileVersionInfo
#undef GetModuleFileName
#endif

#include "platform/file_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace {

#ifdef _WIN32
std::string SystemFile(const char* name) {
  char folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  // With too small a buffer the call returns the size it needs instead of the length written, so a
  // result of MAX_PATH or more is a failure too.
  if (length == 0 || length >= MAX_PATH) return "";
  return std::string(folder) + "\\" + name;
}

TEST(FileVersionTest, SystemLibraryCarriesAFileVersion) {
  const std::string path = SystemFile("kernel32.dll");
  const uint32_t size = platform::GetFileVersionInfoSize(path.c_str());
  ASSERT_GT(size, 0u) << path;
  // Sized exactly as reported, since GetFileVersionInfo is to be given that same size.
  std::vector<uint8_t> info(size);
  ASSERT_TRUE(platform::GetFileVersionInfo(path.c_str(), size, info.data()));
  uint32_t most = 0;
  uint32_t least = 0;
  ASSERT_TRUE(platform::QueryFileVersion(info.data(), &most, &least));
  // The upper word holds the major and minor numbers. It started at 0, so another value shows that
  // QueryFileVersion filled it.
  EXPECT_NE(most, 0u);
}
#endif

TEST(FileVersionTest, FilesWithoutAResourceHaveNoSize) {
  std::string program;
  ASSERT_TRUE(platform::GetModuleFileName(&program));
  const char* const paths[] = {program.c_str(), "no such file.exe", ""};
  for (const char* path : paths) {
    EXPECT_EQ(platform::GetFileVersionInfoSize(path), 0u) << path;
    uint8_t block[64] = {};
    // The block has real room, so the refusal must come from the file and not from a zero size.
    EXPECT_FALSE(platform::GetFileVersionInfo(path, sizeof block, block)) << path;
  }
}

}  // namespace
