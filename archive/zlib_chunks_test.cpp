// Chunked zlib streams: ordinary zlib to any reader, inflated a chunk per
// thread by ours; every other stream, and every damaged one, inflated in
// one piece with zlib's own verdict.
#include "archive/zlib_chunks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace {

using YAV::kZlibChunkBytes;
using YAV::ZlibCompressChunked;
using YAV::ZlibInflate;

// Counts thread starts while installed.
class CountingStarter : public platform::ThreadStarter {
 public:
  CountingStarter() : previous_(platform::SetThreadStarter(this)) {}
  ~CountingStarter() override { platform::SetThreadStarter(previous_); }
  platform::Thread* Start(platform::ThreadRoutine routine, void* arg) override {
    ++starts;
    return platform::SystemThreadStarter()->Start(routine, arg);
  }
  std::atomic<int> starts{0};

 private:
  platform::ThreadStarter* previous_;
};

// Text that zlib shrinks to about a third, different in every chunk.
std::vector<uint8_t> Text(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>("<f n=\"abcdefgh\"/>\n"[i % 18] ^ ((x >> 28) & 1));
  }
  return data;
}

std::vector<uint8_t> Chunked(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(data.size() + 64);
  size_t size = out.size();
  EXPECT_TRUE(ZlibCompressChunked(data.data(), data.size(), out.data(), &size));
  out.resize(size);
  return out;
}

std::vector<uint8_t> Plain(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
  out.resize(size);
  return out;
}

TEST(ZlibChunksTest, ChunkedStreamsAreZlibAndInflateOnThreads) {
  const size_t c = kZlibChunkBytes;
  struct Case {
    size_t size;
    bool threads;  // enough chunks to inflate apart
  } cases[] = {{0, false},        {1, false},    {c - 1, false},    {3 * c, false},
               {3 * c + 1, true}, {4 * c, true}, {4 * c + 1, true}, {9 * c + 12345, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const std::vector<uint8_t> data = Text(k.size);
    const std::vector<uint8_t> stream = Chunked(data);
    // zlib's own reader takes it.
    std::vector<uint8_t> plain(data.size() + 1);
    uLongf length = static_cast<uLongf>(plain.size());
    ASSERT_EQ(uncompress(plain.data(), &length, stream.data(), static_cast<uLong>(stream.size())),
              Z_OK);
    plain.resize(length);
    EXPECT_TRUE(plain == data);

    std::vector<uint8_t> out(data.size());
    CountingStarter starter;
    ASSERT_TRUE(ZlibInflate(stream.data(), stream.size(), out.data(), out.size()));
    EXPECT_TRUE(out == data);
    if (platform::ProcessorCount() > 1) {
      EXPECT_EQ(starter.starts > 0, k.threads);
    }
    // A length that is not the stream's is refused either way.
    std::vector<uint8_t> shorter(data.size() + 1);
    EXPECT_FALSE(ZlibInflate(stream.data(), stream.size(), shorter.data(), shorter.size()));
    if (!data.empty()) {
      EXPECT_FALSE(ZlibInflate(stream.data(), stream.size(), out.data(), out.size() - 1));
    }
  }
}

TEST(ZlibChunksTest, OtherStreamsAndDamageGoThroughZlibInOnePiece) {
  const std::vector<uint8_t> data = Text(6 * kZlibChunkBytes + 99);
  std::vector<uint8_t> out(data.size());
  // A stream of zlib's compress has no chunks.
  const std::vector<uint8_t> plain = Plain(data);
  {
    CountingStarter starter;
    ASSERT_TRUE(ZlibInflate(plain.data(), plain.size(), out.data(), out.size()));
    EXPECT_TRUE(out == data);
    EXPECT_EQ(starter.starts, 0);
  }
  const std::vector<uint8_t> chunked = Chunked(data);
  struct Damage {
    const char* what;
    size_t at;  // byte flipped; npos: cut instead
    size_t keep;
  } damages[] = {
      {"a byte in the third chunk", chunked.size() / 2, 0},
      {"the trailer", chunked.size() - 2, 0},
      {"the header", 1, 0},
      {"cut before the trailer", std::string::npos, chunked.size() - 4},
      {"cut inside the last chunk", std::string::npos, chunked.size() - 100},
      {"cut at a third", std::string::npos, chunked.size() / 3},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bad = chunked;
    if (d.at == std::string::npos) {
      bad.resize(d.keep);
    } else {
      bad[d.at] ^= 0x40;
    }
    std::vector<uint8_t> reference(data.size());
    uLongf length = static_cast<uLongf>(reference.size());
    const bool zlibTakesIt =
        uncompress(reference.data(), &length, bad.data(), static_cast<uLong>(bad.size())) == Z_OK &&
        length == data.size();
    EXPECT_FALSE(zlibTakesIt);
    EXPECT_FALSE(ZlibInflate(bad.data(), bad.size(), out.data(), out.size()));
  }
}

TEST(ZlibChunksTest, DataThatDoesNotShrinkDoesNotFit) {
  std::vector<uint8_t> data(5 * kZlibChunkBytes);
  uint64_t x = 88172645463325252ull;
  for (uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  std::vector<uint8_t> out(data.size());
  size_t size = out.size();
  EXPECT_FALSE(ZlibCompressChunked(data.data(), data.size(), out.data(), &size));
  // With room to spare it is a stream like any other.
  out.resize(compressBound(static_cast<uLong>(data.size())) + 4096);
  size = out.size();
  ASSERT_TRUE(ZlibCompressChunked(data.data(), data.size(), out.data(), &size));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(ZlibInflate(out.data(), size, back.data(), back.size()));
  EXPECT_TRUE(back == data);
}

}  // namespace
