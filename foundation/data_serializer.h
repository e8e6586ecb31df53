// Typed writes and reads over a byte stream: fixed-width integers and floats
// in either byte order, LEB128 varints (zigzag for signed values),
// length-prefixed strings and byte blocks. DataSerializerBuffer is the
// growable buffer behind credentials, option snapshots and login messages.
// An object is used by one thread at a time.
#ifndef TRELVAN_FOUNDATION_DATA_SERIALIZER_H_
#define TRELVAN_FOUNDATION_DATA_SERIALIZER_H_

#include <cstdint>

#include "foundation/data_io.h"

class WideString;

namespace DataIO {

// A failed read or write sets an error flag that stays set until Rewind;
// later operations still run. Callers write or read a whole record, then
// test HasError (or the results).
class iDataSerializer : public iDataWriter, public iDataReader {
 public:
  // Fixed-width writes: the value's bytes in the byte order. False (error
  // set) when the room cannot be made.
  virtual bool WriteInt8(int8_t v) = 0;
  virtual bool WriteUInt8(uint8_t v) = 0;
  virtual bool WriteInt16(int16_t v) = 0;
  virtual bool WriteUInt16(uint16_t v) = 0;
  virtual bool WriteInt32(int32_t v) = 0;
  virtual bool WriteUInt32(uint32_t v) = 0;
  virtual bool WriteInt64(int64_t v) = 0;
  virtual bool WriteUInt64(uint64_t v) = 0;
  virtual bool WriteFloat(float v) = 0;
  virtual bool WriteDouble(double v) = 0;

  // Varints of 1 to 10 bytes; the signed forms zigzag first. False when the
  // room cannot be made.
  virtual bool WriteVarInt32(int32_t v) = 0;
  virtual bool WriteVarUInt32(uint32_t v) = 0;
  virtual bool WriteVarInt64(int64_t v) = 0;
  virtual bool WriteVarUInt64(uint64_t v) = 0;

  // A length (varint or 32-bit), then the UTF-8 bytes of `text` without a
  // terminator, cut to `max` bytes unless `max` is 0xFFFFFFFF. A null text
  // or a max of 0 writes a length of 0 only.
  virtual bool WriteStringVar(const char* text, uint32_t max) = 0;
  virtual bool WriteString32(const char* text, uint32_t max) = 0;

  // A count (varint or 32-bit), then the bytes. Null bytes or a count of 0
  // write a count of 0 only. The buffer forms write the buffer's data and
  // size; a size that does not fit 32 bits is refused (false, error set).
  virtual bool WriteBufferVar(iMemoryBuffer* buffer) = 0;
  virtual bool WriteBytesVar(const void* bytes, uint32_t count) = 0;
  virtual bool WriteBuffer32(iMemoryBuffer* buffer) = 0;
  virtual bool WriteBytes32(const void* bytes, uint32_t count) = 0;

  // Fixed-width reads. False (error set, position kept) when fewer bytes
  // than the width remain.
  virtual bool ReadInt8(int8_t* v) = 0;
  virtual bool ReadUInt8(uint8_t* v) = 0;
  virtual bool ReadInt16(int16_t* v) = 0;
  virtual bool ReadUInt16(uint16_t* v) = 0;
  virtual bool ReadInt32(int32_t* v) = 0;
  virtual bool ReadUInt32(uint32_t* v) = 0;
  virtual bool ReadInt64(int64_t* v) = 0;
  virtual bool ReadUInt64(uint64_t* v) = 0;
  virtual bool ReadFloat(float* v) = 0;
  virtual bool ReadDouble(double* v) = 0;

  // Varint reads of at most 5 (32-bit) or 10 (64-bit) bytes. False (error
  // set) when no final byte is found; the position is then after the bytes
  // examined.
  virtual bool ReadVarInt32(int32_t* v) = 0;
  virtual bool ReadVarUInt32(uint32_t* v) = 0;
  virtual bool ReadVarInt64(int64_t* v) = 0;
  virtual bool ReadVarUInt64(uint64_t* v) = 0;

  // Reads a length and that many bytes; *out gets the first min(length, max)
  // of them as UTF-8 (max 0: no limit; text that is not UTF-8 leaves *out
  // without text). False (error set, the length consumed) when fewer bytes
  // remain than the length.
  virtual bool ReadStringVar(WideString* out, uint32_t max) = 0;
  virtual bool ReadString32(WideString* out, uint32_t max) = 0;

  // Reads a size and that many bytes into a new buffer the caller deletes.
  // Null (error set) when fewer bytes remain, or when max is not 0 and the
  // size exceeds it (the bytes are then skipped).
  virtual iMemoryBuffer* ReadBufferVar(uint32_t max) = 0;
  virtual iMemoryBuffer* ReadBuffer32(uint32_t max) = 0;

  // Read position 0, error flag cleared.
  virtual void Rewind() = 0;
  virtual bool HasError() = 0;
  // True when everything written has been read.
  virtual bool AtEnd() = 0;
  // False when the error flag is set; otherwise moves the read position to
  // the end and returns true.
  virtual bool SkipToEnd() = 0;
  // Makes room for `count` more bytes. False when it cannot.
  virtual bool Reserve(uint32_t count) = 0;
  virtual uint32_t GetPosition() = 0;
  // Moves the read position on by `count`, at most to the capacity; the
  // length grows to the read position when it is smaller.
  virtual void Advance(uint32_t count) = 0;
};

// The growable serialiser buffer: little-endian unless SetByteOrder(1).
// Lengths and positions are 32-bit; the block never exceeds kMaxCapacity.
class DataSerializerBuffer : public iMemoryBuffer, public iDataSerializer {
 public:
  static constexpr uint32_t kMaxCapacity = 0x0FFFFFFF;

