// The buffers the archive hands out: a DataIO::DataMemoryBuffer whose bytes
// come from an allocation that may fail, since sizes come from archive
// entries (outside input) and can reach 4 GiB.
#ifndef TRELVAN_ARCHIVE_ARCHIVE_BUFFER_H_
#define TRELVAN_ARCHIVE_ARCHIVE_BUFFER_H_

#include <cstdint>

#include "foundation/memory_buffer.h"

namespace YAV {
namespace INTERNAL {

class ArchiveBuffer : public DataIO::DataMemoryBuffer {
 public:
  // A buffer of `size` bytes (plus a terminating zero, as every owned
  // memory buffer has), or null when the memory cannot be had. The caller
  // owns the result and deletes it.
  static ArchiveBuffer* Create(uint64_t size);
  ~ArchiveBuffer() override;
  ArchiveBuffer(const ArchiveBuffer&) = delete;
  ArchiveBuffer& operator=(const ArchiveBuffer&) = delete;

  uint8_t* Bytes() { return bytes_; }

  // The block keeps its terminating byte, also after SetSize.
  const char* GetTerminatedText() override;

 private:
  ArchiveBuffer(uint8_t* bytes, uint64_t size);
  uint8_t* bytes_;
};

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_ARCHIVE_BUFFER_H_
