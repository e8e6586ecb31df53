/*
 * Builds small archives in a scratch folder and runs the update cache against them, from scanning
 * through searching and checking to removal. The archives are written with signed metadata and in
 * most tests closed again before the cache scans them. Refusals are told apart by their log lines,
 * since findFile returns null for all of them. The tests therefore depend on the wording and level
 * of those lines as well as on the results.
 */
#include "engine/update_cache.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/file_id.h"
#include "engine/key_cache.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "foundation/signature.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_keys.h"

namespace UpdateCache {
namespace {

using testing_support::CapturingLogger;
using testing_support::MakeTestKeyPair;
using testing_support::RepositoryBuilder;
using testing_support::ScratchDir;
using testing_support::SignCheckData;
using testing_support::SignPayload;
using testing_support::WriteKeyPacket;

// Check data starts with this id, high byte first, which is why the hand-made records below begin
// with the bytes 0 and 2.
constexpr uint16_t kCheckType = 2;

// Another `type` gives check data that is properly signed but names an id for which the fixture
// has no key.
std::string CheckData(const std::string& data, uint16_t type = kCheckType) {
  std::vector<uint8_t> check = SignCheckData(MakeTestKeyPair(), type, data);
  return std::string(check.begin(), check.end());
}

// Metadata holding a key-4 record with the check data of `data`.
std::string SignedMetadata(const std::string& data) {
  // The record under key 1 comes first so that the lookup has to pass over a foreign record to
  // reach key 4.
  return RepositoryBuilder::MetadataRecord(1, "before") +
         RepositoryBuilder::MetadataRecord(4, CheckData(data));
}

// What the manifest says about an entry: id, sizes and metadata.
YAV::BasicFileInfo Wanted(const std::string& name, const std::string& data,
                          const std::string& metadata) {
  // Leaves compressionType and storedSize unset, as findFile does not compare them. Empty
  // `metadata` gives a metadata size of 0, which findFile takes as a request without metadata
  // conditions.
  YAV::BasicFileInfo info;
  YAV::ComputeFileId(name.c_str(), &info.idHigh, &info.idLow);
  info.uncompressedSize = static_cast<uint32_t>(data.size());
  info.metadataSize = static_cast<uint32_t>(metadata.size());
  info.metadataHash = Lookup3Hash(metadata.data(), metadata.size(), 0);
  return info;
}

// Takes the length from the buffer, so zero bytes inside binary blocks survive. The buffer stays
// the caller's.
std::string Text(DataIO::iMemoryBuffer* b) {
  return std::string(reinterpret_cast<const char*>(b->GetData()),
                     static_cast<size_t>(b->GetSize()));
}

class UpdateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<uint8_t> packet = WriteKeyPacket(MakeTestKeyPair());
    ASSERT_TRUE(keys_.Add(kCheckType, CreateSignatureKey(packet.data(), packet.size())));
    cache_.setLogger(&log_);
    cache_.setKeyTable(&keys_);
    folder_ = dir_.Path("updates");
    ASSERT_TRUE(testing_support::MakeFolder(folder_));
  }

  // Creates (or extends) the archive `file` in the updates folder.
  std::unique_ptr<YAV::iYavArchive> Archive(const std::string& file) {
    // EXPECT and not ASSERT follows, because a fatal assertion cannot be used in a function that
    // returns a value. The returned pointer closes the archive when it goes out of scope.
    std::unique_ptr<YAV::iYavArchive> a(
        testing_support::OpenArchive(folder_ + "/" + file, YAV::kOpenCreate));
    EXPECT_NE(a, nullptr);
    return a;
  }

  bool Scan() { return cache_.scanUpdatePath(WideString(folder_.c_str())); }

  // findFile's block as text, or "(none)".
  std::string Find(YAV::BasicFileInfo* wanted) {
    // findFile passes ownership of the block to its caller, so the unique_ptr frees it once the
    // text is copied.
    std::unique_ptr<DataIO::iMemoryBuffer> block(cache_.findFile(wanted));
    return block == nullptr ? "(none)" : Text(block.get());
  }

  ScratchDir dir_;
  std::string folder_;
  KeyCache::KeyCache keys_;
  CapturingLogger log_;
  // Declared last and so destroyed first: the cache closes its archives while the logger, the key
  // table and the scratch folder still exist.
  UpdateCache cache_;
};

