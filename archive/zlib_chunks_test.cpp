// Chunked zlib streams: ordinary zlib to any reader, inflated a chunk per
// thread by ours; every other stream, and every damaged one, inflated in
// one piece with zlib's own verdict.
#include "archive/zlib_chunks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/parallel.h"
#include "platform/thread.h"

#include "tests/support/noise.h"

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

// A pool of the test's own, installed while it lives. A pool starts its
// workers as work first needs them: threads started say the work went to
// the parallel-for.
class CountedPool {
 public:
  CountedPool() : previous_(GenThread::SetParallelPool(&pool_)) {}
  ~CountedPool() { GenThread::SetParallelPool(previous_); }
  int starts() const { return starter_.starts; }

 private:
  CountingStarter starter_;
  GenThread::ParallelPool pool_{3};
  GenThread::ParallelPool* previous_;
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
    {
      CountedPool pool;
      ASSERT_TRUE(ZlibInflate(stream.data(), stream.size(), out.data(), out.size()));
      EXPECT_EQ(pool.starts() > 0, k.threads);
    }
    EXPECT_TRUE(out == data);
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
    CountedPool pool;
    ASSERT_TRUE(ZlibInflate(plain.data(), plain.size(), out.data(), out.size()));
    EXPECT_TRUE(out == data);
    EXPECT_EQ(pool.starts(), 0);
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

// Deflate data written bit by bit, packed as RFC 1951 packs it.
class DeflateWriter {
 public:
  // `count` bits of `value`, lowest first: header fields, extra bits.
  void Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // A Huffman code of `length` bits, highest first.
  void Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  // A symbol of the fixed literal/length code.
  void Fixed(int symbol) {
    if (symbol < 144) {
      Code(0x30 + symbol, 8);
    } else if (symbol < 256) {
      Code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
      Code(symbol - 256, 7);
    } else {
      Code(0xC0 + symbol - 280, 8);
    }
  }
  // Stored blocks holding `data`, the last one final when `final`; none
  // but an empty one (a flush mark) for no data.
  void Stored(const std::vector<uint8_t>& data, bool final) {
    size_t at = 0;
    do {
      const size_t length = std::min<size_t>(60000, data.size() - at);
      StoredHead(length, final && at + length == data.size());
      bytes_.insert(bytes_.end(), data.begin() + at, data.begin() + at + length);
      at += length;
    } while (at < data.size());
  }
  // A stored block's head that claims `claimed` bytes, which the caller
  // writes (or not) with Raw.
  void StoredHead(size_t claimed, bool final) {
    Bits(final ? 1 : 0, 1);
    Bits(0, 2);
    Align();
    const uint32_t n = static_cast<uint32_t>(claimed);
    Raw({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
         static_cast<uint8_t>(~n >> 8)});
  }
  void Raw(const std::vector<uint8_t>& data) {
    EXPECT_EQ(used_, 0);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  // Pads to the next byte with zero bits.
  void Align() { used_ = 0; }
  int BitPosition() const { return used_; }
  // A zlib stream of these deflate bytes whose trailer vouches for `data`.
  std::vector<uint8_t> Zlib(const std::vector<uint8_t>& data) const {
    EXPECT_EQ(used_, 0);
    std::vector<uint8_t> out = {0x78, 0x01};
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    const uLong a = adler32(1, data.data(), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a >> shift));
    return out;
  }

