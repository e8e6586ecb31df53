/*
 * Checks the record codecs and the version, table size and free slot rules, and the file id hash.
 * Images from YavImageBuilder are decoded and compared with the values the builder was given, then
 * encoded again and compared with the image byte for byte, in both byte orders. Small direct cases
 * cover the rest.
 */
#include "archive/format.h"

#include <gtest/gtest.h>

#include "archive/file_id.h"
#include "tests/support/yav_image_builder.h"

namespace {

using testing_support::RawEntry;
using testing_support::YavImageBuilder;

TEST(ArchiveFormat, HeaderDecodesInBothByteOrders) {
  for (bool big : {false, true}) {
    std::vector<uint8_t> image = YavImageBuilder(big)
                                     .Version(4)
                                     .FirstTable(0x0102030405060708ull)
                                     .DefaultTableSize(77)
                                     .FileCount(3)
                                     .Sequences(9, 0xFFFFFFFFu)
                                     .Build();
    ASSERT_TRUE(YAV::HasArchiveMagic(image.data()));
    YAV::MarkerOrder order = YAV::MarkerOrderOf(image.data());
    ASSERT_EQ(order, big ? YAV::MarkerOrder::kBigEndian : YAV::MarkerOrder::kLittleEndian);
    YAV::ArchiveHeader h;
    YAV::DecodeHeader(image.data(), big, &h);
    EXPECT_EQ(h.version, 4u);
    EXPECT_EQ(h.firstTableOffset, 0x0102030405060708ull);
    EXPECT_EQ(h.defaultTableSize, 77u);
    EXPECT_EQ(h.fileCount, 3u);
    EXPECT_EQ(h.confirmSeq, 9u);
    EXPECT_EQ(h.writeSeq, 0xFFFFFFFFu);

    uint8_t again[YAV::kHeaderSize];
    YAV::EncodeHeader(h, big, again);
    // Covers all 36 bytes, including the magic and the marker, which no expectation above reads
    // from `h`.
    EXPECT_EQ(0, memcmp(again, image.data(), YAV::kHeaderSize));
  }
}

TEST(ArchiveFormat, MarkerBytesOnDisk) {
  std::vector<uint8_t> little = YavImageBuilder(false).Build();
  std::vector<uint8_t> big = YavImageBuilder(true).Build();
  EXPECT_EQ(std::vector<uint8_t>(little.begin() + 8, little.begin() + 12),
            (std::vector<uint8_t>{0x43, 0xEC, 0x23, 0xFD}));
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + 8, big.begin() + 12),
            (std::vector<uint8_t>{0xFD, 0x23, 0xEC, 0x43}));

  std::vector<uint8_t> odd = YavImageBuilder().Marker(0x12345678).Build();
  EXPECT_EQ(YAV::MarkerOrderOf(odd.data()), YAV::MarkerOrder::kInvalid);
  std::vector<uint8_t> bad_magic = YavImageBuilder().Magic("YAW").Build();
  EXPECT_FALSE(YAV::HasArchiveMagic(bad_magic.data()));
  // The first three letters match here; only the fourth byte, which must be zero, is wrong.
  std::vector<uint8_t> unterminated = YavImageBuilder().Magic("YAVX").Build();
  EXPECT_FALSE(YAV::HasArchiveMagic(unterminated.data()));
}

TEST(ArchiveFormat, EntryMatchesIndependentEncoding) {
  RawEntry raw;
  raw.blockOffset = 0x1122334455667788ull;
  raw.metadataSize = 8;
  raw.storedSize = 0x01020304;
  raw.uncompressedSize = 0xA0B0C0D0;
  raw.idHigh = 0xDEADBEEF;
  raw.idLow = 0x0BADF00D;
  raw.metadataHash = 0x5555AAAA;
  raw.compressionType = 0x0102;
  for (bool big : {false, true}) {
    std::vector<uint8_t> image = YavImageBuilder(big).Table(512, 1, 0).Entry(512, 0, raw).Build();
    YAV::FileTableHeader th;
    YAV::DecodeTableHeader(&image[512], big, &th);
    EXPECT_EQ(th.entryCount, 1u);
    EXPECT_EQ(th.nextTableOffset, 0u);
    YAV::FileTableEntry e;
    // The table head takes 12 bytes from 512, so slot 0 starts at 524.
    YAV::DecodeEntry(&image[524], big, &e);
    EXPECT_EQ(e.blockOffset, raw.blockOffset);
    EXPECT_EQ(e.storedSize, raw.storedSize);
    EXPECT_EQ(e.uncompressedSize, raw.uncompressedSize);
    EXPECT_EQ(e.Id(), 0xDEADBEEF0BADF00Dull);
    EXPECT_EQ(e.compressionType, 0x0102);
    uint8_t again[YAV::kEntrySize];
    YAV::EncodeEntry(e, big, again);
    // Also checks metadataSize and metadataHash, which are not compared one by one above.
    EXPECT_EQ(0, memcmp(again, &image[524], YAV::kEntrySize));
  }
}

TEST(ArchiveFormat, VersionAndTableSizeRules) {
  struct Case {
    uint32_t version;
    // The limit lies between 3 and 4. There is no upper one, so even the largest number counts as
    // readable.
    bool readable;
  } cases[] = {{0, false}, {3, false}, {4, true}, {5, true}, {6, true}, {0xFFFFFFFF, true}};
  for (const Case& c : cases) EXPECT_EQ(YAV::IsReadableVersion(c.version), c.readable) << c.version;

  EXPECT_EQ(YAV::EffectiveDefaultTableSize(0), 1000u);
  EXPECT_EQ(YAV::EffectiveDefaultTableSize(1), 1u);
  EXPECT_EQ(YAV::EffectiveDefaultTableSize(5000), 5000u);
  EXPECT_EQ(YAV::EffectiveDefaultTableSize(0xFFFFFFFF), YAV::kMaxDefaultTableSize);
}

TEST(ArchiveFormat, FreeSlotRule) {
  YAV::FileTableEntry e;
  EXPECT_TRUE(e.IsFreeSlot());
  e.metadataSize = 12;  // metadata alone does not make a file
  EXPECT_TRUE(e.IsFreeSlot());
  // The offset alone makes the slot used, although the stored size is still zero.
  e.blockOffset = 600;  // an empty file at a real offset
  e.metadataSize = 0;
  EXPECT_FALSE(e.IsFreeSlot());
}

TEST(ArchiveFileId, EmptyNameAndDistinctNames) {
  uint32_t hi = 0, lo = 0;
  YAV::ComputeFileId("", &hi, &lo);
  EXPECT_EQ(hi, 0xdeadbeefu);
  EXPECT_EQ(lo, 0xdeadbeefu);

  // These are the two halves that lookup3's hashlittle2 gives for this text with zero seeds, so
  // they pin the hash and which half is the high one.
  YAV::ComputeFileId("Four score and seven years ago", &hi, &lo);
  EXPECT_EQ(hi, 0x17770551u);
  EXPECT_EQ(lo, 0xce7226e6u);

  const char* pairs[][2] = {{"data/file.txt", "Data/file.txt"},
                            {"data/file.txt", "data\\file.txt"}};
  for (auto& p : pairs) {
    uint32_t h1, l1, h2, l2;
    YAV::ComputeFileId(p[0], &h1, &l1);
    YAV::ComputeFileId(p[1], &h2, &l2);
    // Two ids are the same only if both halves match. Letter case and slash direction count as
    // part of the name, with no normalising before the hash.
    EXPECT_FALSE(h1 == h2 && l1 == l2) << p[0] << " vs " << p[1];
  }
}

}  // namespace