// The inner block closes both archives before the scan opens them. The folder then holds one
// usable archive, one without entries, a text file and a subfolder with an archive's name, and
// just the first may be kept.
TEST_F(UpdateCacheTest, ScanKeepsArchivesWithFilesOnce) {
  {
    auto good = Archive("good.yav");
    ASSERT_TRUE(testing_support::AddNamed(good.get(), "a", "", "data"));
    auto empty = Archive("empty.yav");
  }
  dir_.WriteFile("updates/notes.txt", "not an archive");
  ASSERT_TRUE(testing_support::MakeFolder(folder_ + "/sub.yav"));

  ASSERT_TRUE(Scan());
  EXPECT_EQ(cache_.archiveCount(), 1u);
  // The scan joins folder and file name with a backslash, even though the folder path itself
  // contains "/".
  const std::string good = folder_ + "\\good.yav";
  EXPECT_TRUE(log_.Contains("Located update archive [" + good + "]", 3)) << log_.Dump();
  EXPECT_TRUE(
      log_.Contains("Skipping file [" + folder_ + "\\empty.yav]. No valid files in archive.", 2));
  EXPECT_TRUE(log_.Contains("Skipping file [" + folder_ + "\\notes.txt]. Could not open.", 5));
  // Folders are passed over before any logging, so not even a "Skipping" line may appear.
  EXPECT_FALSE(log_.Contains("sub.yav"));

  log_.Clear();
  ASSERT_TRUE(Scan());
  EXPECT_EQ(cache_.archiveCount(), 1u);
  EXPECT_TRUE(log_.Contains("Skipping file [" + good + "]. Already in map.", 5));

  EXPECT_FALSE(cache_.scanUpdatePath(WideString()));
  // A folder that does not exist counts as a scan that finds nothing, unlike the empty path above,
  // which is an error. The archive kept earlier stays.
  EXPECT_TRUE(cache_.scanUpdatePath(WideString(dir_.Path("missing").c_str())));
  EXPECT_EQ(cache_.archiveCount(), 1u);
}

TEST_F(UpdateCacheTest, ScanLeavesUpdateArchivesUntouched) {
  {
    auto a = Archive("old.yav");
    ASSERT_TRUE(testing_support::AddNamed(a.get(), "a", "", "data"));
  }
  const std::string before = testing_support::FileBytes(folder_ + "/old.yav");
  ASSERT_TRUE(Scan());
  // Closing before the comparison also catches bytes that would be written on close.
  cache_.closeAll();
  EXPECT_EQ(testing_support::FileBytes(folder_ + "/old.yav"), before);
}

// The entry is stored deflated, so its stored and uncompressed sizes differ. The result must be
// the metadata followed by the packed bytes, which shows that the data unpacked for the check is
// not what the caller gets.
TEST_F(UpdateCacheTest, FindsVerifiedEntryAndReturnsItsStoredBlock) {
  const std::string data(5000, 'z');
  const std::string metadata = SignedMetadata(data);
  const std::string packed = testing_support::Deflate(data);
  {
    auto a = Archive("disc.yav");
    ASSERT_TRUE(testing_support::AddNamed(a.get(), "file", metadata, packed, 1,
                                          static_cast<uint32_t>(data.size())));
  }
  ASSERT_TRUE(Scan());

  for (bool withMetadata : {true, false}) {
    // Without a metadata size the manifest accepts whatever metadata the
    // entry carries.
    YAV::BasicFileInfo wanted = Wanted("file", data, withMetadata ? metadata : "");
    // Built with the full metadata in both rounds. In the second round `wanted` starts with
    // metadata size 0, so a match shows that findFile copied the entry's own record back.
    YAV::BasicFileInfo expected = Wanted("file", data, metadata);
    expected.compressionType = 1;
    expected.storedSize = static_cast<uint32_t>(packed.size());
    EXPECT_EQ(Find(&wanted), metadata + packed);
    EXPECT_EQ(wanted.compressionType, 1);
    EXPECT_EQ(wanted.storedSize, expected.storedSize);
    EXPECT_EQ(wanted.metadataSize, expected.metadataSize);
    EXPECT_EQ(wanted.metadataHash, expected.metadataHash);
    EXPECT_EQ(wanted.uncompressedSize, expected.uncompressedSize);
  }
  // The ids come from the name alone, so empty data and metadata are enough here. The text is 52
  // characters long and fits the buffer easily.
  char line[128];
  std::snprintf(line, sizeof line, "Located file [%08X:%08X] in update archive [",
                Wanted("file", "", "").idHigh, Wanted("file", "", "").idLow);
  EXPECT_TRUE(log_.Contains(std::string(line) + folder_ + "\\disc.yav]", 4)) << log_.Dump();
}