  // Empty, no block.
  DataSerializerBuffer();
  // Empty with a block of `capacity` bytes (at most kMaxCapacity).
  explicit DataSerializerBuffer(uint32_t capacity);
  // A copy of `count` bytes: length = capacity = count.
  DataSerializerBuffer(const void* bytes, uint32_t count);
  // A copy of the buffer's bytes.
  explicit DataSerializerBuffer(iMemoryBuffer* buffer);
  // Copies length, capacity, byte order and the block; read position 0,
  // error clear.
  DataSerializerBuffer(const DataSerializerBuffer& other);
  DataSerializerBuffer& operator=(const DataSerializerBuffer&) = delete;
  ~DataSerializerBuffer() override;

  // 1 big-endian; any other value little-endian.
  void SetByteOrder(int32_t order) { byteOrder_ = order; }

  // iMemoryBuffer: the block, the length; SetSize does nothing.
  uint8_t* GetData() override { return data_; }
  int64_t GetSize() override { return length_; }
  bool SetSize(int64_t) override { return true; }

  // Appends all *length bytes; *length is unchanged. False (error set) for
  // a negative length, one that does not fit 32 bits, or when the room
  // cannot be made. Here and in the counted writes the bytes may lie in
  // this buffer's own block.
  bool Write(const void* data, int64_t* length) override;
  // Reads exactly *length bytes. False (error set), reading nothing, when
  // fewer remain or *length is negative or does not fit 32 bits.
  bool Read(void* data, int64_t* length) override;
  // The same check as Read; moves only the read position.
  bool Skip(int64_t count) override;

  bool WriteInt8(int8_t v) override;
  bool WriteUInt8(uint8_t v) override;
  bool WriteInt16(int16_t v) override;
  bool WriteUInt16(uint16_t v) override;
  bool WriteInt32(int32_t v) override;
  bool WriteUInt32(uint32_t v) override;
  bool WriteInt64(int64_t v) override;
  bool WriteUInt64(uint64_t v) override;
  bool WriteFloat(float v) override;
  bool WriteDouble(double v) override;
  bool WriteVarInt32(int32_t v) override;
  bool WriteVarUInt32(uint32_t v) override;
  bool WriteVarInt64(int64_t v) override;
  bool WriteVarUInt64(uint64_t v) override;
  bool WriteStringVar(const char* text, uint32_t max) override;
  bool WriteString32(const char* text, uint32_t max) override;
  bool WriteBufferVar(iMemoryBuffer* buffer) override;
  bool WriteBytesVar(const void* bytes, uint32_t count) override;
  bool WriteBuffer32(iMemoryBuffer* buffer) override;
  bool WriteBytes32(const void* bytes, uint32_t count) override;

  bool ReadInt8(int8_t* v) override;
  bool ReadUInt8(uint8_t* v) override;
  bool ReadInt16(int16_t* v) override;
  bool ReadUInt16(uint16_t* v) override;
  bool ReadInt32(int32_t* v) override;
  bool ReadUInt32(uint32_t* v) override;
  bool ReadInt64(int64_t* v) override;
  bool ReadUInt64(uint64_t* v) override;
  bool ReadFloat(float* v) override;
  bool ReadDouble(double* v) override;
  bool ReadVarInt32(int32_t* v) override;
  bool ReadVarUInt32(uint32_t* v) override;
  bool ReadVarInt64(int64_t* v) override;
  bool ReadVarUInt64(uint64_t* v) override;
  bool ReadStringVar(WideString* out, uint32_t max) override;
  bool ReadString32(WideString* out, uint32_t max) override;
  iMemoryBuffer* ReadBufferVar(uint32_t max) override;
  iMemoryBuffer* ReadBuffer32(uint32_t max) override;

  void Rewind() override;
  bool HasError() override { return error_; }
  bool AtEnd() override { return position_ == length_; }
  bool SkipToEnd() override;
  bool Reserve(uint32_t count) override;
  uint32_t GetPosition() override { return position_; }
  void Advance(uint32_t count) override;

  // The capacity of the block.
  uint32_t GetCapacity() const { return capacity_; }

 private:
  bool WriteFixed(uint64_t v, int width);
  bool ReadFixed(uint64_t* v, int width);
  bool ReadVar(uint64_t* v, int maxBytes);
  bool WriteCounted(const void* bytes, uint32_t count, uint32_t max, bool varint, bool isText);
  bool ReadText(WideString* out, uint32_t max, bool varint);
  iMemoryBuffer* ReadBlock(uint32_t max, bool varint);

  uint32_t position_;
  uint32_t length_;
  uint32_t capacity_;
  uint8_t* data_;
  bool error_;
  int32_t byteOrder_;
};

}  // namespace DataIO

#endif  // TRELVAN_FOUNDATION_DATA_SERIALIZER_H_
