#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tool_path.h"

namespace {

// A small library that goes by the name "ntdll.dll" and exports FakeCiderSetUp.
std::string Fixture() { return testing_support::ToolPath("fake_cider/full/ntdll.dll"); }

TEST(PlatformLibraryTest, LoadFindFree) {
  std::string path = Fixture();
  platform::LibraryHandle library = platform::LoadLibrary(path.c_str());
  ASSERT_NE(library, nullptr) << path;
  EXPECT_NE(platform::GetProcAddress(library, "FakeCiderSetUp"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(library, "NoSuchExport"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(library, nullptr), nullptr);
  EXPECT_EQ(platform::GetProcAddress(nullptr, "FakeCiderSetUp"), nullptr);

  // Found by the name it goes by and by its path, without a reference of
  // its own: one free unloads it.
  EXPECT_EQ(platform::GetModuleHandle("ntdll.dll"), library);
  EXPECT_EQ(platform::GetModuleHandle(path.c_str()), library);
  EXPECT_TRUE(platform::FreeLibrary(library));
  EXPECT_EQ(platform::GetModuleHandle("ntdll.dll"), nullptr);
  EXPECT_FALSE(platform::FreeLibrary(nullptr));
}

TEST(PlatformLibraryTest, OnlyPathsAreLoaded) {
  std::string path = Fixture();
  std::string backslashed = path;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  const struct {
    std::string name;
    bool loads;
  } cases[] = {
      {path, true},
      {backslashed, true},
      {"ntdll.dll", false},   // a bare name is never searched for
      {"libc.so.6", false},   // not even one the system would find
      {path + ".missing", false},
      {"", false},
  };
  for (const auto& c : cases) {
    platform::LibraryHandle library = platform::LoadLibrary(c.name.c_str());
    EXPECT_EQ(library != nullptr, c.loads) << c.name;
    if (library != nullptr) {
      EXPECT_TRUE(platform::FreeLibrary(library));
    }
  }
  EXPECT_EQ(platform::LoadLibrary(nullptr), nullptr);
  EXPECT_EQ(platform::GetModuleHandle(nullptr), nullptr);
  EXPECT_EQ(platform::GetModuleHandle("ntdll.dll"), nullptr);
}

}  // namespace
