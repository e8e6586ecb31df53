/*
 * Appends values at the end of one heap block and takes them back from a separate read position,
 * so writes and reads can alternate without disturbing each other. The typed writes funnel into a
 * few private helpers that call Reserve first and store afterwards; the typed reads funnel into
 * helpers that compare the request with length_ - position_. That unsigned difference cannot wrap
 * because position_ <= length_ <= capacity_ holds after every method. No type tags are stored, so
 * a reader must ask for the same types, in the same order and with the same byte order, as the
 * writer used.
 */
#include "foundation/data_serializer.h"

#include <cstring>

#include "foundation/byte_swap.h"
#include "foundation/memory_buffer.h"
#include "foundation/wide_string.h"

namespace DataIO {

namespace {

// Zigzag on unsigned values: shifting a negative signed value left is
// undefined.
uint32_t ZigZag32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  // The second operand is all ones for a negative value and 0 otherwise. For -3, u << 1 is
  // 0xFFFFFFFA and the xor gives 5; for 3 it gives 6. Small magnitudes of either sign thus become
  // short varints.
  return (u << 1) ^ (0u - (u >> 31));
}
uint64_t ZigZag64(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  return (u << 1) ^ (0ull - (u >> 63));
}
// The low bit holds the sign: 5 gives 2 ^ 0xFFFFFFFF = 0xFFFFFFFD, which is -3.
int32_t UnZigZag32(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u))); }
int64_t UnZigZag64(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0ull - (u & 1ull))); }

