/*
 * Runs the manifest cache against real archive files in a scratch folder, then the option
 * snapshots stored through it. Tests write and read through the cache, and where the stored form
 * matters they close it and open the same archive directly to see sizes, compression type or free
 * space. Damaged, read-only and half-empty archives are prepared on disk before the cache opens
 * them. The snapshot tests build on the same fixture with the cache already open, and compare a
 * variable store with the bytes last stored for a product.
 */
#include "engine/manifest_cache.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "engine/option_snapshot.h"
#include "engine/remote_location.h"
#include "engine/variable_store.h"
#include "foundation/memory_buffer.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wide_string_printer.h"
#include "tests/support/yav_image_builder.h"

namespace PatchClient {
namespace {

using testing_support::CapturingLogger;
using testing_support::ScratchDir;

std::unique_ptr<DataIO::iMemoryBuffer> Buffer(const std::string& bytes) {
  std::unique_ptr<DataIO::DataMemoryBuffer> b(
      new DataIO::DataMemoryBuffer(static_cast<int64_t>(bytes.size())));
  // Skipped for no bytes, since memcpy requires valid pointers even when the length is zero.
  if (!bytes.empty()) std::memcpy(b->GetData(), bytes.data(), bytes.size());
  return b;
}

// Takes the length from the buffer, so zero bytes inside the data are kept. It does not check for
// null; a caller asserts that first where a read may find nothing.
std::string Text(DataIO::iMemoryBuffer* b) {
  return std::string(reinterpret_cast<const char*>(b->GetData()),
                     static_cast<size_t>(b->GetSize()));
}

RemoteLocation ForProduct(const char16_t* product) {
  RemoteLocation location;
  location.SetProductName(product);
  return location;
}

// An incompressible run of bytes.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 0x12345678;
  for (char& c : s) {
    // A fixed seed gives the same bytes on every run, and unsigned overflow wraps by definition.
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods, which a compressor could exploit.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class ManifestCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("mft.yav");
    cache_.setLogger(&log_);
  }

  // The cached entry as the archive itself lists it.
  YAV::BasicFileInfo Stored(const std::string& key) {
    // The cache lets go of the archive before it is opened a second time here. It stays closed
    // afterwards, so a test has to open it again before it reads or writes through it.
    cache_.close();
    std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path_, 0));
    YAV::BasicFileInfo info;
    EXPECT_TRUE(a != nullptr && a->GetBasicFileInfo(key.c_str(), &info)) << key;
    return info;
  }

  // The order matters: members are destroyed in reverse, so the cache goes first, and closing its
  // archive may still log to log_ and touch the file in dir_.
  ScratchDir dir_;
  std::string path_;
  CapturingLogger log_;
  ManifestCache cache_;
};