// Each case spoils one thing, in an archive of its own. The first two differ from the request in
// size or metadata, so they are dropped silently before the block is read; the others fit the
// request and must fail at a certain check. "bytez" keeps the length of 16 so that only the digest
// can tell, and "the file's" has 10 bytes where the entry claims 16.
TEST_F(UpdateCacheTest, EntriesThatDoNotFitOrFailTheirCheckAreRefused) {
  const std::string data = "the file's bytes";
  const std::string good = SignedMetadata(data);
  // The hand-made strings are given explicit lengths because they begin with a zero byte; built
  // from the bare literal they would be empty.
  struct Case {
    const char* name;
    std::string metadata;  // what the entry carries
    std::string stored;
    uint16_t compression;
    std::string wantedMetadata;  // what the manifest expects
    uint32_t wantedSize;
    const char* line;  // expected log line, null: none of the checks ran
  } cases[] = {
      {"other size", good, data, 0, good, static_cast<uint32_t>(data.size() + 1), nullptr},
      {"other metadata", good, data, 0, RepositoryBuilder::MetadataRecord(4, "x"),
       static_cast<uint32_t>(data.size()), nullptr},
      {"wrong data", good, "the file's bytez", 0, "", static_cast<uint32_t>(data.size()),
       "fails check"},
      {"no check data", RepositoryBuilder::MetadataRecord(1, "x"), data, 0, "",
       static_cast<uint32_t>(data.size()), "Failed to read check data for"},
      {"two-byte check data", RepositoryBuilder::MetadataRecord(4, std::string("\0\2", 2)), data, 0,
       "", static_cast<uint32_t>(data.size()), "Check data length out of range for file"},
      {"unknown check type", RepositoryBuilder::MetadataRecord(4, CheckData(data, 7)), data, 0, "",
       static_cast<uint32_t>(data.size()), "Could not find check data type id [7] for file"},
      {"bad blocks", RepositoryBuilder::MetadataRecord(4, std::string("\0\2\0\5abc", 7)), data, 0,
       "", static_cast<uint32_t>(data.size()), "Failed to load check data using check type [2]"},
      {"short digest",
       RepositoryBuilder::MetadataRecord(
           4, std::string("\0\2", 2) +
                  [] {
                    // Correctly signed, but 31 bytes long, one short of a digest, so decoding
                    // succeeds and the length test has to refuse it.
                    std::vector<uint8_t> b =
                        SignPayload(MakeTestKeyPair(), std::vector<uint8_t>(31, 1));
                    return std::string(b.begin(), b.end());
                  }()),
       data, 0, "", static_cast<uint32_t>(data.size()), "Short check data using check type [2]"},
      {"broken stream", good, "not zlib at all", 1, "", static_cast<uint32_t>(data.size()),
       "Failed to decompress"},
      // Stored as is, yet shorter than the size the entry claims: the
      // verified bytes would not be the file the manifest describes.
      {"stored shorter", SignedMetadata("the file's"), "the file's", 0, "",
       static_cast<uint32_t>(data.size()), "Failed to decompress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Path("u.yav");
    {
      std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path, YAV::kOpenCreate));
      // The entry claims the full size of `data` whatever is actually stored, so a shortened
      // payload still gets past the size comparison in findFile.
      ASSERT_TRUE(testing_support::AddNamed(a.get(), "file", c.metadata, c.stored, c.compression,
                                            static_cast<uint32_t>(data.size())));
    }
    UpdateCache cache;
    CapturingLogger log;
    cache.setLogger(&log);
    cache.setKeyTable(&keys_);
    ASSERT_TRUE(cache.scanUpdatePath(WideString(dir.path().c_str())));
    ASSERT_EQ(cache.archiveCount(), 1u);
    // Drops the line logged by the scan; otherwise the cases that expect an empty log would fail.
    log.Clear();
    // Just the length of this filler counts, because Wanted takes nothing but the size from its
    // data.
    YAV::BasicFileInfo wanted = Wanted("file", std::string(c.wantedSize, ' '), c.wantedMetadata);
    // Kept to show that a refused search leaves the caller's record as it was.
    const YAV::BasicFileInfo before = wanted;
    EXPECT_EQ(cache.findFile(&wanted), nullptr);
    EXPECT_EQ(wanted.storedSize, before.storedSize);
    EXPECT_EQ(wanted.metadataHash, before.metadataHash);
    if (c.line == nullptr) {
      EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    } else {
      EXPECT_TRUE(log.Contains(c.line, 1)) << log.Dump();
    }
  }
}

// All three archives hold the same id and data, but the signature in a.yav covers other bytes. The
// search must fail there, go on to b.yav and stop before c.yav.
TEST_F(UpdateCacheTest, ArchiveWhosePathSortsFirstIsTriedFirst) {
  const std::string data = "shared entry";
  {
    auto a = Archive("a.yav");
    ASSERT_TRUE(testing_support::AddNamed(a.get(), "file", SignedMetadata("other bytes"), data));
    auto b = Archive("b.yav");
    ASSERT_TRUE(testing_support::AddNamed(b.get(), "file", SignedMetadata(data), data));
    auto c = Archive("c.yav");
    ASSERT_TRUE(testing_support::AddNamed(c.get(), "file", SignedMetadata(data), data));
  }
  ASSERT_TRUE(Scan());
  ASSERT_EQ(cache_.archiveCount(), 3u);
  // Asks without metadata on purpose: given the good metadata, a.yav would drop out at the hash
  // comparison and its digest would not be tested.
  YAV::BasicFileInfo wanted = Wanted("file", data, "");
  EXPECT_EQ(Find(&wanted), SignedMetadata(data) + data);
  EXPECT_TRUE(log_.Contains("fails check", 1));
  EXPECT_TRUE(log_.Contains("in update archive [" + folder_ + "\\b.yav]", 4)) << log_.Dump();
  EXPECT_FALSE(log_.Contains("c.yav]", 4));
}