 private:
  void Bit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(bit << used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// Letters, which no flush mark and no stored head can be made of.
std::vector<uint8_t> Letters(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  for (uint8_t& b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>('a' + (seed >> 16) % 26);
  }
  return data;
}

// Four chunks of the writer's layout, but for what `firstChunk` writes as
// chunk 0; `firstData` is what a reader that starts at every flush mark
// takes from it. The trailer vouches for that reader's data.
std::vector<uint8_t> FourChunks(void (*firstChunk)(DeflateWriter*, std::vector<uint8_t>*)) {
  DeflateWriter w;
  std::vector<uint8_t> all;
  firstChunk(&w, &all);
  EXPECT_EQ(all.size(), kZlibChunkBytes);
  for (uint32_t k = 1; k < 4; ++k) {
    const std::vector<uint8_t> data = Letters(kZlibChunkBytes, k);
    w.Stored(data, k == 3);
    if (k != 3) w.Stored({}, false);
    all.insert(all.end(), data.begin(), data.end());
  }
  return w.Zlib(all);
}

void HonestChunk(DeflateWriter* w, std::vector<uint8_t>* data) {
  *data = Letters(kZlibChunkBytes, 0);
  w->Stored(*data, false);
  w->Stored({}, false);
}

// A fixed Huffman block still open where chunk 0 ends: its last four bytes
// are codes that read as a flush mark, 00 00 FF FF.
void CutInsideAHuffmanBlock(DeflateWriter* w, std::vector<uint8_t>* data) {
  const size_t coded = 3 + 100 + 115 + 2;
  *data = Letters(kZlibChunkBytes - coded, 0);
  w->Stored(*data, false);
  w->Bits(0, 1);
  w->Bits(1, 2);
  // Three 9-bit literals bring the next code to bit 6 of a byte.
  for (int i = 0; i < 3; ++i) {
    w->Fixed(200);
    data->push_back(200);
  }
  for (int i = 0; i < 100; ++i) {
    w->Fixed('q');
    data->push_back('q');
  }
  EXPECT_EQ(w->BitPosition(), 6);
  // Length 115 (code 280, four zero extra bits) at distance 1 (code 0),
  // then literals 79 and 255: 11 | 000000 00 | 00 00000 0 | 1111111 1 | 11111111.
  w->Fixed(280);
  w->Bits(0, 4);
  w->Code(0, 5);
  data->insert(data->end(), 115, 'q');
  w->Fixed(79);
  w->Fixed(255);
  data->push_back(79);
  data->push_back(255);
  EXPECT_EQ(w->BitPosition(), 0);
}

// A stored block that claims five bytes past chunk 0's flush mark.
void StoredBlockRunsOn(DeflateWriter* w, std::vector<uint8_t>* data) {
  const std::vector<uint8_t> mark = {0x00, 0x00, 0x00, 0xFF, 0xFF};
  *data = Letters(kZlibChunkBytes - 1000 - mark.size(), 0);
  w->Stored(*data, false);
  const std::vector<uint8_t> tail = Letters(1000, 9);
  w->StoredHead(tail.size() + mark.size() + 5, false);
  w->Raw(tail);
  w->Raw(mark);
  data->insert(data->end(), tail.begin(), tail.end());
  data->insert(data->end(), mark.begin(), mark.end());
}

// Both roads must come to zlib's own verdict on streams cut at flush marks
// that a reader going on from the start reads otherwise.
TEST(ZlibChunksTest, BothRoadsAgreeWithZlibOnStreamsCutInTheWrongPlace) {
  struct Case {
    const char* what;
    void (*firstChunk)(DeflateWriter*, std::vector<uint8_t>*);
  } cases[] = {
      {"every chunk ends on a flush", HonestChunk},
      {"chunk 0 ends inside a Huffman block", CutInsideAHuffmanBlock},
      {"a stored block runs past chunk 0", StoredBlockRunsOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> stream = FourChunks(c.firstChunk);
    const size_t size = 4 * kZlibChunkBytes;
    std::vector<uint8_t> reference(size);
    uLongf length = static_cast<uLongf>(size);
    const bool zlibTakesIt = uncompress(reference.data(), &length, stream.data(),
                                        static_cast<uLong>(stream.size())) == Z_OK &&
                             length == size;
    // Only the honest stream is one zlib takes: the others test something.
    EXPECT_EQ(zlibTakesIt, c.firstChunk == HonestChunk);

    std::vector<uint8_t> out(size);
    const bool chunked =
        YAV::INTERNAL::InflateChunks(stream.data(), stream.size(), out.data(), out.size());
    EXPECT_EQ(chunked, zlibTakesIt);
    if (chunked) {
      EXPECT_TRUE(out == reference);
    }
    EXPECT_EQ(ZlibInflate(stream.data(), stream.size(), out.data(), out.size()), zlibTakesIt);
    if (zlibTakesIt) {
      EXPECT_TRUE(out == reference);
    }
  }
}

TEST(ZlibChunksTest, DataThatDoesNotShrinkDoesNotFit) {
  const std::string noise = testing_support::Noise(16 * kZlibChunkBytes);
  std::vector<uint8_t> data(noise.begin(), noise.end());
  std::vector<uint8_t> out(data.size());
  size_t size = out.size();
  EXPECT_FALSE(ZlibCompressChunked(data.data(), data.size(), out.data(), &size));
  // With the room the writer names (more than compressBound) it is a
  // stream like any other.
  out.resize(YAV::ZlibChunkedBound(data.size()));
  size = out.size();
  ASSERT_TRUE(ZlibCompressChunked(data.data(), data.size(), out.data(), &size));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(ZlibInflate(out.data(), size, back.data(), back.size()));
  EXPECT_TRUE(back == data);
}

}  // namespace