TEST_F(ManifestCacheTest, MissingCacheIsCreatedAndFilesRoundTripUnderProductKeys) {
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  EXPECT_TRUE(testing_support::PathExists(path_));

  // Equal bytes compress well, so the round trip also passes through the compressed form.
  const std::string manifest(3000, 'm');
  auto data = Buffer(manifest);
  ASSERT_TRUE(cache_.writeFile(ForProduct(u"game"), u"packs\\manifest.xml", data.get()));
  EXPECT_TRUE(log_.Contains("Writing file [game\\packs\\manifest.xml] to cache.", 4));

  std::unique_ptr<DataIO::iMemoryBuffer> back(
      cache_.readFile(ForProduct(u"game"), u"packs\\manifest.xml"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Text(back.get()), manifest);
  EXPECT_TRUE(log_.Contains("Reading file [game\\packs\\manifest.xml] from cache.", 4));
  // Another product's file of the same name is another entry.
  EXPECT_EQ(cache_.readFile(ForProduct(u"other"), u"packs\\manifest.xml"), nullptr);

  // The entries survive a close and a reopen.
  cache_.close();
  EXPECT_TRUE(log_.Contains("Manifest archive [" + path_ + "] closed.", 4));
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  back.reset(cache_.readFile(ForProduct(u"game"), u"packs\\manifest.xml"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Text(back.get()), manifest);

  EXPECT_TRUE(cache_.deleteFile(ForProduct(u"game"), u"packs\\manifest.xml"));
  EXPECT_EQ(cache_.readFile(ForProduct(u"game"), u"packs\\manifest.xml"), nullptr);
  EXPECT_FALSE(cache_.deleteFile(ForProduct(u"game"), u"packs\\manifest.xml"));
}

TEST_F(ManifestCacheTest, KeysJoinProductAndName) {
  // A null and an empty product name both give the bare file name, and "game\" shows that a
  // separator already there is not doubled.
  struct Case {
    const char16_t* product;
    const char16_t* name;
    const char16_t* key;
  } cases[] = {
      {nullptr, u"patcher.pspec", u"patcher.pspec"},
      {u"", u"game.prod", u"game.prod"},
      {u"game", u"game.prod.sig", u"game\\game.prod.sig"},
      {u"game\\", u"options", u"game\\options"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifestCacheKey(ForProduct(c.product), c.name), c.key);
  }
  // A file of a product without a name lies under its own name, where a
  // description placed by hand ("patcher.pspec") is found.
  cache_.close();
  {
    // The inner scope destroys this archive before the cache opens the same file.
    std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path_, YAV::kOpenCreate));
    ASSERT_TRUE(testing_support::AddNamed(a.get(), "patcher.pspec", "", "<x/>"));
  }
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  std::unique_ptr<DataIO::iMemoryBuffer> back(cache_.readFile(RemoteLocation(), u"patcher.pspec"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Text(back.get()), "<x/>");
}

TEST_F(ManifestCacheTest, StoresCompressedOnlyWhenThatFits) {
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  const std::string text(4000, 'a');
  const std::string noise = Noise(4000);
  auto a = Buffer(text), b = Buffer(noise), empty = Buffer("");
  ASSERT_TRUE(cache_.writeFile(ForProduct(u"p"), u"text", a.get()));
  ASSERT_TRUE(cache_.writeFile(ForProduct(u"p"), u"noise", b.get()));
  // With a length of 0 compression is not tried, so the entry keeps type 0. Reading it later gives
  // an empty buffer, not the null that means no such file.
  ASSERT_TRUE(cache_.writeFile(ForProduct(u"p"), u"empty", empty.get()));

  YAV::BasicFileInfo info = Stored("p\\text");
  EXPECT_EQ(info.compressionType, 1);
  EXPECT_EQ(info.uncompressedSize, 4000u);
  EXPECT_LT(info.storedSize, 4000u);
  EXPECT_EQ(info.metadataSize, 0u);
  // The compressor gets an output buffer of only the data's own 4000 bytes. Noise does not fit
  // into that once compressed, so the original bytes are stored with type 0.
  info = Stored("p\\noise");
  EXPECT_EQ(info.compressionType, 0);
  EXPECT_EQ(info.storedSize, 4000u);
  info = Stored("p\\empty");
  EXPECT_EQ(info.compressionType, 0);
  EXPECT_EQ(info.storedSize, 0u);

  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  for (const auto& [name, bytes] : {std::pair<const char16_t*, std::string>{u"text", text},
                                    {u"noise", noise},
                                    {u"empty", ""}}) {
    std::unique_ptr<DataIO::iMemoryBuffer> back(cache_.readFile(ForProduct(u"p"), name));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Text(back.get()), bytes);
  }
  // A rewrite replaces the old copy.
  auto c = Buffer("new");
  // A zlib stream spends six bytes on header and checksum alone, so these three bytes are stored
  // as they are, in place of a compressed copy.
  ASSERT_TRUE(cache_.writeFile(ForProduct(u"p"), u"text", c.get()));
  std::unique_ptr<DataIO::iMemoryBuffer> back(cache_.readFile(ForProduct(u"p"), u"text"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Text(back.get()), "new");
}

// The cache is never opened here. Each method tests for a missing archive before it logs, which is
// why even the read and write attempts leave no line.
TEST_F(ManifestCacheTest, ClosedCacheAnswersNothingAndLogsNothing) {
  auto data = Buffer("x");
  EXPECT_EQ(cache_.readFile(ForProduct(u"p"), u"a"), nullptr);
  EXPECT_FALSE(cache_.writeFile(ForProduct(u"p"), u"a", data.get()));
  EXPECT_FALSE(cache_.deleteFile(ForProduct(u"p"), u"a"));
  EXPECT_FALSE(cache_.repackIfFragmented());
  cache_.close();
  EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
}

// It holds only copies of what the servers have: an unreadable one would
// fail every run, so it is kept aside and an empty one takes its place.
TEST_F(ManifestCacheTest, FileThatIsNoArchiveIsKeptAsideForAnEmptyCache) {
  const std::string junk = "this is not an archive, not even close";
  dir_.WriteFile("mft.yav", junk);
  ASSERT_TRUE(cache_.open(WideString(path_.c_str()))) << log_.Dump();
  EXPECT_EQ(cache_.readFile(ForProduct(u"p"), u"a"), nullptr);
  // The set-aside copy is kept byte for byte; open() does not remove it, as that waits for
  // rebuilt() once the run has succeeded.
  EXPECT_EQ(ScratchDir::ReadFile(path_ + ".damaged"), junk);
  EXPECT_TRUE(log_.Contains("moved to")) << log_.Dump();
  auto data = Buffer("x");
  EXPECT_TRUE(cache_.writeFile(ForProduct(u"p"), u"a", data.get()));
}

TEST_F(ManifestCacheTest, ReadOnlyCacheIsMadeWritable) {
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  cache_.close();
  // Done while the cache is closed, so that the next open is the one that meets the read-only file
  // and has to clear the flag.
  ASSERT_TRUE(testing_support::SetFileModeBits(path_, 0444));
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  EXPECT_NE(testing_support::FileModeBits(path_) & 0200, 0u);
  auto data = Buffer("x");
  EXPECT_TRUE(cache_.writeFile(ForProduct(u"p"), u"a", data.get()));
}

// An archive of `size` bytes whose only file (`used` bytes of header, table
// and data in all) lies at the front, the rest being free space at the end.
uint64_t UsedBytesOfOneFileImage(const std::string& path, uint64_t size) {
  testing_support::YavImageBuilder image;
  image.FirstTable(512).Table(512, 4, 0).FileCount(1);
  // The name is the key the cache forms for product "game" and file "game.prod", so the file can
  // be read back through the cache.
  image.File(512, 0, "game\\game.prod", 1024, {}, std::vector<uint8_t>(488, 'p'));
  if (size != 0) image.Size(size);
  EXPECT_TRUE(image.WriteTo(path));
  return 1024 + 488;
}

TEST_F(ManifestCacheTest, RepacksOnOpenFromHalfOfTheFileFree) {
  // Learn the free space of the image without a tail; the tail then sets
  // the share of waste exactly.
  UsedBytesOfOneFileImage(path_, 0);
  uint64_t baseFree = 0, baseSize = 0;
  {
    std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path_, 0));
    ASSERT_NE(a, nullptr);
    baseFree = a->GetFreeSpace();
    baseSize = a->GetArchiveSize();
  }
  // With less than half of the bare image free, used * 2 is longer than the image, which leaves
  // room for a tail.
  ASSERT_LT(baseFree * 2, baseSize);
  // size - used = free: free * 100 / size = 50 exactly, and just below 50.
  const uint64_t used = baseSize - baseFree;
  struct Case {
    uint64_t size;
    bool repacked;
  } cases[] = {{used * 2, true}, {used * 2 - 10, false}};
  for (const Case& c : cases) {
    UsedBytesOfOneFileImage(path_, c.size);
    ASSERT_EQ(testing_support::FileLength(path_), c.size);
    const std::string before = testing_support::FileBytes(path_);
    // The same truncating division as in repackIfFragmented. If `used` were 1000, a size of 2000
    // would give 1000 * 100 / 2000 = 50 and be repacked, while 1990 would give 990 * 100 / 1990 =
    // 49.7, cut to 49, and be left alone.
    const uint64_t percent = (c.size - used) * 100 / c.size;
    EXPECT_EQ(percent, c.repacked ? 50u : 49u);
    // True in both cases, since needing no repack also counts as success; only the file itself
    // shows afterwards whether one ran.
    ASSERT_TRUE(cache_.open(WideString(path_.c_str()))) << c.size;
    std::unique_ptr<DataIO::iMemoryBuffer> back(cache_.readFile(ForProduct(u"game"), u"game.prod"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Text(back.get()), std::string(488, 'p'));
    cache_.close();
    // A repack leaves little free space (its consolidated table may even
    // make the file longer); no repack leaves the file as it was.
    if (c.repacked) {
      std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path_, 0));
      ASSERT_NE(a, nullptr);
      // Less than half free also means that the next open will not repack again.
      EXPECT_LT(a->GetFreeSpace() * 2, a->GetArchiveSize());
    } else {
      EXPECT_EQ(testing_support::FileBytes(path_), before);
    }
  }
}

