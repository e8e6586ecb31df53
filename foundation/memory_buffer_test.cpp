/*
 * Checks the bounds of the memory buffer: reads are shortened at the end, whereas skips and writes
 * that do not fit are refused whole. Borrowed arrays let the tests look at the bytes directly, and
 * owned blocks show the extra terminating byte.
 */
#include "foundation/memory_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using DataIO::DataMemoryBuffer;

TEST(DataMemoryBufferTest, ReadShortensAtTheEndWriteRefusesOverflow) {
  // The buffer gets five of the six bytes, so the terminator stays out of its reach and the array
  // can be compared as text.
  char memory[6] = "abcde";
  DataMemoryBuffer b(memory, 5);
  char out[16] = {};
  ASSERT_TRUE(b.Skip(1));
  int64_t n = 10;
  EXPECT_TRUE(b.Read(out, &n));
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(out, "bcde");
  n = 10;
  EXPECT_TRUE(b.Read(out, &n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(b.Skip(1));

  // Reading to the end has not moved the write position: "x" lands on the first byte. That leaves
  // room for 4, so 5 bytes are refused and nothing of them is written.
  n = 1;
  ASSERT_TRUE(b.Write("x", &n));
  n = 5;
  EXPECT_FALSE(b.Write("12345", &n));
  EXPECT_EQ(n, 5);
  EXPECT_STREQ(memory, "xbcde");
}

TEST(DataMemoryBufferTest, OwnedBlockIsTerminated) {
  DataMemoryBuffer b(3);
  int64_t n = 3;
  ASSERT_TRUE(b.Write("abc", &n));
  EXPECT_STREQ(reinterpret_cast<const char*>(b.GetData()), "abc");
  EXPECT_EQ(b.GetSize(), 3);
}

TEST(DataMemoryBufferTest, TerminatedTextEndsAtTheSize) {
  DataMemoryBuffer owned(5);
  int64_t n = 5;
  ASSERT_TRUE(owned.Write("abcde", &n));
  ASSERT_TRUE(owned.SetSize(3));
  EXPECT_STREQ(owned.GetTerminatedText(), "abc");
  DataMemoryBuffer unfilled(2, DataMemoryBuffer::Unfilled());
  n = 2;
  ASSERT_TRUE(unfilled.Write("xy", &n));
  EXPECT_STREQ(unfilled.GetTerminatedText(), "xy");
  // Borrowed memory may have no byte after the block.
  char memory[3] = {'a', 'b', 'c'};
  DataMemoryBuffer borrowed(memory, 3);
  EXPECT_EQ(borrowed.GetTerminatedText(), nullptr);
}

TEST(DataMemoryBufferTest, NegativeCountsAndSizesAreRefused) {
  char memory[8] = "abcdefg";
  DataMemoryBuffer b(memory, 8);
  char out[8];
  ASSERT_TRUE(b.Skip(4));
  int64_t n = -1;
  EXPECT_FALSE(b.Read(out, &n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(b.Skip(-2));
  n = -3;
  EXPECT_FALSE(b.Write(out, &n));
  EXPECT_FALSE(b.SetSize(-1));
  EXPECT_EQ(b.GetSize(), 8);
  // The position did not move back.
  n = 8;
  EXPECT_TRUE(b.Read(out, &n));
  // Skip(4) still stands after the refused calls, so 4 of the 8 bytes are left.
  EXPECT_EQ(n, 4);

  DataMemoryBuffer negative(-5);
  EXPECT_EQ(negative.GetSize(), 0);
}

// A body size announced by a server may be more than a 32-bit process can
// hold; the buffer must say so instead of ending the program.
TEST(DataMemoryBufferTest, UnfilledBlockTooLargeForTheProcessIsRefused) {
  if (sizeof(void*) > 4) {
    GTEST_SKIP() << "a 64-bit address space has room for any 32-bit size";
  }
  // The first size plus its terminating byte would wrap to 0 in 32 bits and is refused before
  // allocating; the second passes that check and relies on the allocation failing.
  for (int64_t size : {int64_t(0xFFFFFFFF), int64_t(0xE0000000)}) {
    SCOPED_TRACE(size);
    DataMemoryBuffer b(size, DataMemoryBuffer::Unfilled());
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetSize(), 0);
    int64_t n = 1;
    EXPECT_FALSE(b.Write("x", &n));
  }
  DataMemoryBuffer small(16, DataMemoryBuffer::Unfilled());
  ASSERT_NE(small.GetData(), nullptr);
  EXPECT_EQ(small.GetData()[16], 0);
}

TEST(DataMemoryBufferTest, ShrinkingBelowThePositions) {
  char memory[8] = "abcdefg";
  DataMemoryBuffer b(memory, 8);
  char out[8];
  int64_t n = 6;
  ASSERT_TRUE(b.Read(out, &n));
  ASSERT_TRUE(b.Write("123456", &n));
  EXPECT_FALSE(b.SetSize(9));
  // Both positions stand at 6 and move back to 2. Left where they were, they would give 2 - 6 = -4
  // bytes left instead of 0.
  ASSERT_TRUE(b.SetSize(2));
  n = 8;
  EXPECT_TRUE(b.Read(out, &n));
  EXPECT_EQ(n, 0);
  n = 1;
  EXPECT_FALSE(b.Write("z", &n));
  EXPECT_FALSE(b.Skip(1));
}

}  // namespace
