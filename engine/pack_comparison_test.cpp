/*
 * Runs examinePack and examinePacks on a real archive that SetUp fills with files 1, 2, 3 and 9,
 * and checks which manifest entries are left and with which action. Each test builds a PackInfo
 * whose entries agree or disagree with those files, picks a patch mode and a nodelete flag, and
 * then reads the entries, the engine status, the log or the pack itself. The engine keeps packs
 * open between calls, so tests close them before they list a pack's files or compare the same pack
 * again.
 */
#include "engine/pack_comparison.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "engine/engine_state.h"
#include "engine/remote_location.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/noise.h"
#include "tests/support/os_test_tools.h"

namespace PatchClient {
namespace {

using testing_support::AddPackFile;
using testing_support::CheckMetadata;
using testing_support::PackEntryFor;
using testing_support::PackFileIds;

// A relative name, as a manifest gives it; tests that look at the file on disk go through
// dir.Path(kPack).
const char kPack[] = "data/game.yav";

using testing_support::Noise;

// Adds a file stored as the zlib stream `stream` whose entry claims
// `claimed` bytes of data, and gives the manifest entry that agrees with
// it in every field the walk compares.
PackFileEntry AddPackedFile(uint32_t low, const std::string& stream, uint32_t claimed,
                            const std::string& metadata) {
  // The pack already exists when this runs, and the full-check test calls it four times on the
  // same pack. File 20, added first, must still be found after 21 to 23 are added, so opening with
  // kOpenCreate has to keep the files already there.
  std::unique_ptr<YAV::iYavArchive> archive(
      YAV::OpenYavArchive(WideString(kPack), YAV::kOpenCreate, nullptr));
  EXPECT_NE(archive, nullptr);
  YAV::BasicFileInfo info;
  info.idLow = low;
  // The claim goes into the pack here and into the manifest entry below. The two lengths therefore
  // agree whatever the stream holds, and only a check that inflates the stream can notice a false
  // claim.
  info.uncompressedSize = claimed;
  info.compressionType = 1;
  info.storedSize = static_cast<uint32_t>(stream.size());
  info.metadataSize = static_cast<uint32_t>(metadata.size());
  info.metadataHash = Lookup3Hash(metadata.data(), metadata.size(), 0);
  // The buffers take a pointer to writable bytes, which the const parameters cannot give, hence
  // the copies. They stay alive until AddRawFile has returned.
  std::string stored = stream;
  std::string meta = metadata;
  DataIO::DataMemoryBuffer storedBuffer(&stored[0], static_cast<int64_t>(stored.size()));
  DataIO::DataMemoryBuffer metaBuffer(&meta[0], static_cast<int64_t>(meta.size()));
  EXPECT_TRUE(archive != nullptr && archive->AddRawFile(info, &storedBuffer, &metaBuffer));
  // PackEntryFor takes the length from the bytes it is given, here the compressed stream, so the
  // length and both compression types are set again afterwards. With packCompressionType equal to
  // the stored type 1, the entry does not ask for data merely because of its compression.
  PackFileEntry entry = testing_support::PackEntryFor(0, low, stream, metadata);
  entry.uncompressedLength = claimed;
  entry.compressionType = 1;
  entry.packCompressionType = 1;
  return entry;
}

// The dir, engine and log that the tests use come from EngineTest. GoogleTest makes a new fixture
// object for each test, and SetUp runs for each one.
class PackComparisonTest : public ::testing::Test, public testing_support::EngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::MakeFolder(dir.Path("data")));
    ASSERT_TRUE(AddPackFile(kPack, 0, 1, "one", CheckMetadata("one")));
    ASSERT_TRUE(AddPackFile(kPack, 0, 2, "two", CheckMetadata("two")));
    // Data that fails its own check data: only a full check notices.
    ASSERT_TRUE(AddPackFile(kPack, 0, 3, "bad", CheckMetadata("not this")));
    // The file that tests leave out of the manifest when they want to see it deleted or kept.
    ASSERT_TRUE(AddPackFile(kPack, 0, 9, "extra", CheckMetadata("extra")));
  }

  PackInfo Pack(std::vector<PackFileEntry> entries, bool noDelete = false) {
    PackInfo pack;
    pack.name.assign(kPack);
    pack.noDelete = noDelete;
    pack.entries = std::move(entries);
    return pack;
  }

  // "low:action" for each entry left.
  static std::vector<std::string> Left(const PackInfo& pack) {
    // Keeps the order of the entries, so comparisons with the expected list depend on the manifest
    // order as well as on the contents.
    std::vector<std::string> out;
    for (const PackFileEntry& e : pack.entries) {
      out.push_back(std::to_string(e.idLow) + ":" + std::to_string(e.action));
    }
    return out;
  }

  RemoteLocation location;
};

