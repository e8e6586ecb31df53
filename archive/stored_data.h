// Turns a file's stored data back into the file's data: the one decoder of
// the archive's compression types, which every reader of an entry calls
// (the archive's own reads and the engine's full check), so that the guards
// against sizes an entry claims live in one place. A plain function over
// the caller's bytes; safe on any thread.
#ifndef TRELVAN_ARCHIVE_STORED_DATA_H_
#define TRELVAN_ARCHIVE_STORED_DATA_H_

#include <cstdint>

namespace DataIO {
class iMemoryBuffer;
}

namespace YAV {

// Decodes the `storedSize` bytes at `stored`, of compression type `type`,
// into a new buffer of exactly `uncompressedSize` bytes, which the caller
// owns and deletes. Type 1 (a zlib stream) is the one type decoded. A
// type-0 file's data is its stored bytes, which its readers take as they
// are without calling this; here type 0 is refused as any other type, as
// the archive's DecompressRawFile refuses it. Both sizes are the entry's
// and may be anything. On failure returns null with *error set:
// kErrorUnsupportedCompression for any type but 1; kErrorDecompressionFailed
// when the size is more than the stored bytes can inflate to or than this
// process can hold, or when the stream is not sound or does not give
// exactly that many bytes. Logs nothing.
DataIO::iMemoryBuffer* DecodeStoredData(const void* stored, uint64_t storedSize, uint16_t type,
                                        uint64_t uncompressedSize, int* error);

}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_STORED_DATA_H_
