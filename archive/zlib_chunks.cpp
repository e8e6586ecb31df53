#include "archive/zlib_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/parallel.h"

namespace YAV {

namespace {

// Below this many chunks the stream is written and read as zlib's own
// compress and uncompress do: threads would gain nothing.
const size_t kMinChunks = 4;

// What a full flush leaves in the stream: an empty stored block, whose
// length and its complement follow on a byte boundary.
const uint8_t kFlushMark[4] = {0x00, 0x00, 0xFF, 0xFF};

size_t ChunkCount(size_t size) { return (size + kZlibChunkBytes - 1) / kZlibChunkBytes; }

bool Uncompress(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
  if (inSize > UINT32_MAX || outSize > UINT32_MAX) return false;
  // zlib takes a capacity of 0 as room for a byte of its own and then
  // reports nothing made, whatever the stream held: an empty result is
  // asked for with room for one byte, which must stay unused.
  uint8_t scratch = 0;
  uLongf produced = outSize == 0 ? 1 : static_cast<uLongf>(outSize);
  const int rc =
      uncompress(outSize == 0 ? &scratch : out, &produced, in, static_cast<uLong>(inSize));
  return rc == Z_OK && produced == outSize;
}

struct Chunk {
  const uint8_t* in = nullptr;
  size_t inSize = 0;
  uint8_t* out = nullptr;
  size_t outSize = 0;
  bool last = false;
  bool ok = false;
  uLong adler = 0;
};

// What inflate's data_type says at the end of a chunk that a full flush
// ends: between two blocks (128), no bit of the next block taken, and not
// in the last block. Anywhere else the next chunk's bytes mean something
// else to a reader that goes on from here than to one that starts there.
const int kBetweenBlocks = 128;

// Inflates one chunk as raw deflate data: it must take all its input and
// fill exactly its output; only the last one may end the stream, and every
// other one must stop where a full flush leaves the stream.
void InflateChunk(Chunk* chunk) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return;
  zs.next_in = const_cast<Bytef*>(chunk->in);
  zs.avail_in = static_cast<uInt>(chunk->inSize);
  zs.next_out = chunk->out;
  zs.avail_out = static_cast<uInt>(chunk->outSize);
  int rc = Z_OK;
  for (;;) {
    const uInt inBefore = zs.avail_in;
    const uInt outBefore = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK || zs.avail_in == 0) break;
    // Only block headers may be left once the output is full.
    if (zs.avail_in == inBefore && zs.avail_out == outBefore) break;
  }
  const int dataType = zs.data_type;
  inflateEnd(&zs);
  const bool ended = rc == Z_STREAM_END;
  if (zs.avail_in != 0 || zs.avail_out != 0 || ended != chunk->last) return;
  if (!ended && ((rc != Z_OK && rc != Z_BUF_ERROR) || dataType != kBetweenBlocks)) return;
  chunk->adler = adler32(1, chunk->out, static_cast<uInt>(chunk->outSize));
  chunk->ok = true;
}

void InflateChunkAt(void* chunks, size_t index) {
  InflateChunk(&static_cast<Chunk*>(chunks)[index]);
}

// Whether the stream opens with a zlib header without a preset dictionary
// and has room for the trailer.
bool HasPlainHeader(const uint8_t* in, size_t inSize) {
  return inSize >= 2 + 4 && (in[0] & 0x0F) == Z_DEFLATED && (in[0] >> 4) <= 7 &&
         ((in[0] << 8) | in[1]) % 31 == 0 && (in[1] & 0x20) == 0;
}

// Cuts the deflate data between the header and the trailer (ending at
// `dataEnd`) at its flush marks into `chunks`: every chunk but the last
// ends with one. False unless exactly one mark fewer than chunks is found.
bool FindChunkInputs(const uint8_t* in, size_t dataEnd, std::vector<Chunk>* chunks) {
  const size_t count = chunks->size();
  // No chunk of the writer's takes more than this; a stream of another
  // writer is given up after about one chunk's length.
  const size_t longest = compressBound(static_cast<uLong>(kZlibChunkBytes)) + 16;
  size_t at = 2;
  size_t found = 0;
  for (size_t p = 2; p + sizeof kFlushMark <= dataEnd;) {
    const size_t end = std::min(dataEnd, at + longest);
    if (p + sizeof kFlushMark > end) break;
    const void* hit = std::memchr(in + p + 2, 0xFF, end - p - 2);
    if (hit == nullptr) break;
    const size_t q = static_cast<const uint8_t*>(hit) - in - 2;
    if (q + sizeof kFlushMark <= end && std::memcmp(in + q, kFlushMark, 4) == 0) {
      if (found + 1 >= count) return false;
      (*chunks)[found].in = in + at;
      (*chunks)[found].inSize = q + 4 - at;
      at = q + 4;
      ++found;
      p = at;
    } else {
      p = q + 1;
    }
  }
  if (found + 1 != count) return false;
  (*chunks)[found].in = in + at;
  (*chunks)[found].inSize = dataEnd - at;
  return true;
}

