/*
 * Checks the lookup3 hash against fixed known results and against a second, byte-by-byte
 * implementation. The reference takes its seeds and returns its results through the same two
 * pointers, as the two-result function does, so both start from equal copies and are compared
 * afterwards. The one-result function is compared with the reference's first result, run with a
 * second seed of 0.
 */
#include "foundation/lookup3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Byte-at-a-time lookup3, kept as plain as possible so it can stand as the
// reference for the word-reading version under test.
uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Laid out by hand: the reference keeps the published layout.
// clang-format off
void RefHash(const uint8_t* k, size_t length, uint32_t* pc, uint32_t* pb) {
  // The pointers hold the seeds on entry and the results on return, so callers must set them again
  // before each call.
  uint32_t a = 0xdeadbeef + static_cast<uint32_t>(length) + *pc;
  uint32_t b = a;
  uint32_t c = a + *pb;
  while (length > 12) {
    // Bytes are joined lowest first, which gives the same words on any host. The casts matter: a
    // byte of 0x80 or more shifted by 24 as an int would not fit.
    a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
    b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
    c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
    length -= 12;
    k += 12;
  }
  // Between 1 and 12 bytes are left unless the input was empty. Each case falls into the next
  // lower one: with 5 left, k[4] goes into b and then k[3] down to k[0] into a.
  switch (length) {
    case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
    case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    // Reached only for empty input, since the loop stops at 12 or fewer bytes and never uses up
    // the last block. The state is returned without the final mixing.
    case 0: *pc = c; *pb = b; return;
  }
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
  *pc = c;
  *pb = b;
}
// clang-format on

const char kFourScore[] = "Four score and seven years ago";

TEST(Lookup3Test, PublishedValues) {
  // Nothing is mixed for empty input, so the result is the start value plus a length of 0 and a
  // seed of 0.
  EXPECT_EQ(Lookup3Hash("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(Lookup3Hash(nullptr, 0, 0), 0xdeadbeefu);
  // The text has 30 characters without its terminator: two full blocks and a tail of 6.
  EXPECT_EQ(Lookup3Hash(kFourScore, 30, 0), 0x17770551u);
  EXPECT_EQ(Lookup3Hash(kFourScore, 30, 1), 0xcd628161u);

  uint32_t primary = 0, secondary = 0;
  Lookup3Hash2("", 0, &primary, &secondary);
  EXPECT_EQ(primary, 0xdeadbeefu);
  EXPECT_EQ(secondary, 0xdeadbeefu);

  primary = 0;
  secondary = 0;
  Lookup3Hash2(kFourScore, 30, &primary, &secondary);
  EXPECT_EQ(primary, 0x17770551u);
  EXPECT_EQ(secondary, 0xce7226e6u);
}

// Every length across several twelve-byte blocks and every misalignment,
// each in an allocation that ends exactly at the data, so a read past the
// end shows under AddressSanitizer.
TEST(Lookup3Test, MatchesReferenceForEveryLengthAndAlignment) {
  const struct {
    uint32_t primary;
    uint32_t secondary;
  } seeds[] = {{0, 0}, {1, 0}, {0, 1}, {0x9e3779b9u, 0x7f4a7c15u}};
  // Lengths up to 40 cover every tail from 1 to 12 bytes after no, one and two full blocks, and
  // the start of a fourth block.
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t offset = 0; offset < 4; ++offset) {
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[offset + length]);
      uint8_t* data = buffer.get() + offset;
      for (size_t i = 0; i < length; ++i) {
        // The pattern varies with position and length and includes bytes of 0x80 and above, which
        // would expose a sign extension.
        data[i] = static_cast<uint8_t>(i * 37 + length * 11 + 0x80);
      }
      for (const auto& seed : seeds) {
        SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset << " seeds "
                                        << seed.primary << "/" << seed.secondary);
        uint32_t refPrimary = seed.primary, refSecondary = seed.secondary;
        RefHash(data, length, &refPrimary, &refSecondary);
        uint32_t primary = seed.primary, secondary = seed.secondary;
        Lookup3Hash2(data, length, &primary, &secondary);
        EXPECT_EQ(primary, refPrimary);
        EXPECT_EQ(secondary, refSecondary);

        // A second seed of 0 leaves c equal to a and b at the start, which is how the one-result
        // form begins.
        uint32_t onePrimary = seed.primary, oneSecondary = 0;
        RefHash(data, length, &onePrimary, &oneSecondary);
        EXPECT_EQ(Lookup3Hash(data, length, seed.primary), onePrimary);
      }
    }
  }
}

}  // namespace