// Must agree with EncodeVar byte for byte, because WriteVarUInt64 reserves by this count and
// EncodeVar then writes without a bounds check. Zero still takes one byte.
int VarLength(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Stores seven bits per byte, lowest group first, with the high bit set on each byte but the last:
// 300 becomes AC 02. `out` needs room for up to 10 bytes.
int EncodeVar(uint8_t* out, uint64_t v) {
  int n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// A count that does not fit the buffer's 32-bit sizes is refused, never cut.
bool Fits32(int64_t count) { return count >= 0 && count <= 0xFFFFFFFFll; }

// Offset of `bytes` in `block` of `capacity` bytes, or -1 when it lies
// outside. Bytes copied from the buffer's own block must be found again
// after Reserve has replaced it.
int64_t OffsetIn(const uint8_t* block, uint32_t capacity, const void* bytes) {
  // Compared as integers, since ordering pointers into unrelated blocks has no defined result.
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
  if (block == nullptr || at < start || at - start >= capacity) return -1;
  return static_cast<int64_t>(at - start);
}

}  // namespace

DataSerializerBuffer::DataSerializerBuffer()
    : position_(0), length_(0), capacity_(0), data_(nullptr), error_(false), byteOrder_(2) {}

DataSerializerBuffer::DataSerializerBuffer(uint32_t capacity) : DataSerializerBuffer() {
  // A larger request is cut to the limit without an error. A capacity of 0 allocates nothing, and
  // data_ stays null until the first Reserve that needs room.
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  if (capacity > 0) {
    data_ = new uint8_t[capacity]();
    capacity_ = capacity;
  }
}

DataSerializerBuffer::DataSerializerBuffer(const void* bytes, uint32_t count)
    : DataSerializerBuffer() {
  if (bytes != nullptr && count > 0) {
    data_ = new uint8_t[count];
    memcpy(data_, bytes, count);
    length_ = capacity_ = count;
  }
}

DataSerializerBuffer::DataSerializerBuffer(iMemoryBuffer* buffer) : DataSerializerBuffer() {
  // A null buffer, a null block or a size that is not positive or does not fit 32 bits gives an
  // empty serialiser; the error flag stays clear.
  if (buffer == nullptr) return;
  int64_t size = buffer->GetSize();
  if (size > 0 && Fits32(size) && buffer->GetData() != nullptr) {
    uint32_t count = static_cast<uint32_t>(size);
    data_ = new uint8_t[count];
    memcpy(data_, buffer->GetData(), count);
    length_ = capacity_ = count;
  }
}

DataSerializerBuffer::DataSerializerBuffer(const DataSerializerBuffer& other)
    : iMemoryBuffer(),
      iDataSerializer(),
      position_(0),
      length_(other.length_),
      capacity_(other.capacity_),
      data_(nullptr),
      error_(false),
      byteOrder_(other.byteOrder_) {
  // The whole capacity is copied, not just length_ bytes, because Advance can later turn bytes
  // beyond the length into content.
  if (other.data_ != nullptr && capacity_ > 0) {
    data_ = new uint8_t[capacity_];
    memcpy(data_, other.data_, capacity_);
  } else {
    length_ = capacity_ = 0;
  }
}

DataSerializerBuffer::~DataSerializerBuffer() { delete[] data_; }

// On success at least `count` bytes are free at data_ + length_. Growth replaces the block, so
// pointers obtained from GetData before the call become invalid. The error flag is left to the
// calling write methods.
bool DataSerializerBuffer::Reserve(uint32_t count) {
  // Summed in 64 bits so that a large count cannot wrap round and look small enough.
  uint64_t need = static_cast<uint64_t>(length_) + count;
  if (need > 0xFFFFFFFFull) return false;
  if (need <= capacity_) return true;
  // `grow` covers the request plus the spare bytes, so the new block always suffices. With
  // capacity 512, length 500 and count 1000, grow is 1012 and the new capacity 1524; with count 20
  // it is 32, so 512 are added instead.
  uint64_t grow = static_cast<uint64_t>(count) + (capacity_ - length_);
  // At least 512 bytes at a time, so a message written field by field does
  // not reallocate for every field.
  uint64_t capacity = capacity_ + (grow <= 512 ? 512 : grow);
  if (capacity > kMaxCapacity) return false;
  // Zeroed, so bytes exposed by Advance are never stale heap contents.
  uint8_t* block = new uint8_t[capacity]();
  // Only length_ bytes move across. Anything a caller stored through GetData beyond the length is
  // lost here unless Advance has counted it first.
  if (data_ != nullptr) memcpy(block, data_, length_);
  delete[] data_;
  data_ = block;
  capacity_ = static_cast<uint32_t>(capacity);
  return true;
}

bool DataSerializerBuffer::Write(const void* data, int64_t* length) {
  // Tested before the null check, so writing nothing from a null pointer succeeds.
  if (*length == 0) return true;
  if (!Fits32(*length) || data == nullptr) {
    error_ = true;
    return false;
  }
  uint32_t count = static_cast<uint32_t>(*length);
  // Taken before Reserve, which may free the block that `data` points into; afterwards the source
  // is rebuilt from the offset.
  const int64_t own = OffsetIn(data_, capacity_, data);
  if (!Reserve(count)) {
    error_ = true;
    return false;
  }
  if (own >= 0) data = data_ + own;
  memcpy(data_ + length_, data, count);
  length_ += count;
  return true;
}

bool DataSerializerBuffer::Read(void* data, int64_t* length) {
  if (*length == 0) return true;
  if (!Fits32(*length) || *length > length_ - position_) {
    error_ = true;
    return false;
  }
  uint32_t count = static_cast<uint32_t>(*length);
  memcpy(data, data_ + position_, count);
  position_ += count;
  return true;
}

bool DataSerializerBuffer::Skip(int64_t count) {
  if (count == 0) return true;
  if (!Fits32(count) || count > length_ - position_) {
    error_ = true;
    return false;
  }
  position_ += static_cast<uint32_t>(count);
  return true;
}

// Stores the low `width` bytes of `v`. Working with shifts makes the result independent of the
// machine's own byte order: 0x1234 with width 2 is stored as 12 34 in order 1, otherwise as 34 12.
bool DataSerializerBuffer::WriteFixed(uint64_t v, int width) {
  if (!Reserve(static_cast<uint32_t>(width))) {
    error_ = true;
    return false;
  }
  uint8_t* p = data_ + length_;
  for (int i = 0; i < width; ++i) {
    int shift = byteOrder_ == 1 ? 8 * (width - 1 - i) : 8 * i;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
  length_ += static_cast<uint32_t>(width);
  return true;
}

// Mirrors WriteFixed. On failure neither *v nor the position changes, and the typed readers pass
// that on by assigning their result only after success.
bool DataSerializerBuffer::ReadFixed(uint64_t* v, int width) {
  if (length_ - position_ < static_cast<uint32_t>(width)) {
    error_ = true;
    return false;
  }
  const uint8_t* p = data_ + position_;
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    int shift = byteOrder_ == 1 ? 8 * (width - 1 - i) : 8 * i;
    value |= static_cast<uint64_t>(p[i]) << shift;
  }
  position_ += static_cast<uint32_t>(width);
  *v = value;
  return true;
}

bool DataSerializerBuffer::WriteInt8(int8_t v) { return WriteFixed(static_cast<uint8_t>(v), 1); }
bool DataSerializerBuffer::WriteUInt8(uint8_t v) { return WriteFixed(v, 1); }
bool DataSerializerBuffer::WriteInt16(int16_t v) { return WriteFixed(static_cast<uint16_t>(v), 2); }
bool DataSerializerBuffer::WriteUInt16(uint16_t v) { return WriteFixed(v, 2); }
bool DataSerializerBuffer::WriteInt32(int32_t v) { return WriteFixed(static_cast<uint32_t>(v), 4); }
bool DataSerializerBuffer::WriteUInt32(uint32_t v) { return WriteFixed(v, 4); }
bool DataSerializerBuffer::WriteInt64(int64_t v) { return WriteFixed(static_cast<uint64_t>(v), 8); }
bool DataSerializerBuffer::WriteUInt64(uint64_t v) { return WriteFixed(v, 8); }

bool DataSerializerBuffer::WriteFloat(float v) {
  uint32_t bits;
  // Copies the bit pattern; a cast would convert the number, turning 1.5 into 1.
  memcpy(&bits, &v, sizeof bits);
  return WriteFixed(bits, 4);
}

bool DataSerializerBuffer::WriteDouble(double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  return WriteFixed(bits, 8);
}

bool DataSerializerBuffer::ReadInt8(int8_t* v) {
  uint64_t u;
  if (!ReadFixed(&u, 1)) return false;
  *v = static_cast<int8_t>(static_cast<uint8_t>(u));
  return true;
}

bool DataSerializerBuffer::ReadUInt8(uint8_t* v) {
  uint64_t u;
  if (!ReadFixed(&u, 1)) return false;
  *v = static_cast<uint8_t>(u);
  return true;
}

bool DataSerializerBuffer::ReadInt16(int16_t* v) {
  uint64_t u;
  if (!ReadFixed(&u, 2)) return false;
  *v = static_cast<int16_t>(static_cast<uint16_t>(u));
  return true;
}

bool DataSerializerBuffer::ReadUInt16(uint16_t* v) {
  uint64_t u;
  if (!ReadFixed(&u, 2)) return false;
  *v = static_cast<uint16_t>(u);
  return true;
}

bool DataSerializerBuffer::ReadInt32(int32_t* v) {
  uint64_t u;
  if (!ReadFixed(&u, 4)) return false;
  *v = static_cast<int32_t>(static_cast<uint32_t>(u));
  return true;
}

bool DataSerializerBuffer::ReadUInt32(uint32_t* v) {
  uint64_t u;
  if (!ReadFixed(&u, 4)) return false;
  *v = static_cast<uint32_t>(u);
  return true;
}

bool DataSerializerBuffer::ReadInt64(int64_t* v) {
  uint64_t u;
  if (!ReadFixed(&u, 8)) return false;
  *v = static_cast<int64_t>(u);
  return true;
}

bool DataSerializerBuffer::ReadUInt64(uint64_t* v) { return ReadFixed(v, 8); }

bool DataSerializerBuffer::ReadFloat(float* v) {
  uint64_t u;
  if (!ReadFixed(&u, 4)) return false;
  // Narrowed by value first, so that the copy takes the right four bytes on a machine of either
  // byte order.
  uint32_t bits = static_cast<uint32_t>(u);
  memcpy(v, &bits, sizeof bits);
  return true;
}

bool DataSerializerBuffer::ReadDouble(double* v) {
  uint64_t u;
  if (!ReadFixed(&u, 8)) return false;
  memcpy(v, &u, sizeof u);
  return true;
}

bool DataSerializerBuffer::WriteVarUInt64(uint64_t v) {
  int n = VarLength(v);
  if (!Reserve(static_cast<uint32_t>(n))) {
    error_ = true;
    return false;
  }
  length_ += static_cast<uint32_t>(EncodeVar(data_ + length_, v));
  return true;
}

bool DataSerializerBuffer::WriteVarUInt32(uint32_t v) { return WriteVarUInt64(v); }
// Zigzag makes -1 a single byte; its plain 32-bit pattern would need five.
bool DataSerializerBuffer::WriteVarInt32(int32_t v) { return WriteVarUInt64(ZigZag32(v)); }
bool DataSerializerBuffer::WriteVarInt64(int64_t v) { return WriteVarUInt64(ZigZag64(v)); }

// Reverses EncodeVar: AC 02 gives 0x2C | (2 << 7) = 300. Seven bits per byte explain the callers'
// limits, 5 bytes for 32 bits and 10 for 64. On failure *v is untouched, but the bytes read stay
// consumed.
bool DataSerializerBuffer::ReadVar(uint64_t* v, int maxBytes) {
  uint64_t value = 0;
  for (int i = 0; i < maxBytes && position_ < length_; ++i) {
    uint8_t byte = data_[position_++];
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *v = value;
      return true;
    }
  }
  error_ = true;
  return false;
}