TEST_F(PackComparisonTest, EachDifferenceGivesItsAction) {
  // Four bytes against the three stored, with the metadata of the stored file: the length alone
  // has to give action 3.
  PackFileEntry longer = PackEntryFor(0, 1, "one!", CheckMetadata("one"));
  PackFileEntry newType = PackEntryFor(0, 1, "one", CheckMetadata("one"));
  newType.packCompressionType = 1;
  PackFileEntry anyType = PackEntryFor(0, 1, "one", CheckMetadata("one"));
  // -1 accepts whatever type the pack holds. File 1 is stored as type 0, so 0 is satisfied too,
  // while 1 above asks for the data again.
  anyType.packCompressionType = -1;
  PackFileEntry sameType = PackEntryFor(0, 1, "one", CheckMetadata("one"));
  sameType.packCompressionType = 0;
  // The additional argument makes the metadata longer than the stored record while the data stays
  // equal, which gives action 2 rather than 3.
  PackFileEntry metaLength = PackEntryFor(0, 1, "one", CheckMetadata("one", "x"));
  PackFileEntry metaHash = PackEntryFor(0, 1, "one", CheckMetadata("one"));
  // Leaves the metadata length equal, so that only the hash comparison can give action 2.
  metaHash.metadataHash += 1;
  struct Case {
    const char* what;
    PackFileEntry entry;
    int32_t mode;
    std::vector<std::string> left;
  } cases[] = {
      {"equal", PackEntryFor(0, 1, "one", CheckMetadata("one")), kPatchModeDefault, {}},
      {"length", longer, kPatchModeDefault, {"1:3"}},
      {"compression wanted", newType, kPatchModeDefault, {"1:3"}},
      {"any compression", anyType, kPatchModeDefault, {}},
      {"same compression", sameType, kPatchModeDefault, {}},
      {"metadata length", metaLength, kPatchModeDefault, {"1:2"}},
      {"metadata hash", metaHash, kPatchModeDefault, {"1:2"}},
      {"corrupt, default mode",
       PackEntryFor(0, 3, "bad", CheckMetadata("not this")),
       kPatchModeDefault,
       {}},
      {"corrupt, full mode",
       PackEntryFor(0, 3, "bad", CheckMetadata("not this")),
       kPatchModeFull,
       {"3:3"}},
      // File 3 of the baseline is corrupt, so a full check always fetches it.
      {"good, full mode", PackEntryFor(0, 2, "two", CheckMetadata("two")), kPatchModeFull, {"3:3"}},
      {"missing", PackEntryFor(0, 5, "five", CheckMetadata("five")), kPatchModeDefault, {"5:3"}},
      {"missing, not downloadable",
       PackEntryFor(0, 5, "five", CheckMetadata("five"), 0),
       kPatchModeDefault,
       {}},
      {"different, not downloadable",
       PackEntryFor(0, 1, "changed", CheckMetadata("x"), 0),
       kPatchModeDefault,
       {}},
  };
  for (const Case& c : cases) {
    // The cases share one pack file; closing it makes each examination open it again instead of
    // using the handle of the case before.
    engine.closeAllPacks();
    engine.setPatchMode(c.mode);
    // The walk deletes what no entry names, so every case lists 1, 2, 3, 9.
    std::vector<PackFileEntry> entries = {PackEntryFor(0, 1, "one", CheckMetadata("one")),
                                          PackEntryFor(0, 2, "two", CheckMetadata("two")),
                                          PackEntryFor(0, 3, "bad", CheckMetadata("not this")),
                                          PackEntryFor(0, 9, "extra", CheckMetadata("extra"))};
    bool replaced = false;
    // An entry with a known id takes the place of the baseline one, so the manifest does not list
    // a file twice. Id 5 matches none and is appended, which gives five entries against four
    // files.
    for (PackFileEntry& e : entries) {
      if (e.idLow == c.entry.idLow) {
        e = c.entry;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back(c.entry);
    PackInfo pack = Pack(entries);
    ASSERT_TRUE(examinePack(&engine, location, &pack)) << c.what;
    EXPECT_EQ(Left(pack), c.left) << c.what << "\n" << log.Dump();
  }
}

TEST_F(PackComparisonTest, FullCheckInflatesStoredStreamsAndFetchesWhatTheyDoNotGive) {
  const std::string text(5000, 't');
  // Sizes are the pack's word: a claim of 4 GiB from stored bytes that could
  // inflate that far, or of more than they can give at all, is a damaged
  // entry like one whose stream ends early.
  const std::string noise = testing_support::Deflate(Noise(4300000));
  std::vector<PackFileEntry> entries = {
      AddPackedFile(20, testing_support::Deflate(text), 5000, CheckMetadata(text)),
      AddPackedFile(21, testing_support::Deflate("abc"), 4, CheckMetadata("abc")),
      AddPackedFile(22, noise, 0xFFFFFFFFu, CheckMetadata("noise")),
      AddPackedFile(23, testing_support::Deflate("abc"), 0xFFFFFF00u, CheckMetadata("abc")),
  };
  engine.setPatchMode(kPatchModeFull);
  // Marked nodelete because the manifest names only files 20 to 23, not the four from SetUp.
  PackInfo pack = Pack(entries, true);
  ASSERT_TRUE(examinePack(&engine, location, &pack));
  // File 20 really inflates to 5000 bytes and passes its check data, so it is dropped. File 21
  // gives 3 bytes where 4 are claimed.
  EXPECT_EQ(Left(pack), (std::vector<std::string>{"21:3", "22:3", "23:3"})) << log.Dump();
  // The log writes ids in hexadecimal: 15, 16 and 17 are files 21, 22 and 23.
  for (const char* id : {"00000015", "00000016", "00000017"}) {
    EXPECT_TRUE(log.Contains(
        std::string("File [00000000-") + id + "] failed to read file data for check.", 1))
        << id;
  }
  // That message belongs to data that was read and then failed its check; here reading itself
  // fails.
  EXPECT_FALSE(log.Contains("is corrupt.")) << log.Dump();
}

TEST_F(PackComparisonTest, FilesNoManifestListsAreDeletedUnlessNoDelete) {
  std::vector<PackFileEntry> entries = {PackEntryFor(0, 1, "one", CheckMetadata("one")),
                                        PackEntryFor(0, 2, "two", CheckMetadata("two"))};
  // The nodelete run has to come first: the second run removes files 3 and 9 from the same pack,
  // after which a count of four could not be seen.
  PackInfo kept = Pack(entries, true);
  ASSERT_TRUE(examinePack(&engine, location, &kept));
  engine.closeAllPacks();
  EXPECT_EQ(PackFileIds(kPack).size(), 4u);

  PackInfo pruned = Pack(entries, false);
  ASSERT_TRUE(examinePack(&engine, location, &pruned));
  engine.closeAllPacks();
  EXPECT_EQ(PackFileIds(kPack),
            (std::vector<std::string>{"00000000-00000001", "00000000-00000002"}));
  EXPECT_TRUE(
      log.Contains("File [00000000-00000009] exists in pack but not in manifest. Deleting.", 5));
}

TEST_F(PackComparisonTest, QuickModeTrustsAMatchingCountAndFallsBackOtherwise) {
  // Four downloadable entries against four files: not walked, even though
  // file 1 differs.
  std::vector<PackFileEntry> four = {PackEntryFor(0, 1, "changed", CheckMetadata("changed")),
                                     PackEntryFor(0, 2, "two", CheckMetadata("two")),
                                     PackEntryFor(0, 3, "bad", CheckMetadata("not this")),
                                     PackEntryFor(0, 9, "extra", CheckMetadata("extra"))};
  engine.setPatchMode(kPatchModeQuick);
  PackInfo trusted = Pack(four);
  ASSERT_TRUE(examinePack(&engine, location, &trusted));
  // An empty list means nothing to fetch, so the changed file 1 goes unnoticed when the counts
  // agree.
  EXPECT_TRUE(trusted.entries.empty());
  EXPECT_EQ(engine.patchMode(), kPatchModeQuick);
  EXPECT_EQ(engine.status().stepDone, 4u);
  engine.closeAllPacks();

  // An entry that may not download is not counted: three against four.
  four[3].action = kActionKeep;
  PackInfo mismatched = Pack(four);
  ASSERT_TRUE(examinePack(&engine, location, &mismatched));
  EXPECT_EQ(engine.patchMode(), kPatchModeDefault);
  // After the fall back the pack is walked: "changed" has 7 bytes against 3, so file 1 needs data.
  // File 3 is dropped because default mode does not check its data, and file 9 because it may not
  // download.
  EXPECT_EQ(Left(mismatched), (std::vector<std::string>{"1:3"}));
  EXPECT_TRUE(
      log.Contains("Pack file count does not match manifest, changing to DEFAULT patch mode."));
}

TEST_F(PackComparisonTest, MissingPackKeepsEveryDownloadableEntry) {
  PackInfo pack = Pack({PackEntryFor(0, 1, "one", "", 3), PackEntryFor(0, 2, "two", "", 0)});
  pack.name.assign("data/absent.yav");
  ASSERT_TRUE(examinePack(&engine, location, &pack));
  // Without a pack there is nothing to compare, and the entry with action 0 stays in the list
  // unchanged too.
  EXPECT_EQ(Left(pack), (std::vector<std::string>{"1:3", "2:0"}));
  EXPECT_EQ(engine.status().stepDone, 1u);
  // Examining a pack that does not exist must not create it.
  EXPECT_FALSE(testing_support::PathExists(dir.Path("data/absent.yav")));
  EXPECT_TRUE(
      log.Contains("Pack [data/absent.yav] does not exist. Will patch all files in pack.", 5));
}

TEST_F(PackComparisonTest, ReadOnlyPackIsMadeWritableAndFinishedPackReadOnly) {
  ASSERT_TRUE(testing_support::SetFileModeBits(dir.Path(kPack), 0444));
  std::vector<PackInfo> packs = {Pack({PackEntryFor(0, 1, "one", CheckMetadata("one")),
                                       PackEntryFor(0, 2, "two", CheckMetadata("two")),
                                       PackEntryFor(0, 3, "bad", CheckMetadata("not this")),
                                       PackEntryFor(0, 9, "extra", CheckMetadata("extra"))})};
  ASSERT_TRUE(examinePacks(&engine, location, &packs));
  // 0200 is the owner's write bit, cleared by the 0444 above. The read-only mode in the log
  // message concerns the open archive; the file itself stays writable.
  EXPECT_NE(testing_support::FileModeBits(dir.Path(kPack)) & 0200, 0u);
  EXPECT_TRUE(packs[0].entries.empty());
  EXPECT_TRUE(log.Contains("Reopened archive [data/game.yav] in read-only mode.", 4));
}

TEST_F(PackComparisonTest, AbortDuringTheWalkLeavesErrorSeventeenAndKeepsEntries) {
  // Set before the call, so the walk meets the abort. The result is still true, and only the
  // status tells the caller that the comparison was cut short.
  engine.requestAbort();
  PackInfo pack = Pack({PackEntryFor(0, 1, "one", CheckMetadata("one")),
                        PackEntryFor(0, 2, "two", CheckMetadata("two"))});
  ASSERT_TRUE(examinePack(&engine, location, &pack));
  EXPECT_EQ(engine.status().state, kStateError);
  EXPECT_EQ(engine.status().errorCode, kErrorAborted);
  // Both entries equal their files and a finished walk would have dropped them. Files 3 and 9 are
  // unlisted and the pack is not nodelete, so a finished walk would also have deleted those.
  EXPECT_EQ(pack.entries.size(), 2u);
  engine.closeAllPacks();
  // Nothing was deleted on the way out.
  EXPECT_EQ(PackFileIds(kPack).size(), 4u);
}

}  // namespace
}  // namespace PatchClient
