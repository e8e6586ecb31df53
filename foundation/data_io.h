// The byte-stream vocabulary: something bytes are written to, something they
// are read from, and a block of bytes with its size. Serialisers, memory
// buffers and files all speak it.
// An object of these interfaces is used by one thread at a time.
#ifndef TRELVAN_FOUNDATION_DATA_IO_H_
#define TRELVAN_FOUNDATION_DATA_IO_H_

#include <cstdint>

namespace DataIO {

class iDataWriter {
 public:
  virtual ~iDataWriter() = default;

  // Writes *length bytes from `data`. Returns false when they cannot all be
  // written; what *length holds afterwards is said by each implementation.
  virtual bool Write(const void* data, int64_t* length) = 0;
};

class iDataReader {
 public:
  virtual ~iDataReader() = default;

  // Reads up to *length bytes into `data`. Each implementation says whether
  // a shorter read succeeds and what *length then holds.
  virtual bool Read(void* data, int64_t* length) = 0;

  // Moves the read position on by `count` bytes. False when it cannot.
  virtual bool Skip(int64_t count) = 0;
};

class iMemoryBuffer {
 public:
  virtual ~iMemoryBuffer() = default;

  // The bytes (null when there are none yet); valid until the buffer is
  // changed or destroyed.
  virtual uint8_t* GetData() = 0;

  // The number of bytes.
  virtual int64_t GetSize() = 0;

  // Changes the number of bytes, as far as the buffer allows. False when it
  // does not.
  virtual bool SetSize(int64_t size) = 0;

  // The bytes followed by a 0 byte, so that a text parser can read them
  // where they are; null when the buffer keeps no room for the terminator.
  // Valid as GetData() is.
  virtual const char* GetTerminatedText() { return nullptr; }
};

}  // namespace DataIO

#endif  // TRELVAN_FOUNDATION_DATA_IO_H_
