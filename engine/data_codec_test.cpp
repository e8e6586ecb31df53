/*
 * Checks DecompressBuffer, CompressBuffer and RecodeBuffer by result code and by content. Input
 * comes from zlib itself through Zlib, or from seeded random bytes. Round trips compare the bytes
 * that come back, and the failure tables pair a bad length, stream or type with the code it must
 * give. The recode tests also pin down which pointer is returned and what becomes of the buffer in
 * `created`.
 */
#include "engine/data_codec.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/memory_buffer.h"

namespace PatchClient {
namespace {

// compress lowers `length` from the worst-case bound to the bytes written, and the vector is cut
// to that so no padding follows the stream.
std::vector<uint8_t> Zlib(const std::string& text) {
  uLongf length = compressBound(text.size());
  std::vector<uint8_t> out(length);
  EXPECT_EQ(compress(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  out.resize(length);
  return out;
}

// Takes the length from GetSize, so a comparison also catches stray bytes after the text.
std::string Text(DataIO::iMemoryBuffer* buffer) {
  return std::string(reinterpret_cast<const char*>(buffer->GetData()),
                     static_cast<size_t>(buffer->GetSize()));
}

// The fixed seed makes mt19937 give the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

TEST(DataCodecTest, DecompressResults) {
  const std::string text = "check data covers the uncompressed bytes";
  std::vector<uint8_t> good = Zlib(text);
  std::vector<uint8_t> corrupt = good;
  // XOR with 0xFF changes the byte whatever its value, and the middle lies past the two-byte zlib
  // header, so the damage is in the body of the stream.
  corrupt[good.size() / 2] ^= 0xFF;
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> junk = {0x12, 0x34, 0x56};
  // The text is 40 bytes long, so expecting 39 leaves no room, expecting 41 gives a wrong length
  // and expecting 40 succeeds. The unsupported types get the good stream and the right length,
  // which leaves the type as the sole cause.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int type;
    uint64_t expected;
    int result;
  } cases[] = {
      {"exact", good, 1, text.size(), kCodecOk},
      {"one byte longer than expected", good, 1, text.size() - 1, kCodecNoRoom},
      {"one byte shorter than expected", good, 1, text.size() + 1, kCodecWrongLength},
      {"expected nothing", good, 1, 0, kCodecNoRoom},
      {"corrupt", corrupt, 1, text.size(), kCodecCorrupt},
      {"cut short", cut, 1, text.size(), kCodecCorrupt},
      {"not zlib", junk, 1, text.size(), kCodecCorrupt},
      {"no input", {}, 1, text.size(), kCodecCorrupt},
      {"type 2", good, 2, text.size(), kCodecUnsupported},
      {"type 0", good, 0, text.size(), kCodecUnsupported},
  };
  for (auto& c : cases) {
    DataIO::DataMemoryBuffer input(c.data.data(), static_cast<int64_t>(c.data.size()));
    int result = -1;
    auto out = DecompressBuffer(&input, c.type, c.expected, &result);
    EXPECT_EQ(result, c.result) << c.name;
    // A buffer must come back exactly when the result is kCodecOk; a partial one beside an error
    // code fails here.
    EXPECT_EQ(out != nullptr, c.result == kCodecOk) << c.name;
    if (out != nullptr) {
      EXPECT_EQ(Text(out.get()), text) << c.name;
      EXPECT_STREQ(out->GetTerminatedText(), text.c_str()) << c.name;
    }
  }
}

TEST(DataCodecTest, SmallAndIncompressibleInputsCompress) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{10}, size_t{19}, size_t{1000}, size_t{70000}}) {
    std::vector<uint8_t> data = RandomBytes(n, static_cast<unsigned>(n));
    DataIO::DataMemoryBuffer input(data.data(), static_cast<int64_t>(n));
    int result = -1;
    auto packed = CompressBuffer(&input, kCompressionZlib, &result);
    ASSERT_EQ(result, kCodecOk) << n;
    ASSERT_NE(packed, nullptr);
    // Random bytes do not shrink, and zlib adds a two-byte header and a four-byte checksum, so
    // even empty input gives a longer stream.
    EXPECT_GT(packed->GetSize(), static_cast<int64_t>(n));
    auto back = DecompressBuffer(packed.get(), kCompressionZlib, n, &result);
    ASSERT_EQ(result, kCodecOk) << n;
    // With n == 0 the pointers may be null, which memcmp does not allow even for a length of 0.
    EXPECT_TRUE(n == 0 || memcmp(back->GetData(), data.data(), n) == 0) << n;
  }
}

