#include "archive/stored_data.h"

#include <cstddef>

#include "archive/archive_buffer.h"
#include "archive/yav_archive.h"
#include "archive/zlib_chunks.h"

namespace YAV {

namespace {

// Deflate turns at most 258 bytes into 2 bits, so a zlib stream cannot
// inflate to more than about 1032 times its size.
constexpr uint64_t kMaxInflateRatio = 1032;

// Whether `uncompressed` <= (`stored` + 1) * kMaxInflateRatio, computed
// without overflow for any pair.
bool WithinInflateRatio(uint64_t stored, uint64_t uncompressed) {
  return uncompressed == 0 || (uncompressed - 1) / kMaxInflateRatio <= stored;
}

}  // namespace

DataIO::iMemoryBuffer* DecodeStoredData(const void* stored, uint64_t storedSize, uint16_t type,
                                        uint64_t uncompressedSize, int* error) {
  if (type != 1) {
    *error = kErrorUnsupportedCompression;
    return nullptr;
  }
  *error = kErrorDecompressionFailed;
  // The sizes come from the entry: refuse what the stored bytes cannot give
  // or this process cannot address rather than allocate it.
  if (!WithinInflateRatio(storedSize, uncompressedSize) || storedSize > SIZE_MAX ||
      (storedSize != 0 && stored == nullptr)) {
    return nullptr;
  }
  INTERNAL::ArchiveBuffer* out = INTERNAL::ArchiveBuffer::Create(uncompressedSize);
  if (out == nullptr) return nullptr;
  // A stream that ends early would hand out undefined bytes as file data.
  if (!ZlibInflate(static_cast<const uint8_t*>(stored), static_cast<size_t>(storedSize),
                   out->Bytes(), static_cast<size_t>(uncompressedSize))) {
    delete out;
    return nullptr;
  }
  *error = kErrorNone;
  return out;
}

}  // namespace YAV
