// The digit-at-a-time conversions agree with LibTomMath's own byte-at-a-time
// ones for every length around the digit boundaries, leading zeros included.
#include "foundation/big_number_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Ties an mp_int's digits to a scope, so an ASSERT that returns early still frees them. Copying is
// disabled because two objects would clear the same digit array.
class Number {
 public:
  Number() { EXPECT_EQ(mp_init(&value_), MP_OKAY); }
  ~Number() { mp_clear(&value_); }
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  mp_int* get() { return &value_; }

 private:
  mp_int value_;
};

// Repeatable pseudo-random bytes: the same arguments give the same input on every run. The
// generator also steps through the leading zeros, so the bytes after them do not depend on how
// many there are. Bits 16-23 are used because the lowest bits of such a generator repeat after a
// few steps.
std::vector<unsigned char> Bytes(size_t size, uint32_t seed, size_t leadingZeros) {
  std::vector<unsigned char> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = i < leadingZeros ? 0 : static_cast<unsigned char>(x >> 16);
  }
  return bytes;
}

TEST(BigNumberBytesTest, AgreesWithLibTomMathOnEveryLength) {
  for (size_t size = 0; size <= 300; ++size) {
    for (size_t zeros : {size_t{0}, size_t{1}, size / 2, size}) {
      // Drops the one-leading-zero case for size 0.
      if (zeros > size) continue;
      SCOPED_TRACE(testing::Message() << size << " bytes, " << zeros << " leading zeros");
      const std::vector<unsigned char> bytes = Bytes(size, static_cast<uint32_t>(size), zeros);
      Number ours, theirs;
      ASSERT_EQ(BigNumberFromBytes(ours.get(), bytes.data(), bytes.size()), MP_OKAY);
      ASSERT_EQ(mp_from_ubin(theirs.get(), bytes.data(), bytes.size()), MP_OKAY);
      ASSERT_EQ(mp_cmp(ours.get(), theirs.get()), MP_EQ);
      EXPECT_EQ(ours.get()->used, theirs.get()->used);

      // The spare byte keeps the buffer non-empty when size is 0.
      std::vector<unsigned char> out(size + 1, 0xAA);
      size_t written = 99;
      // Converts the library's number, so a mistake in BigNumberFromBytes cannot cancel one in
      // BigNumberToBytes.
      ASSERT_EQ(BigNumberToBytes(theirs.get(), out.data(), out.size(), &written), MP_OKAY);
      const std::vector<unsigned char> expected(bytes.begin() + zeros, bytes.end());
      // Leading zeros of the input that come from random bytes are dropped too.
      size_t first = 0;
      while (first < expected.size() && expected[first] == 0) ++first;
      // With all bytes zero, first reaches the end and the expected length is 0.
      ASSERT_EQ(written, expected.size() - first);
      EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + written),
                std::vector<unsigned char>(expected.begin() + first, expected.end()));
    }
  }
}

TEST(BigNumberBytesTest, ReusedNumberAndShortBuffer) {
  Number number;
  const std::vector<unsigned char> big = Bytes(200, 7, 0);
  ASSERT_EQ(BigNumberFromBytes(number.get(), big.data(), big.size()), MP_OKAY);
  // A smaller value read into the same number leaves nothing of the old one.
  const unsigned char small[] = {0x01, 0x02};
  ASSERT_EQ(BigNumberFromBytes(number.get(), small, sizeof small), MP_OKAY);
  // Digits left from the 200-byte value would make this differ from 258.
  EXPECT_EQ(mp_cmp_d(number.get(), 0x0102), MP_EQ);

  unsigned char out[1] = {0xAA};
  size_t written = 5;
  // 258 needs two bytes, so a capacity of one is refused and both outputs keep their starting
  // values.
  EXPECT_EQ(BigNumberToBytes(number.get(), out, sizeof out, &written), MP_BUF);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(written, 5u);
}

}  // namespace
