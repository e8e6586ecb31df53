/*
 * Checks how loose files on disk are compared with their manifest entries, and which names they
 * are fetched under. The fixture signs an entry over the right contents, puts a file with chosen
 * contents and time into the test folder, and runs checkUnpackedFiles on a copy of the entries.
 * The names still in the vector afterwards are the files not found to be right. Mode, verify flags
 * and launch file live in the engine that the fixture shares, so a test sets them before each
 * check that depends on them.
 */
#include "engine/loose_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/remote_location.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/test_keys.h"

namespace PatchClient {
namespace {

using testing_support::MakeTestKeyPair;
using testing_support::SignBlocks;

const int64_t kTime = 1600000000;

class LooseFilesTest : public ::testing::Test, public testing_support::EngineTest {
 protected:
  // An entry describing `good` as the file's right contents.
  FileEntry Entry(const std::string& name, const std::string& good, uint64_t time = kTime) {
    FileEntry entry;
    entry.name.assign(name.c_str());
    entry.uncompressedLength = static_cast<uint32_t>(good.size());
    entry.storedLength = entry.uncompressedLength;
    entry.time = time;
    // Signed over `good`, not over what lies on disk: a file of the same length and time with
    // other bytes shows its difference only when its data is read.
    std::vector<uint8_t> blocks = SignBlocks(MakeTestKeyPair(), good);
    entry.signature.assign(testing_support::kEngineTestKeyId, blocks.data(), blocks.size());
    return entry;
  }
  void Put(const std::string& name, const std::string& contents, int64_t time = kTime) {
    dir.WriteFile(name, contents);
    // Set after the write, which would itself move the modification time to the present.
    ASSERT_TRUE(testing_support::SetFileTimes(dir.Path(name), time, 0, time, 0));
  }
  std::vector<std::string> Check(std::vector<FileEntry> entries, bool* ok = nullptr) {
    const bool result = checkUnpackedFiles(&engine, location, &entries);
    if (ok != nullptr) *ok = result;
    std::vector<std::string> left;
    for (const FileEntry& e : entries) left.push_back(e.name.str());
    return left;
  }
  RemoteLocation location;
};

TEST_F(LooseFilesTest, KeepsOnlyWhatDiffers) {
  Put("same.txt", "right");
  Put("short.txt", "righ");
  Put("unread.txt", "wrong");   // same length and time: trusted
  Put("program.EXE", "wrong");  // program files are always checked
  Put("library.dll", "right");
  Put("late.txt", "right", kTime + 60);  // right data, other time
  Put("changed.txt", "wrong", kTime + 60);
  engine.verifyUnpacked = false;
  std::vector<std::string> left = Check(
      {Entry("same.txt", "right"), Entry("short.txt", "right"), Entry("unread.txt", "right"),
       Entry("program.EXE", "right"), Entry("library.dll", "right"), Entry("late.txt", "right"),
       Entry("changed.txt", "right"), Entry("missing.txt", "right")});
  EXPECT_EQ(left,
            (std::vector<std::string>{"short.txt", "program.EXE", "changed.txt", "missing.txt"}))
      << log.Dump();
  EXPECT_EQ(testing_support::FileModificationSeconds(dir.Path("late.txt")), kTime);
  // Counts all eight entries, the missing file and the removed ones included.
  EXPECT_EQ(engine.status().stepDone, 8u);
}

TEST_F(LooseFilesTest, VerifyOrAskedFullCheckReadsEveryFile) {
  // Five bytes like "right" and put with the default time, so neither length nor time gives it
  // away.
  Put("unread.txt", "wrong");
  struct Case {
    bool verify;
    bool asked;
    bool kept;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    engine.verifyUnpacked = c.verify;
    engine.fullCheckAsked = c.asked;
    EXPECT_EQ(Check({Entry("unread.txt", "right")}).size(), c.kept ? 1u : 0u)
        << c.verify << c.asked;
  }
}

TEST_F(LooseFilesTest, QuickModeWithoutVerifyTouchesNothingButLearnsTheLaunchFile) {
  engine.setPatchMode(kPatchModeQuick);
  engine.verifyUnpacked = false;
  engine.launchFile = u"Game.exe";
  FileEntry launch = Entry("game.exe", "program");
  // Neither file was put on disk, yet both entries leave the list: quick mode drops them without
  // looking, while the launch file's signature is still learned from its entry.
  EXPECT_TRUE(Check({Entry("missing.txt", "x"), launch}).empty());
  EXPECT_TRUE(engine.launchCheckData == launch.signature);
  EXPECT_EQ(engine.status().stepDone, 2u);
}

TEST_F(LooseFilesTest, LaunchFileMatchesIgnoringOnlyAsciiCase) {
  engine.setPatchMode(kPatchModeQuick);
  engine.verifyUnpacked = false;
  // The launch name is UTF-16 and the entry name UTF-8, so U+00E9 has to match the bytes C3 A9. C3
  // 89 is its capital, which does not fold.
  const struct {
    const char16_t* launch;
    const char* name;
    bool matches;
  } cases[] = {
      {u"Bin\\Game.exe", "bin\\GAME.EXE", true},
      {u"Game.exe", "Game.ex", false},
      {u"Game.ex", "Game.exe", false},
      {u"Caf\u00e9.exe", "CAF\xc3\xa9.EXE", true},
      {u"Caf\u00e9.exe", "Caf\xc3\x89.exe", false},  // only ASCII letters fold
      {u"Caf\u00e9.exe", "Caf\xc3.exe", false},      // malformed UTF-8
      {u"Caf\u00e9", "Caf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.launchFile = c.launch;
    // All cases sign the same contents, so data left by an earlier match could pass for a match
    // here.
    engine.launchCheckData.clear();
    FileEntry entry = Entry(c.name, "program");
    Check({entry});
    EXPECT_EQ(engine.launchCheckData == entry.signature, c.matches);
  }
}

TEST_F(LooseFilesTest, ReadOnlyFileIsMadeWritable) {
  Put("locked.txt", "right");
  ASSERT_TRUE(testing_support::SetFileModeBits(dir.Path("locked.txt"), 0444));
  bool ok = false;
  EXPECT_TRUE(Check({Entry("locked.txt", "right")}, &ok).empty());
  EXPECT_TRUE(ok);
  // 0200 is the owner's write bit; it is set even though the file was right and needs no
  // rewriting.
  EXPECT_NE(testing_support::FileModeBits(dir.Path("locked.txt")) & 0200, 0u);
}

TEST_F(LooseFilesTest, RemoteNameIsTheLowerCasedNameHash) {
  EXPECT_EQ(looseRemoteFileName("Data/File.TXT"),
            testing_support::RepositoryBuilder::LooseFileId("Data/File.TXT"));
  EXPECT_EQ(looseRemoteFileName("Data/File.TXT"), looseRemoteFileName("data/file.txt"));
  FileEntry entry = Entry("a.txt", "x");
  entry.setRemotePath("pkg/");
  EXPECT_EQ(looseRemotePath(entry), "pkg/unpacked/" + looseRemoteFileName("a.txt"));
}

}  // namespace
}  // namespace PatchClient
