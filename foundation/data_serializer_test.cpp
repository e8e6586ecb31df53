/*
 * Checks the exact bytes the serializer produces and that the same object reads them back. Writes
 * append at the end while reads move a position of their own, so a test can fill a buffer and then
 * read it from the start without rewinding. The later tests cover the failure side: a read that
 * cannot be satisfied raises an error flag that lasts until Rewind. Others pin down how maximum
 * lengths cut or reject data, how the block grows, and what a copy takes over from its source.
 */
#include "foundation/data_serializer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/memory_buffer.h"
#include "foundation/wide_string.h"

namespace {

using DataIO::DataSerializerBuffer;

// Copies from the start of the block whatever the read position is, so it can be called before or
// after reads without changing what they see.
std::vector<uint8_t> Bytes(DataSerializerBuffer& b) {
  return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetSize());
}

// The lambdas capture nothing and so convert to plain function pointers. `readsBack` gets the very
// buffer that `write` filled, and returns true only when the read succeeds and the value matches.
struct VarCase {
  const char* name;
  bool (*write)(DataSerializerBuffer&);
  std::vector<uint8_t> bytes;
  bool (*readsBack)(DataSerializerBuffer&);
};

// Laid out by hand: one row a vector: writer, bytes, reader.
// clang-format off
TEST(DataSerializerTest, VarintVectors) {
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow. 300
  // is 2 * 128 + 44, so it becomes 0x2C | 0x80 = 0xAC and then 0x02. Signed values are folded
  // first so that small magnitudes stay short: 0, -1, 1, -2 become 0, 1, 2, 3, and the minimum
  // becomes all ones. The first reader starts from 9 so that an output left untouched cannot pass
  // for 0.
  const VarCase cases[] = {
      {"u32 0", [](DataSerializerBuffer& b) { return b.WriteVarUInt32(0); }, {0x00},
       [](DataSerializerBuffer& b) { uint32_t v = 9; return b.ReadVarUInt32(&v) && v == 0; }},
      {"u32 127", [](DataSerializerBuffer& b) { return b.WriteVarUInt32(127); }, {0x7F},
       [](DataSerializerBuffer& b) { uint32_t v; return b.ReadVarUInt32(&v) && v == 127; }},
      {"u32 128", [](DataSerializerBuffer& b) { return b.WriteVarUInt32(128); }, {0x80, 0x01},
       [](DataSerializerBuffer& b) { uint32_t v; return b.ReadVarUInt32(&v) && v == 128; }},
      {"u32 300", [](DataSerializerBuffer& b) { return b.WriteVarUInt32(300); }, {0xAC, 0x02},
       [](DataSerializerBuffer& b) { uint32_t v; return b.ReadVarUInt32(&v) && v == 300; }},
      {"u32 max", [](DataSerializerBuffer& b) { return b.WriteVarUInt32(0xFFFFFFFFu); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       [](DataSerializerBuffer& b) { uint32_t v; return b.ReadVarUInt32(&v) && v == 0xFFFFFFFFu; }},
      {"i32 -1", [](DataSerializerBuffer& b) { return b.WriteVarInt32(-1); }, {0x01},
       [](DataSerializerBuffer& b) { int32_t v; return b.ReadVarInt32(&v) && v == -1; }},
      {"i32 1", [](DataSerializerBuffer& b) { return b.WriteVarInt32(1); }, {0x02},
       [](DataSerializerBuffer& b) { int32_t v; return b.ReadVarInt32(&v) && v == 1; }},
      {"i32 min", [](DataSerializerBuffer& b) { return b.WriteVarInt32(INT32_MIN); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       [](DataSerializerBuffer& b) { int32_t v; return b.ReadVarInt32(&v) && v == INT32_MIN; }},
      {"i32 max", [](DataSerializerBuffer& b) { return b.WriteVarInt32(INT32_MAX); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0x0F},
       [](DataSerializerBuffer& b) { int32_t v; return b.ReadVarInt32(&v) && v == INT32_MAX; }},
      {"u64 2^63", [](DataSerializerBuffer& b) { return b.WriteVarUInt64(1ull << 63); },
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       [](DataSerializerBuffer& b) { uint64_t v; return b.ReadVarUInt64(&v) && v == (1ull << 63); }},
      {"i64 min", [](DataSerializerBuffer& b) { return b.WriteVarInt64(INT64_MIN); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](DataSerializerBuffer& b) { int64_t v; return b.ReadVarInt64(&v) && v == INT64_MIN; }},
      {"i64 -2", [](DataSerializerBuffer& b) { return b.WriteVarInt64(-2); }, {0x03},
       [](DataSerializerBuffer& b) { int64_t v; return b.ReadVarInt64(&v) && v == -2; }},
  };
  // clang-format on
  for (const VarCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataSerializerBuffer b;
    // A failed write leaves nothing worth comparing, so the test stops here.
    ASSERT_TRUE(c.write(b));
    EXPECT_EQ(Bytes(b), c.bytes);
    EXPECT_TRUE(c.readsBack(b));
    // The reader must use up exactly the bytes written; a varint read that stopped early could
    // still yield a matching value for some inputs.
    EXPECT_TRUE(b.AtEnd());
    EXPECT_FALSE(b.HasError());
  }
}

// The little-endian half relies on the default order; the other half switches to big-endian before
// its first write, and its reads use the same setting. -2 is 0xFFFE in 16 bits, hence FE FF in one
// order and FF FE in the other.
TEST(DataSerializerTest, ByteOrders) {
  DataSerializerBuffer little;
  little.WriteUInt32(0x01020304);
  little.WriteInt16(-2);
  EXPECT_EQ(Bytes(little), (std::vector<uint8_t>{4, 3, 2, 1, 0xFE, 0xFF}));

  DataSerializerBuffer big;
  big.SetByteOrder(1);
  big.WriteUInt32(0x01020304);
  big.WriteInt16(-2);
  big.WriteUInt64(0x0102030405060708ull);
  big.WriteFloat(1.5f);
  big.WriteDouble(-0.25);
  // The first three fields take 4 + 2 + 8 = 14 bytes. The float and the double are left out of
  // this comparison; the float has its own below.
  EXPECT_EQ(std::vector<uint8_t>(big.GetData(), big.GetData() + 14),
            (std::vector<uint8_t>{1, 2, 3, 4, 0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8}));
  // 1.5f is 0x3FC00000.
  EXPECT_EQ(std::vector<uint8_t>(big.GetData() + 14, big.GetData() + 18),
            (std::vector<uint8_t>{0x3F, 0xC0, 0x00, 0x00}));
  // A 32-bit length prefix follows the byte order too.
  big.WriteString32("ab", 0xFFFFFFFFu);
  // The string starts at 14 + 4 + 8 = 26, after the float and the double, and takes a four-byte
  // length and two characters without a terminator.
  EXPECT_EQ(std::vector<uint8_t>(big.GetData() + 26, big.GetData() + 32),
            (std::vector<uint8_t>{0, 0, 0, 2, 'a', 'b'}));

  uint32_t u32;
  int16_t i16;
  uint64_t u64;
  float f;
  double d;
  // Reads follow the order of the writes, since nothing in the bytes marks a field's type. The
  // string appended last stays unread.
  ASSERT_TRUE(big.ReadUInt32(&u32) && big.ReadInt16(&i16) && big.ReadUInt64(&u64) &&
              big.ReadFloat(&f) && big.ReadDouble(&d));
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -0.25);
}

// A fixed-size read is all or nothing: four bytes are asked for and three are there, so neither
// the position nor the output variable changes.
TEST(DataSerializerTest, ShortReadSetsStickyErrorAndKeepsPosition) {
  const uint8_t three[] = {1, 2, 3};
  DataSerializerBuffer b(three, 3);
  uint32_t v = 77;
  EXPECT_FALSE(b.ReadUInt32(&v));
  EXPECT_TRUE(b.HasError());
  EXPECT_EQ(b.GetPosition(), 0u);
  EXPECT_EQ(v, 77u);
  // Later reads still run, but the flag stays and SkipToEnd refuses.
  uint8_t u8;
  EXPECT_TRUE(b.ReadUInt8(&u8));
  EXPECT_EQ(u8, 1);
  EXPECT_TRUE(b.HasError());
  EXPECT_FALSE(b.SkipToEnd());
  char raw[4];
  int64_t n = 3;
  // One byte has been read, so two remain and a request for three fails. Unlike the file's Read,
  // this one does not shorten the count and succeed; the position stays at 1.
  EXPECT_FALSE(b.Read(raw, &n));
  EXPECT_EQ(b.GetPosition(), 1u);
  // Rewind resets the position and the error flag together, which is what lets SkipToEnd succeed
  // afterwards.
  b.Rewind();
  EXPECT_FALSE(b.HasError());
  EXPECT_EQ(b.GetPosition(), 0u);
  EXPECT_TRUE(b.SkipToEnd());
  EXPECT_TRUE(b.AtEnd());
}

TEST(DataSerializerTest, OverlongAndTruncatedVarints) {
  // Five groups of zero bits, each marked as continued, then a 1 in the sixth group, which lands
  // on bit 5 * 7 = 35.
  const uint8_t six[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  {
    DataSerializerBuffer b(six, sizeof six);
    uint32_t v;
    EXPECT_FALSE(b.ReadVarUInt32(&v));
    EXPECT_TRUE(b.HasError());
    // A 32-bit value needs at most five bytes. The fifth still announces another, so the read
    // fails there and leaves the sixth byte unread. Unlike a failed fixed-size read, the position
    // has moved.
    EXPECT_EQ(b.GetPosition(), 5u);
  }
  {
    // The 64-bit read takes the same bytes: 1 << 35.
    DataSerializerBuffer b(six, sizeof six);
    uint64_t v;
    EXPECT_TRUE(b.ReadVarUInt64(&v));
    EXPECT_EQ(v, 1ull << 35);
  }
  {
    // Never past the length: a varint cut short fails after what is there.
    DataSerializerBuffer b(six, 3);
    uint64_t v;
    EXPECT_FALSE(b.ReadVarUInt64(&v));
    EXPECT_EQ(b.GetPosition(), 3u);
  }
}

// A maximum of 0 means opposite things in the two directions: a write stores an empty string,
// while a read accepts the text at its full length.
TEST(DataSerializerTest, StringMaximums) {
  struct Case {
    uint32_t max;
    std::vector<uint8_t> bytes;
  };
  // The stored prefix counts the text after cutting, so "hello" with a maximum of 3 is written as
  // 3 and "hel", and a reader stays in step.
  const Case cases[] = {
      {0, {0x00}},
      {3, {0x03, 'h', 'e', 'l'}},
      {5, {0x05, 'h', 'e', 'l', 'l', 'o'}},
      {0xFFFFFFFFu, {0x05, 'h', 'e', 'l', 'l', 'o'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    DataSerializerBuffer b;
    ASSERT_TRUE(b.WriteStringVar("hello", c.max));
    EXPECT_EQ(Bytes(b), c.bytes);
  }
  DataSerializerBuffer empty;
  // Null is written as an empty value: one zero byte for the varint length and four for the 32-bit
  // length, which gives the five zeros expected.
  ASSERT_TRUE(empty.WriteStringVar(nullptr, 10));
  ASSERT_TRUE(empty.WriteBytes32(nullptr, 10));
  EXPECT_EQ(Bytes(empty), (std::vector<uint8_t>{0, 0, 0, 0, 0}));

  // Reading: max 0 has no limit; a lower max cuts the text but consumes it all.
  DataSerializerBuffer r;
  r.WriteStringVar("hello", 0xFFFFFFFFu);
  r.WriteStringVar("world", 0xFFFFFFFFu);
  r.WriteUInt8(0x2A);
  WideString s;
  ASSERT_TRUE(r.ReadStringVar(&s, 0));
  EXPECT_TRUE(s == u"hello");
  ASSERT_TRUE(r.ReadStringVar(&s, 3));
  EXPECT_TRUE(s == u"wor");
  uint8_t tail;
  // Reading 0x2A here proves that the "ld" cut from "world" was consumed as well; otherwise this
  // read would return 'l'.
  ASSERT_TRUE(r.ReadUInt8(&tail));
  EXPECT_EQ(tail, 0x2A);
}

// The prefix promises nine bytes and two follow. The position stays behind the prefix instead of
// returning to 0, and the string passed in keeps its old text.
TEST(DataSerializerTest, StringLongerThanDataFailsWithPrefixConsumed) {
  const uint8_t data[] = {0x09, 'a', 'b'};
  DataSerializerBuffer b(data, sizeof data);
  WideString s(u"keep");
  EXPECT_FALSE(b.ReadStringVar(&s, 0));
  EXPECT_TRUE(b.HasError());
  EXPECT_EQ(b.GetPosition(), 1u);
  EXPECT_TRUE(s == u"keep");
}

TEST(DataSerializerTest, BufferReadsHonourTheirMaximum) {
  uint8_t block[20];
  for (int i = 0; i < 20; ++i) block[i] = static_cast<uint8_t>(i);
  DataSerializerBuffer b;
  b.WriteBytesVar(block, 20);
  b.WriteBytes32(block, 20);

  // A block above the maximum is refused whole, not cut as strings are. Its one-byte prefix and 20
  // bytes are still skipped, 21 in all, so the next block can be read although the error flag is
  // set.
  EXPECT_EQ(b.ReadBufferVar(10), nullptr);
  EXPECT_TRUE(b.HasError());
  EXPECT_EQ(b.GetPosition(), 21u);

  // The read hands back a new object that the caller must delete, hence the unique_ptr. A maximum
  // of 0 sets no limit here.
  std::unique_ptr<DataIO::iMemoryBuffer> got(b.ReadBuffer32(0));
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->GetSize(), 20);
  EXPECT_EQ(memcmp(got->GetData(), block, 20), 0);
  // The copy is terminated for text.
  EXPECT_EQ(got->GetData()[20], 0);

  DataIO::DataMemoryBuffer source(block, 20);
  DataSerializerBuffer again;
  again.WriteBufferVar(&source);
  // A block exactly as long as the maximum is accepted; only a longer one is refused.
  got.reset(again.ReadBufferVar(20));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetSize(), 20);
}

// The first byte allocates 512 and the next 511 fill it, so the 513th forces the step to 1024. A
// first write of 600 is already above 512 and gets exactly 600, and Reserve likewise gives the
// exact size asked for.
TEST(DataSerializerTest, CapacityGrowth) {
  DataSerializerBuffer small;
  small.WriteUInt8(1);
  EXPECT_EQ(small.GetCapacity(), 512u);
  uint8_t* block = small.GetData();
  for (int i = 0; i < 511; ++i) small.WriteUInt8(2);
  EXPECT_EQ(small.GetData(), block);  // no reallocation inside the capacity
  small.WriteUInt8(3);
  EXPECT_EQ(small.GetCapacity(), 1024u);
  EXPECT_EQ(small.GetData()[0], 1);
  EXPECT_EQ(small.GetData()[512], 3);

  std::vector<uint8_t> big(600, 7);
  DataSerializerBuffer large;
  int64_t n = 600;
  ASSERT_TRUE(large.Write(big.data(), &n));
  EXPECT_EQ(n, 600);
  EXPECT_EQ(large.GetCapacity(), 600u);

  DataSerializerBuffer capped;
  EXPECT_FALSE(capped.Reserve(DataSerializerBuffer::kMaxCapacity + 1));
  EXPECT_TRUE(capped.Reserve(1000));
  EXPECT_EQ(capped.GetCapacity(), 1000u);
}

TEST(DataSerializerTest, WritingItsOwnBytesWhileGrowing) {
  // Each write needs a bigger block; the bytes it copies lie in the old one.
  struct Case {
    const char* name;
    bool (*write)(DataSerializerBuffer&);
    // The length field's size: none for raw bytes, four for the 32-bit forms, and two for the
    // varint form, because 400 is 3 * 128 + 16 and needs two groups.
    size_t prefix;  // bytes ahead of the copy
  };
  const Case cases[] = {
      {"raw",
       [](DataSerializerBuffer& b) {
         int64_t n = 400;
         return b.Write(b.GetData(), &n);
       },
       0},
      {"bytes32", [](DataSerializerBuffer& b) { return b.WriteBytes32(b.GetData(), 400); }, 4},
      {"bytesVar", [](DataSerializerBuffer& b) { return b.WriteBytesVar(b.GetData(), 400); }, 2},
      {"buffer32", [](DataSerializerBuffer& b) { return b.WriteBuffer32(&b); }, 4},
      {"string32",
       [](DataSerializerBuffer& b) {
         return b.WriteString32(reinterpret_cast<const char*>(b.GetData()), 400);
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSerializerBuffer b;
    std::vector<uint8_t> original(400);
    // Only letters are used, since a zero byte among them would end the text form before its 400
    // characters.
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>('a' + i % 26);
    int64_t n = 400;
    ASSERT_TRUE(b.Write(original.data(), &n));
    // With 512 allocated and 400 used, 112 bytes are free, so a further 400 cannot fit and the
    // write under test has to reallocate.
    ASSERT_EQ(b.GetCapacity(), 512u);
    // The block is zeroed past the written bytes: the text form ends there.
    ASSERT_TRUE(c.write(b));
    ASSERT_GT(b.GetCapacity(), 512u);
    std::vector<uint8_t> written = Bytes(b);
    ASSERT_EQ(written.size(), 400 + c.prefix + 400);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 400), original);
    // The copy must equal the original 400 bytes. For the buffer that writes itself this also
    // shows that its length was taken before the prefix was added.
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 400 + c.prefix, written.end()), original);
  }
}