// Gives each chunk its kZlibChunkBytes of `out` (the last one the rest).
void PlaceChunkOutputs(uint8_t* out, size_t outSize, std::vector<Chunk>* chunks) {
  const size_t count = chunks->size();
  for (size_t k = 0; k < count; ++k) {
    Chunk& chunk = (*chunks)[k];
    chunk.out = out + k * kZlibChunkBytes;
    chunk.outSize = std::min(kZlibChunkBytes, outSize - k * kZlibChunkBytes);
    chunk.last = k + 1 == count;
  }
}

// Inflates every chunk, one per index of the program's parallel-for.
void InflateAll(std::vector<Chunk>* chunks) {
  GenThread::ParallelFor(chunks->size(), &InflateChunkAt, chunks->data());
}

// Whether every chunk came out right and their data together matches the
// stream's trailer at `trailer`.
bool MatchesTrailer(const std::vector<Chunk>& chunks, const uint8_t* trailer) {
  uLong adler = 1;
  for (const Chunk& chunk : chunks) {
    if (!chunk.ok) return false;
    adler = adler32_combine(adler, chunk.adler, static_cast<z_off_t>(chunk.outSize));
  }
  const uLong stored = (uLong{trailer[0]} << 24) | (uLong{trailer[1]} << 16) |
                       (uLong{trailer[2]} << 8) | uLong{trailer[3]};
  return adler == stored;
}

}  // namespace

namespace INTERNAL {

bool InflateChunks(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
  if (!HasPlainHeader(in, inSize)) return false;
  const size_t dataEnd = inSize - 4;
  std::vector<Chunk> chunks(ChunkCount(outSize));
  if (chunks.empty() || !FindChunkInputs(in, dataEnd, &chunks)) return false;
  PlaceChunkOutputs(out, outSize, &chunks);
  InflateAll(&chunks);
  return MatchesTrailer(chunks, in + dataEnd);
}

}  // namespace INTERNAL

bool ZlibCompressChunked(const uint8_t* data, size_t size, uint8_t* out, size_t* outSize) {
  if (size > UINT32_MAX || *outSize > UINT32_MAX) return false;
  if (ChunkCount(size) < kMinChunks) {
    uLongf length = static_cast<uLongf>(*outSize);
    if (compress(out, &length, data, static_cast<uLong>(size)) != Z_OK) return false;
    *outSize = length;
    return true;
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(*outSize);
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += kZlibChunkBytes) {
    const size_t length = std::min(kZlibChunkBytes, size - at);
    const bool last = at + length == size;
    zs.next_in = const_cast<Bytef*>(data + at);
    zs.avail_in = static_cast<uInt>(length);
    const int rc = deflate(&zs, last ? Z_FINISH : Z_FULL_FLUSH);
    // With all its input taken and room left, a flush is complete; the
    // finish must end the stream.
    ok = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0;
  }
  *outSize = static_cast<size_t>(zs.total_out);
  deflateEnd(&zs);
  return ok;
}

size_t ZlibChunkedBound(size_t size) {
  const size_t bound = compressBound(static_cast<uLong>(size));
  const size_t count = ChunkCount(size);
  // Each flush adds an empty stored block of 5 bytes, and the blocks zlib
  // cuts each chunk into round up once more than compressBound counts.
  return count < kMinChunks ? bound : bound + 16 * count;
}

bool ZlibInflate(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
  if (ChunkCount(outSize) >= kMinChunks && GenThread::ParallelWidth() > 1 &&
      INTERNAL::InflateChunks(in, inSize, out, outSize)) {
    return true;
  }
  return Uncompress(in, inSize, out, outSize);
}

}  // namespace YAV