bool DataSerializerBuffer::ReadVarUInt32(uint32_t* v) {
  uint64_t u;
  if (!ReadVar(&u, 5)) return false;
  *v = static_cast<uint32_t>(u);
  return true;
}

bool DataSerializerBuffer::ReadVarUInt64(uint64_t* v) { return ReadVar(v, 10); }

bool DataSerializerBuffer::ReadVarInt32(int32_t* v) {
  uint32_t u;
  if (!ReadVarUInt32(&u)) return false;
  *v = UnZigZag32(u);
  return true;
}

bool DataSerializerBuffer::ReadVarInt64(int64_t* v) {
  uint64_t u;
  if (!ReadVarUInt64(&u)) return false;
  *v = UnZigZag64(u);
  return true;
}

// Common end of the string and block writes. `max` counts bytes and applies only to text; the
// block writes pass 0 there, which must not be taken as a limit. "abcdef" with max 4 and a varint
// prefix becomes 04 61 62 63 64.
bool DataSerializerBuffer::WriteCounted(const void* bytes, uint32_t count, uint32_t max,
                                        bool varint, bool isText) {
  if (bytes == nullptr) count = 0;
  if (isText && count > max && max != 0xFFFFFFFFu) count = max;
  uint8_t prefix[10];
  int prefixLength;
  if (varint) {
    prefixLength = EncodeVar(prefix, count);
  } else {
    prefixLength = 4;
    if (byteOrder_ == 1) {
      StoreBE32(prefix, count);
    } else {
      StoreLE32(prefix, count);
    }
  }
  // One reservation for the prefix and the bytes, so a failed write leaves
  // no half record behind.
  uint64_t total = static_cast<uint64_t>(prefixLength) + count;
  const int64_t own = count > 0 ? OffsetIn(data_, capacity_, bytes) : -1;
  // The sum is tested before it is narrowed: a count of 0xFFFFFFFF plus a 4-byte prefix would
  // otherwise shrink to 3.
  if (total > 0xFFFFFFFFull || !Reserve(static_cast<uint32_t>(total))) {
    error_ = true;
    return false;
  }
  if (own >= 0) bytes = data_ + own;
  memcpy(data_ + length_, prefix, static_cast<size_t>(prefixLength));
  if (count > 0) memcpy(data_ + length_ + prefixLength, bytes, count);
  length_ += static_cast<uint32_t>(total);
  return true;
}