// Calls loadRawFileWithVerify directly, with no scan, so that the record can be falsified
// independently of the archive.
TEST_F(UpdateCacheTest, RecordThatDisagreesWithTheEntryIsRefusedWithoutOverreading) {
  const std::string data = "abc";
  const std::string metadata = SignedMetadata(data);
  std::unique_ptr<YAV::iYavArchive> a = Archive("u.yav");
  ASSERT_TRUE(testing_support::AddNamed(a.get(), "file", metadata, data));
  YAV::BasicFileInfo info;
  ASSERT_TRUE(a->GetBasicFileInfo("file", &info));
  std::unique_ptr<DataIO::iMemoryBuffer> ok(cache_.loadRawFileWithVerify(a.get(), info));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(Text(ok.get()), metadata + data);

  // Raises one of the two sizes per round. Either way the expected total is 4096 more than the
  // block holds, so the load must stop before it uses those sizes to reach into the block.
  for (int which = 0; which < 2; ++which) {
    YAV::BasicFileInfo bad = info;
    if (which == 0) bad.metadataSize += 4096;
    if (which == 1) bad.storedSize += 4096;
    log_.Clear();
    EXPECT_EQ(cache_.loadRawFileWithVerify(a.get(), bad), nullptr);
    EXPECT_TRUE(log_.Contains("Failed to read raw data for", 1)) << log_.Dump();
  }
  YAV::BasicFileInfo wrongHash = info;
  // The sizes are still right, so the block passes the length test and is refused at the metadata
  // hash.
  wrongHash.metadataHash ^= 1;
  EXPECT_EQ(cache_.loadRawFileWithVerify(a.get(), wrongHash), nullptr);
  EXPECT_TRUE(log_.Contains("Invalid metadata for", 1)) << log_.Dump();
}

TEST_F(UpdateCacheTest, NoKeyTableFailsEveryCheck) {
  const std::string data = "abc";
  {
    auto a = Archive("u.yav");
    ASSERT_TRUE(testing_support::AddNamed(a.get(), "file", SignedMetadata(data), data));
  }
  // The scan still keeps the archive, because keys are not consulted until an entry's check data
  // is verified.
  cache_.setKeyTable(nullptr);
  ASSERT_TRUE(Scan());
  YAV::BasicFileInfo wanted = Wanted("file", data, "");
  EXPECT_EQ(Find(&wanted), "(none)");
  EXPECT_TRUE(log_.Contains("Could not find check data type id [2]", 1));
}

TEST_F(UpdateCacheTest, RemoveArchiveMatchesEitherSeparatorButNotOtherCase) {
  const std::string data = "abc";
  {
    auto a = Archive("u.yav");
    ASSERT_TRUE(testing_support::AddNamed(a.get(), "file", SignedMetadata(data), data));
    auto b = Archive("v.yav");
    ASSERT_TRUE(testing_support::AddNamed(b.get(), "file", SignedMetadata(data), data));
  }
  ASSERT_TRUE(Scan());
  ASSERT_EQ(cache_.archiveCount(), 2u);
  // Kept as "<folder>\u.yav"; the folder itself holds "/".
  EXPECT_FALSE(cache_.removeArchive(WideString((folder_ + "/U.yav").c_str())));
  EXPECT_TRUE(cache_.removeArchive(WideString((folder_ + "/u.yav").c_str())));
  // The same path again: its archive has just been removed, so there is nothing left to find.
  EXPECT_FALSE(cache_.removeArchive(WideString((folder_ + "/u.yav").c_str())));
  std::string backslashed = folder_ + "\\v.yav";
  // Turns the separators inside the folder part round as well, so the path matches only if both
  // sides are folded.
  for (char& ch : backslashed) {
    if (ch == '/') ch = '\\';
  }
  EXPECT_TRUE(cache_.removeArchive(WideString(backslashed.c_str())));
  EXPECT_EQ(cache_.archiveCount(), 0u);
  YAV::BasicFileInfo wanted = Wanted("file", data, "");
  EXPECT_EQ(Find(&wanted), "(none)");
  // Closed: the file can go.
  EXPECT_TRUE(testing_support::UnlinkFile(folder_ + "/u.yav"));
}

}  // namespace
}  // namespace UpdateCache