TEST(DataCodecTest, CompressUnsupportedType) {
  uint8_t byte = 7;
  DataIO::DataMemoryBuffer input(&byte, 1);
  int result = -1;
  EXPECT_EQ(CompressBuffer(&input, 2, &result), nullptr);
  EXPECT_EQ(result, kCodecUnsupported);
}

TEST(DataCodecTest, RecodeZeroToZeroGivesTheInputItself) {
  std::string text = "as is";
  DataIO::DataMemoryBuffer input(&text[0], static_cast<int64_t>(text.size()));
  // Starts out holding a four-byte buffer, so the null check at the end shows that RecodeBuffer
  // clears an earlier one when it creates none.
  std::unique_ptr<DataIO::iMemoryBuffer> created(new DataIO::DataMemoryBuffer(int64_t{4}));
  int result = -1;
  EXPECT_EQ(RecodeBuffer(&input, 0, 0, text.size(), &created, &result), &input);
  EXPECT_EQ(result, kCodecOk);
  EXPECT_EQ(created, nullptr);
}

TEST(DataCodecTest, RecodeZeroToOneLeavesTheInput) {
  std::vector<uint8_t> data = RandomBytes(10, 42);
  std::vector<uint8_t> copy = data;
  DataIO::DataMemoryBuffer input(data.data(), 10);
  std::unique_ptr<DataIO::iMemoryBuffer> created;
  int result = -1;
  DataIO::iMemoryBuffer* out = RecodeBuffer(&input, 0, 1, 10, &created, &result);
  ASSERT_EQ(result, kCodecOk);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out, created.get());
  EXPECT_NE(out, &input);
  // The caller's bytes must survive, since the compressed form belongs in a buffer of its own.
  EXPECT_EQ(data, copy);
  auto back = DecompressBuffer(out, 1, 10, &result);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(memcmp(back->GetData(), copy.data(), 10), 0);
}

TEST(DataCodecTest, RecodeOneToZeroGivesTheDecompressedBuffer) {
  const std::string text = "recompressed entry";
  std::vector<uint8_t> packed = Zlib(text);
  DataIO::DataMemoryBuffer input(packed.data(), static_cast<int64_t>(packed.size()));
  std::unique_ptr<DataIO::iMemoryBuffer> created;
  int result = -1;
  DataIO::iMemoryBuffer* out = RecodeBuffer(&input, 1, 0, text.size(), &created, &result);
  ASSERT_EQ(result, kCodecOk);
  ASSERT_EQ(out, created.get());
  EXPECT_EQ(Text(out), text);
}

TEST(DataCodecTest, RecodeFailuresReturnNothing) {
  const std::string text = "entry";
  std::vector<uint8_t> packed = Zlib(text);
  DataIO::DataMemoryBuffer input(packed.data(), static_cast<int64_t>(packed.size()));
  // The text is 5 bytes: expecting 6 gives a wrong length and expecting 4 leaves no room. Type 2
  // is refused as source and as target, and 1 to 2 shows that a readable source does not change
  // that.
  struct Case {
    int from, to;
    uint64_t expected;
    int result;
  } cases[] = {
      {1, 0, text.size() + 1, kCodecWrongLength}, {1, 0, text.size() - 1, kCodecNoRoom},
      {2, 0, text.size(), kCodecUnsupported},     {0, 2, text.size(), kCodecUnsupported},
      {1, 2, text.size(), kCodecUnsupported},
  };
  for (const auto& c : cases) {
    std::unique_ptr<DataIO::iMemoryBuffer> created;
    int result = -1;
    EXPECT_EQ(RecodeBuffer(&input, c.from, c.to, c.expected, &created, &result), nullptr);
    EXPECT_EQ(result, c.result) << c.from << "->" << c.to;
    EXPECT_EQ(created, nullptr);
  }
}

}  // namespace
}  // namespace PatchClient
