// A fixed block of bytes, owned or borrowed, with independent read and write
// positions; carries downloaded data and blocks read back from serialised
// data. Used by one thread at a time.
#ifndef TRELVAN_FOUNDATION_MEMORY_BUFFER_H_
#define TRELVAN_FOUNDATION_MEMORY_BUFFER_H_

#include <cstdint>

#include "foundation/data_io.h"

namespace DataIO {

class DataMemoryBuffer : public iDataReader, public iDataWriter, public iMemoryBuffer {
 public:
  // Owns a new block of `size` bytes plus one terminating 0 byte, so text
  // read into it is terminated. A negative size counts as 0.
  explicit DataMemoryBuffer(int64_t size);

  // As above, but the block is not cleared first (only the terminating byte
  // is 0): for a buffer that is filled at once, where clearing it first
  // would be one more pass over every byte. The size may come from outside,
  // so a block this process cannot hold leaves the buffer without one:
  // GetData() null and size 0.
  struct Unfilled {};
  DataMemoryBuffer(int64_t size, Unfilled);

  // Wraps `memory` of `size` bytes without owning it; the memory must
  // outlive the buffer. A negative size counts as 0.
  DataMemoryBuffer(void* memory, int64_t size);

  ~DataMemoryBuffer() override;

  DataMemoryBuffer(const DataMemoryBuffer&) = delete;
  DataMemoryBuffer& operator=(const DataMemoryBuffer&) = delete;

  // Reads min(*length, bytes left) bytes and lowers *length to that; true,
  // also at the end (0 bytes). A negative *length is refused: false, *length
  // 0, nothing read.
  bool Read(void* data, int64_t* length) override;

  // False, moving nothing, when `count` is negative or exceeds the bytes left.
  bool Skip(int64_t count) override;

  // Writes all *length bytes at the write position. False, writing nothing,
  // when *length is negative or exceeds the room left; *length is unchanged.
  bool Write(const void* data, int64_t* length) override;

  uint8_t* GetData() override { return start_; }
  int64_t GetSize() override { return size_; }

  // A buffer can only shrink: false for a negative size or one larger than
  // the current size. Positions beyond the new end move back to it.
  bool SetSize(int64_t size) override;

  // An owned block has its terminator; a borrowed one gives null.
  const char* GetTerminatedText() override;

 private:
  uint8_t* start_;
  uint8_t* read_;
  uint8_t* write_;
  int64_t size_;
  bool owned_;
};

}  // namespace DataIO

#endif  // TRELVAN_FOUNDATION_MEMORY_BUFFER_H_