bool DataSerializerBuffer::WriteStringVar(const char* text, uint32_t max) {
  size_t n = (text == nullptr || max == 0) ? 0 : strlen(text);
  // Clamped before the cast, which would otherwise keep only the low 32 bits of a longer length.
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  return WriteCounted(text, static_cast<uint32_t>(n), max, true, true);
}

bool DataSerializerBuffer::WriteString32(const char* text, uint32_t max) {
  size_t n = (text == nullptr || max == 0) ? 0 : strlen(text);
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  return WriteCounted(text, static_cast<uint32_t>(n), max, false, true);
}

bool DataSerializerBuffer::WriteBytesVar(const void* bytes, uint32_t count) {
  return WriteCounted(bytes, count, 0, true, false);
}

bool DataSerializerBuffer::WriteBytes32(const void* bytes, uint32_t count) {
  return WriteCounted(bytes, count, 0, false, false);
}

bool DataSerializerBuffer::WriteBufferVar(iMemoryBuffer* buffer) {
  if (buffer == nullptr) return WriteBytesVar(nullptr, 0);
  int64_t size = buffer->GetSize();
  // Refused before anything is written, so not even a count reaches the stream.
  if (!Fits32(size)) {
    error_ = true;
    return false;
  }
  return WriteBytesVar(buffer->GetData(), static_cast<uint32_t>(size));
}

