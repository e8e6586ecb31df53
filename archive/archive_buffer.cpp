/*
 * Allocates archive buffers with one spare byte for a terminating zero.
 */
#include "archive/archive_buffer.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace YAV {
namespace INTERNAL {

ArchiveBuffer* ArchiveBuffer::Create(uint64_t size) {
  // Keeps the size within int64_t and size + 1 from wrapping to 0.
  if (size >= static_cast<uint64_t>(INT64_MAX) || size >= SIZE_MAX) return nullptr;
  uint8_t* bytes = new (std::nothrow) uint8_t[static_cast<size_t>(size) + 1];
  if (bytes == nullptr) return nullptr;
  bytes[size] = 0;
  return new ArchiveBuffer(bytes, size);
}

ArchiveBuffer::ArchiveBuffer(uint8_t* bytes, uint64_t size)
    : DataIO::DataMemoryBuffer(bytes, static_cast<int64_t>(size)), bytes_(bytes) {}

ArchiveBuffer::~ArchiveBuffer() { delete[] bytes_; }

const char* ArchiveBuffer::GetTerminatedText() {
  // After SetSize the end may lie elsewhere, so the zero is set anew.
  bytes_[GetSize()] = 0;
  return reinterpret_cast<const char*>(bytes_);
}

}  // namespace INTERNAL
}  // namespace YAV
