// zlib streams (compression type 1) cut into chunks that inflate on
// several threads at once. The writer ends each chunk of kZlibChunkBytes
// input bytes with a full flush, which empties the history: the stream
// stays one ordinary zlib stream that any reader inflates, and a reader that
// knows the layout can start at every chunk on its own thread. Plain
// functions over the caller's buffers; safe on any thread.
#ifndef TRELVAN_ARCHIVE_ZLIB_CHUNKS_H_
#define TRELVAN_ARCHIVE_ZLIB_CHUNKS_H_

#include <cstddef>
#include <cstdint>

namespace YAV {

// Uncompressed bytes per chunk.
const size_t kZlibChunkBytes = size_t{1} << 20;

// Compresses `size` bytes at `data` into `out`, as zlib's compress does
// (default level, zlib header and trailer), with a full flush after every
// chunk. True with *outSize the stream's length when it fits in the
// *outSize bytes at `out`; false otherwise (out's contents undefined).
// The flushes make the stream of data that does not shrink longer than
// zlib's compressBound(size), by up to 16 bytes per chunk (about 70 bytes at
// 16 MiB): ZlibChunkedBound(size) is room that always suffices.
bool ZlibCompressChunked(const uint8_t* data, size_t size, uint8_t* out, size_t* outSize);

// The most bytes ZlibCompressChunked makes of `size` bytes.
size_t ZlibChunkedBound(size_t size);

// Inflates the zlib stream of `inSize` bytes at `in` into exactly `outSize`
// bytes at `out`, as zlib's uncompress does. A stream of the writer's
// layout long enough to gain is inflated a chunk per index of the
// program's parallel-for, when its pool has more than the calling thread,
// and checked as a whole against its trailer; any other, and any stream the chunked
// inflate does not take whole, is inflated in one piece. True only when the
// stream is sound, ends within the input and gives exactly `outSize` bytes.
bool ZlibInflate(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);

namespace INTERNAL {
// ZlibInflate's chunked road alone, whatever the stream's length: true when
// it takes the stream whole and `out` holds what zlib's uncompress makes of
// it; false when it gives the stream up to the one-piece road (out's
// contents undefined then). Tests call it to hold both roads to zlib.
bool InflateChunks(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);
}  // namespace INTERNAL

}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_ZLIB_CHUNKS_H_
