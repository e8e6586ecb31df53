// Paths on the Win32 side: beyond the classic 260-character limit, with
// non-ASCII names, with both separators, and refused when not UTF-8.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/mapping.h"
#include "platform/win32/text.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ScratchDir;

std::set<std::string> Names(const std::string& pattern) {
  std::set<std::string> names;
  platform::FindData data;
  platform::FindHandle find = platform::FindFirstFile(pattern.c_str(), &data);
  if (find == platform::kNoFind) return names;
  do {
    if (data.name != "." && data.name != "..") names.insert(data.name);
  } while (platform::FindNextFile(find, &data));
  platform::FindClose(find);
  return names;
}

// Every file service on one path: create, write, read, map, attributes,
// times, list, replace, copy, rename and delete.
void ExerciseFile(const std::string& folder, const std::string& name) {
  const std::string path = folder + "\\" + name;
  platform::FileHandle f =
      platform::OpenFile(path.c_str(), platform::kFileReadWrite, platform::kCreateNew);
  ASSERT_NE(f, platform::kNoFile) << path.size() << " bytes";
  uint32_t n = 0;
  ASSERT_TRUE(platform::WriteFile(f, "contents", 8, &n));
  ASSERT_TRUE(platform::CloseFile(f));

  f = platform::OpenFile(path.c_str(), platform::kFileRead, platform::kOpenExisting);
  ASSERT_NE(f, platform::kNoFile);
  platform::MappingHandle m = platform::CreateFileMapping(f, 8);
  ASSERT_NE(m, platform::kNoMapping);
  const void* view = platform::MapViewOfFile(m, 8);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(view), 8), "contents");
  platform::UnmapViewOfFile(view, 8);
  platform::CloseMapping(m);
  platform::CloseFile(f);

  ASSERT_TRUE(platform::SetFileTimes(path.c_str(), 1500000000, 1600000000));
  platform::FileAttributeData data;
  ASSERT_TRUE(platform::GetFileAttributesEx(path.c_str(), &data));
  EXPECT_EQ(data.size, 8u);
  EXPECT_EQ(data.writeTime, 1600000000);
  EXPECT_EQ(Names(folder + "/*"), std::set<std::string>{name});

  ASSERT_TRUE(platform::ReplaceFileContents(path.c_str(), "replaced", 8));
  const std::string copy = folder + "/" + name + " copy";
  ASSERT_TRUE(platform::CopyFile(path.c_str(), copy.c_str()));
  ASSERT_TRUE(platform::MoveFileReplace(copy.c_str(), path.c_str()));
  f = platform::OpenFile(path.c_str(), platform::kFileRead, platform::kOpenExisting);
  char buffer[16];
  ASSERT_TRUE(platform::ReadFile(f, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "replaced");
  platform::CloseFile(f);
  EXPECT_TRUE(platform::DeleteFile(path.c_str()));
  EXPECT_TRUE(Names(folder + "\\*").empty());
}

TEST(Win32PathTest, PathsBeyondTheClassicLimit) {
  ScratchDir dir;
  std::string folder = dir.path();
  // Folders of 60 letters until the path is well past 260 characters.
  while (folder.size() < 400) {
    folder += "\\" + std::string(60, 'd');
    ASSERT_TRUE(platform::CreateDirectory(folder.c_str())) << folder.size() << " bytes";
  }
  ExerciseFile(folder, std::string(100, 'f') + ".bin");
  // Mixed separators and a dot step in a long path, as callers write them.
  std::string mixed = folder;
  for (size_t i = dir.path().size(); i < mixed.size(); i += 80) {
    if (mixed[i] == '\\') mixed[i] = '/';
  }
  ExerciseFile(mixed + "\\.", "second");
}

TEST(Win32PathTest, NonAsciiNames) {
  ScratchDir dir;
  const std::string folder = dir.Path(
      "\xC3\x9C"
      "bersicht \xE6\xBC\xA2\xE5\xAD\x97");
  ASSERT_TRUE(platform::CreateDirectory(folder.c_str()));
  // A letter beyond the basic plane, too, which UTF-16 holds as a pair.
  ExerciseFile(folder, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE.txt");
  std::string current;
  ASSERT_TRUE(platform::GetCurrentDirectory(&current));
  EXPECT_EQ(current[1], ':');
}

// A name or path the system gives that is no text (a lone surrogate) keeps
// bytes that no path takes, so it never turns into the other name U+FFFD
// would make; text, the byte-order mark included, comes back as it was.
TEST(Win32PathTest, SystemNamesThatAreNoTextKeepBytesNoPathTakes) {
  const struct {
    std::wstring wide;
    std::string utf8;
    bool text;
  } cases[] = {
      {L"g\xD800x", "g\xED\xA0\x80x", false},
      {L"\xDC00", "\xED\xB0\x80", false},
      {L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", false},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
      {L"\xFEFFx", "\xEF\xBB\xBFx", true},
      {L"caf\xE9", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::win32::Utf8FromSystemWide(c.wide.c_str()), c.utf8);
    std::wstring back;
    EXPECT_EQ(platform::win32::WidePath(c.utf8.c_str(), &back), c.text) << c.utf8;
    if (c.text) {
      EXPECT_TRUE(back == c.wide) << c.utf8;
    }
  }
}

TEST(Win32PathTest, TextThatIsNotUtf8IsRefused) {
  ScratchDir dir;
  const std::string bad = dir.Path("bad\xFF\xFE");
  EXPECT_EQ(platform::OpenFile(bad.c_str(), platform::kFileReadWrite, platform::kCreateAlways),
            platform::kNoFile);
  EXPECT_FALSE(platform::CreateDirectory(bad.c_str()));
  EXPECT_TRUE(Names(dir.path() + "\\*").empty());
  EXPECT_EQ(platform::OpenFile("", platform::kFileRead, platform::kOpenExisting),
            platform::kNoFile);
  EXPECT_EQ(platform::OpenFile(nullptr, platform::kFileRead, platform::kOpenExisting),
            platform::kNoFile);
}

}  // namespace
