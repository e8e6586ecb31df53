#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tool_path.h"

namespace {

#ifdef _WIN32
// A small library of the Windows suite (a library named ntdll.dll would be
// the system's own there).
const char kName[] = "trelvan_test_library.dll";
const char kExport[] = "TrelvanTestValue";
// A name the system's search path would find.
const char kSystemName[] = "kernel32.dll";
std::string Fixture() { return testing_support::ToolPath("test_library/trelvan_test_library.dll"); }
#else
// A small library that goes by the name "ntdll.dll" and exports FakeCiderSetUp.
const char kName[] = "ntdll.dll";
const char kExport[] = "FakeCiderSetUp";
const char kSystemName[] = "libc.so.6";
std::string Fixture() { return testing_support::ToolPath("fake_cider/full/ntdll.dll"); }
#endif

TEST(PlatformLibraryTest, LoadFindFree) {
  std::string path = Fixture();
  platform::LibraryHandle library = platform::LoadLibrary(path.c_str());
  ASSERT_NE(library, nullptr) << path;
  EXPECT_NE(platform::GetProcAddress(library, kExport), nullptr);
  EXPECT_EQ(platform::GetProcAddress(library, "NoSuchExport"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(library, nullptr), nullptr);
  EXPECT_EQ(platform::GetProcAddress(nullptr, kExport), nullptr);

  // Found by the name it goes by and by its path, without a reference of
  // its own: one free unloads it.
  EXPECT_EQ(platform::GetModuleHandle(kName), library);
  EXPECT_EQ(platform::GetModuleHandle(path.c_str()), library);
  EXPECT_TRUE(platform::FreeLibrary(library));
  EXPECT_EQ(platform::GetModuleHandle(kName), nullptr);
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
      {kName, false},        // a bare name is never searched for
      {kSystemName, false},  // not even one the system would find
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
  EXPECT_EQ(platform::GetModuleHandle(kName), nullptr);
}

#ifdef _WIN32
TEST(PlatformLibraryTest, TheCreatorIsFoundByItsDecoratedName) {
  platform::LibraryHandle library = platform::LoadLibrary(Fixture().c_str());
  ASSERT_NE(library, nullptr);
  // The 32-bit stdcall creator goes by "_GetUICreator@0", never by the
  // plain name.
  EXPECT_NE(platform::GetProcAddress(library, "_GetUICreator@0"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(library, "GetUICreator"), nullptr);
  EXPECT_TRUE(platform::FreeLibrary(library));
  // The system's own libraries are found by their bare names.
  EXPECT_NE(platform::GetModuleHandle(kSystemName), nullptr);
}
#endif

}  // namespace