bool DataSerializerBuffer::WriteBuffer32(iMemoryBuffer* buffer) {
  if (buffer == nullptr) return WriteBytes32(nullptr, 0);
  int64_t size = buffer->GetSize();
  if (!Fits32(size)) {
    error_ = true;
    return false;
  }
  return WriteBytes32(buffer->GetData(), static_cast<uint32_t>(size));
}

bool DataSerializerBuffer::ReadText(WideString* out, uint32_t max, bool varint) {
  uint32_t length;
  if (!(varint ? ReadVarUInt32(&length) : ReadUInt32(&length))) return false;
  if (length > length_ - position_) {
    error_ = true;
    return false;
  }
  // Only what *out receives is limited. With length 10 and max 4 it gets 4 bytes while the
  // position still moves by 10, to the start of the next field.
  uint32_t take = (max != 0 && max < length) ? max : length;
  if (take == 0) {
    out->AssignUtf8("", 0);
  } else {
    out->AssignUtf8(reinterpret_cast<const char*>(data_ + position_), static_cast<int>(take));
  }
  position_ += length;
  return true;
}

bool DataSerializerBuffer::ReadStringVar(WideString* out, uint32_t max) {
  return ReadText(out, max, true);
}

bool DataSerializerBuffer::ReadString32(WideString* out, uint32_t max) {
  return ReadText(out, max, false);
}

iMemoryBuffer* DataSerializerBuffer::ReadBlock(uint32_t max, bool varint) {
  uint32_t size;
  if (!(varint ? ReadVarUInt32(&size) : ReadUInt32(&size))) return nullptr;
  // Checked before the allocation, so a size larger than the remaining data never allocates. The
  // position stays just after the size.
  if (size > length_ - position_) {
    error_ = true;
    return nullptr;
  }
  // The block is stepped over, so later reads start at the next field although the error flag is
  // now set.
  if (max != 0 && size > max) {
    position_ += size;
    error_ = true;
    return nullptr;
  }
  // A size of 0 also returns a buffer, so null means failure only.
  DataMemoryBuffer* block = new DataMemoryBuffer(static_cast<int64_t>(size));
  if (size > 0) memcpy(block->GetData(), data_ + position_, size);
  position_ += size;
  return block;
}

iMemoryBuffer* DataSerializerBuffer::ReadBufferVar(uint32_t max) { return ReadBlock(max, true); }
iMemoryBuffer* DataSerializerBuffer::ReadBuffer32(uint32_t max) { return ReadBlock(max, false); }

void DataSerializerBuffer::Rewind() {
  // Length and bytes are kept: the content can be read again, and the next write still appends.
  position_ = 0;
  error_ = false;
}

bool DataSerializerBuffer::SkipToEnd() {
  if (error_) return false;
  position_ = length_;
  return true;
}

void DataSerializerBuffer::Advance(uint32_t count) {
  // Bounded by the capacity, not the length, so bytes placed in the block through GetData can be
  // counted in. With length 10 and capacity 512, advancing from 0 by 4 leaves the length at 10, by
  // 20 makes it 20, and by 1000 stops both at 512.
  uint64_t at = static_cast<uint64_t>(position_) + count;
  if (at > capacity_) at = capacity_;
  position_ = static_cast<uint32_t>(at);
  if (length_ < position_) length_ = position_;
}

}  // namespace DataIO
