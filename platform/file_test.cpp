#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/file_system.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ScratchDir;

TEST(PlatformFileTest, CreationRules) {
  struct Case {
    platform::FileCreation creation;
    bool exists;
    bool opens;
    std::string contentsAfter;
  };
  const Case cases[] = {
      {platform::kOpenExisting, false, false, ""},
      {platform::kOpenExisting, true, true, "keep"},
      {platform::kOpenAlways, false, true, ""},
      {platform::kOpenAlways, true, true, "keep"},
      {platform::kCreateAlways, true, true, ""},
      {platform::kCreateNew, true, false, "keep"},
      {platform::kCreateNew, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.creation) + (c.exists ? " existing" : " missing"));
    ScratchDir dir;
    std::string path = dir.Path("f");
    if (c.exists) dir.WriteFile("f", "keep");
    platform::FileHandle f = platform::OpenFile(path.c_str(), platform::kFileReadWrite, c.creation);
    EXPECT_EQ(f != platform::kNoFile, c.opens);
    if (f != platform::kNoFile) {
      // Never inherited by a started program.
      EXPECT_TRUE(fcntl(static_cast<int>(f), F_GETFD) & FD_CLOEXEC);
      EXPECT_TRUE(platform::CloseFile(f));
    }
    EXPECT_EQ(ScratchDir::ReadFile(path), c.contentsAfter);
  }
  ScratchDir dir;
  EXPECT_EQ(platform::OpenFile(dir.path().c_str(), platform::kFileRead, platform::kOpenExisting),
            platform::kNoFile);
}

TEST(PlatformFileTest, SearchPatterns) {
  ScratchDir dir;
  for (const char* name : {"a.txt", "b.txt", "c.log", ".hidden.txt"}) dir.WriteFile(name, "");
  struct Case {
    std::string pattern;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {dir.path() + "\\*.txt", {"a.txt", "b.txt", ".hidden.txt"}},
      {dir.path() + "/?.log", {"c.log"}},
      {dir.path() + "/*.none", {}},
      {dir.path() + "/missing/*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::set<std::string> names;
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(c.pattern.c_str(), &data);
    if (find != platform::kNoFind) {
      do {
        names.insert(data.name);
      } while (platform::FindNextFile(find, &data));
      EXPECT_TRUE(platform::FindClose(find));
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