TEST_F(ManifestCacheTest, FreshCacheIsNotRepackedOnEveryOpen) {
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  // Noise is stored at its full 2000 bytes, so the archive has real content to weigh against its
  // free space.
  auto data = Buffer(Noise(2000));
  ASSERT_TRUE(cache_.writeFile(ForProduct(u"p"), u"a", data.get()));
  cache_.close();
  const uint64_t length = testing_support::FileLength(path_);
  ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  cache_.close();
  EXPECT_EQ(testing_support::FileLength(path_), length);
}

class OptionSnapshotTest : public ManifestCacheTest {
 protected:
  // The base goes first because it sets the path and the logger that open() uses. A fatal failure
  // here keeps the test body from running.
  void SetUp() override {
    ManifestCacheTest::SetUp();
    ASSERT_TRUE(cache_.open(WideString(path_.c_str())));
  }
  VariableStore store_;
};

TEST_F(OptionSnapshotTest, EncodesCountThenLowerCasedNamesAndValuesInOrder) {
  EXPECT_EQ(Text(serializeOptions(&store_).get()), std::string(1, '\0'));
  EXPECT_EQ(Text(serializeOptions(nullptr).get()), std::string(1, '\0'));
  store_.set(u"B.Second", u"v\u00e9");
  store_.set(u"a.first", u"");
  store_.set(u"c.none", nullptr);
  const std::string expected = std::string("\x03") + "\x07" + "a.first" + '\0' + "\x08" +
                               "b.second" + "\x03" + "v\xc3\xa9" + "\x06" + "c.none" + '\0';
  EXPECT_EQ(Text(serializeOptions(&store_).get()), expected);
}

