// The sweep of what killed replacements leave behind: the new files named
// exactly as the replacements name them, of processes that no longer run,
// go, in a folder and every folder below it; everything else stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/file_system.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::MakeFolder;
using testing_support::PathExists;
using testing_support::ScratchDir;

// No process has this id: it lies above every Linux pid limit and beyond
// the ids Windows hands out.
const uint32_t kEndedId = 0x7FFFFFF0;

void Touch(const std::string& path) {
  ASSERT_TRUE(platform::ReplaceFileContents(path.c_str(), "left", 4)) << path;
}

TEST(StaleReplacementTest, OnlyExactNamesOfProcessesThatNoLongerRunGo) {
  ScratchDir dir;
  const std::string ended = std::to_string(kEndedId);
  const std::string self = std::to_string(platform::CurrentProcessId());
  const std::string lookAlike = ".trelvan." + ended + ".1.tmp";  // a folder
  for (const std::string& folder : {std::string("a"), std::string("a/b"), lookAlike}) {
    ASSERT_TRUE(MakeFolder(dir.Path(folder)));
  }
  struct Case {
    const char* what;
    std::string path;
    bool goes;
    bool readOnly = false;
  };
  const std::vector<Case> cases = {
      {"ended process", ".trelvan." + ended + ".0.tmp", true},
      {"one folder below", "a/.trelvan." + ended + ".17.tmp", true},
      {"two folders below, the largest serial", "a/b/.trelvan." + ended + ".4294967295.tmp", true},
      {"inside a folder named like one", lookAlike + "/.trelvan." + ended + ".2.tmp", true},
      {"read-only", "a/.trelvan." + ended + ".3.tmp", true, true},
      {"this process", "a/.trelvan." + self + ".0.tmp", false},
      {"an ordinary file", "a/b/data.bin", false},
      {"text before", "x.trelvan." + ended + ".0.tmp", false},
      {"text after", ".trelvan." + ended + ".0.tmp.bak", false},
      {"longer ending", ".trelvan." + ended + ".0.tmpx", false},
      {"other case", ".TRELVAN." + ended + ".5.TMP", false},
      {"leading zero in the id", ".trelvan.0" + ended + ".0.tmp", false},
      {"leading zero in the serial", ".trelvan." + ended + ".06.tmp", false},
      {"empty serial", ".trelvan." + ended + "..tmp", false},
      {"no serial", ".trelvan." + ended + ".tmp", false},
      {"signed id", ".trelvan.+" + ended + ".0.tmp", false},
      {"blank in the id", ".trelvan. " + ended + ".0.tmp", false},
      {"id 0", ".trelvan.0.0.tmp", false},
      {"id beyond 32 bits", ".trelvan.4294967296.0.tmp", false},
      {"serial beyond 32 bits", ".trelvan." + ended + ".4294967296.tmp", false},
  };
  size_t going = 0;
  for (const Case& c : cases) {
    Touch(dir.Path(c.path));
    if (c.readOnly) {
      ASSERT_TRUE(platform::SetFileAttributes(dir.Path(c.path).c_str(), platform::kAttrReadOnly));
    }
    if (c.goes) ++going;
  }
  // This process's own replacement under way, with its new file open.
  platform::PendingReplacement* own =
      platform::BeginFileReplacement(dir.Path("a/own.bin").c_str(), "mine", 4, nullptr, nullptr);
  ASSERT_NE(own, nullptr);

  EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), going);
  for (const Case& c : cases) {
    EXPECT_EQ(PathExists(dir.Path(c.path)), !c.goes) << c.what << ": " << c.path;
  }
  EXPECT_TRUE(PathExists(dir.Path(lookAlike))) << "a folder went";
  EXPECT_TRUE(platform::FinishFileReplacement(own, true));
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("a/own.bin")), "mine");
}

TEST(StaleReplacementTest, LinksToFoldersAreNotFollowed) {
  ScratchDir dir;
  ASSERT_TRUE(MakeFolder(dir.Path("outside")));
  ASSERT_TRUE(MakeFolder(dir.Path("game")));
  const std::string name = ".trelvan." + std::to_string(kEndedId) + ".0.tmp";
  const std::string outside = dir.Path("outside/" + name);
  Touch(outside);
  if (!testing_support::MakeFolderLink(dir.Path("outside"), dir.Path("game/link"))) {
    GTEST_SKIP() << "no folder link could be made (Windows asks for a privilege; Wine's "
                    "CreateSymbolicLinkW answers success and makes none)";
  }
  ASSERT_TRUE(PathExists(dir.Path("game/link/" + name))) << "the link leads nowhere";
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.Path("game").c_str()), 0u);
  EXPECT_TRUE(PathExists(outside));
}

TEST(StaleReplacementTest, AFolderThatCannotBeReadRemovesNothing) {
  ScratchDir dir;
  EXPECT_EQ(RemoveStaleReplacementFiles(dir.Path("missing").c_str()), 0u);
  EXPECT_EQ(RemoveStaleReplacementFiles(""), 0u);
  EXPECT_EQ(RemoveStaleReplacementFiles(nullptr), 0u);
}

TEST(ProcessRunsTest, ThisProcessRunsAndAnIdNoProcessHasDoesNot) {
  EXPECT_NE(platform::CurrentProcessId(), 0u);
  EXPECT_TRUE(platform::ProcessRuns(platform::CurrentProcessId()));
  EXPECT_FALSE(platform::ProcessRuns(kEndedId));
  EXPECT_FALSE(platform::ProcessRuns(0));
}

}  // namespace