// Both directions must refuse such a count before touching data: the writer stays empty and the
// reader stays at position 0.
TEST(DataSerializerTest, RawCountsOutside32BitsAreRefused) {
  const char bytes[8] = "abcdefg";
  struct Case {
    const char* name;
    int64_t count;
  };
  // Cut to 32 bits, 2^32 + 4 would write 4 bytes and claim success.
  const Case cases[] = {{"2^32 + 4", (1ll << 32) + 4}, {"2^32", 1ll << 32}, {"-1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSerializerBuffer b;
    int64_t n = c.count;
    EXPECT_FALSE(b.Write(bytes, &n));
    EXPECT_TRUE(b.HasError());
    EXPECT_EQ(b.GetSize(), 0);

    DataSerializerBuffer r(bytes, 8);
    char out[8];
    // Write received `n` by pointer, so the count is set afresh for Read.
    n = c.count;
    EXPECT_FALSE(r.Read(out, &n));
    EXPECT_FALSE(r.Skip(c.count));
    EXPECT_EQ(r.GetPosition(), 0u);
  }
}

TEST(DataSerializerTest, CopyAndAdvance) {
  DataSerializerBuffer a;
  a.SetByteOrder(1);
  a.WriteUInt16(0x0102);
  uint8_t skip;
  uint32_t tooWide;
  a.ReadUInt8(&skip);
  // One of the two bytes has been read, so this fails and leaves `a` with a moved position and a
  // raised error flag, the two things the copy must not take over.
  EXPECT_FALSE(a.ReadUInt32(&tooWide));
  ASSERT_TRUE(a.HasError());

  DataSerializerBuffer b(a);
  EXPECT_FALSE(b.HasError());
  EXPECT_EQ(b.GetPosition(), 0u);
  // The byte order does carry over, which gives 3, 4 here. The write goes after the copied bytes
  // although the read position is 0, and `a` keeps its two bytes because the copy has storage of
  // its own.
  b.WriteUInt16(0x0304);
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(a.GetSize(), 2);

  // Advance runs to the capacity at most and lengthens what was written.
  DataSerializerBuffer c(16u);
  c.Advance(10);
  EXPECT_EQ(c.GetPosition(), 10u);
  EXPECT_EQ(c.GetSize(), 10);
  EXPECT_EQ(c.GetData()[9], 0);
  // Only six of the 16 bytes are left after the first Advance, so the position stops at 16 without
  // an error result.
  c.Advance(100);
  EXPECT_EQ(c.GetPosition(), 16u);
  EXPECT_TRUE(c.AtEnd());
}

}  // namespace