TEST_F(OptionSnapshotTest, StoredSnapshotComparesUntilAVariableChanges) {
  const RemoteLocation game = ForProduct(u"game");
  EXPECT_FALSE(optionsUnchanged(&cache_, &store_, game, &log_));
  EXPECT_TRUE(
      log_.Contains("Options file for product [game] does not exist in manifest cache.", 4));

  // The empty store's snapshot is the single byte 0, and compares equal.
  ASSERT_TRUE(storeOptions(&cache_, &store_, game, &log_));
  std::unique_ptr<DataIO::iMemoryBuffer> stored(cache_.readFile(game, u"options"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Text(stored.get()), std::string(1, '\0'));
  EXPECT_TRUE(optionsUnchanged(&cache_, &store_, game, &log_));

  store_.set(u"client.setting.language", u"en");
  ASSERT_TRUE(storeOptions(&cache_, &store_, game, &log_));
  EXPECT_TRUE(optionsUnchanged(&cache_, &store_, game, &log_));
  // Another product has no snapshot of its own.
  EXPECT_FALSE(optionsUnchanged(&cache_, &store_, ForProduct(u"other"), &log_));

  store_.set(u"client.setting.language", u"de");
  EXPECT_FALSE(optionsUnchanged(&cache_, &store_, game, &log_));
  // Going back to "en" matches again without a new store, because the contents are compared and
  // not whether something was set in between.
  store_.set(u"client.setting.language", u"en");
  EXPECT_TRUE(optionsUnchanged(&cache_, &store_, game, &log_));
  // Even an empty value counts: the snapshot now has two variables where the stored one has one.
  store_.set(u"extra", u"");
  EXPECT_FALSE(optionsUnchanged(&cache_, &store_, game, &log_));
}

TEST_F(OptionSnapshotTest, FailedStoreIsLogged) {
  // A closed cache refuses the write without a line of its own, so the logged failure comes from
  // storeOptions.
  cache_.close();
  EXPECT_FALSE(storeOptions(&cache_, &store_, ForProduct(u"game"), &log_));
  EXPECT_TRUE(
      log_.Contains("Failed to write options file for product [game] into manifest cache.", 1));
}

}  // namespace
}  // namespace PatchClient
