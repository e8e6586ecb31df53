/*
 * Appends encoded values to one growing byte buffer. Each writer returns the same object, so calls
 * chain in the order of the payload's fields. Fixed-width integers go out most significant byte
 * first.
 */
#include "tests/support/login_wire_writer.h"

namespace testing_support {

LoginWireWriter& LoginWireWriter::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

LoginWireWriter& LoginWireWriter::U16(uint16_t v) {
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
  bytes_.push_back(static_cast<uint8_t>(v));
  return *this;
}

LoginWireWriter& LoginWireWriter::U32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

LoginWireWriter& LoginWireWriter::I64(int64_t v) {
  // The unsigned copy sends a negative value as its two's complement bits: -1 becomes eight FF
  // bytes.
  const uint64_t u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(u >> shift));
  return *this;
}

LoginWireWriter& LoginWireWriter::VarU32(uint32_t v) {
  // The cast keeps the low eight bits, and bit 7 tells the reader that another group follows: 300
  // is written as AC 02, while 0 still gives one byte.
  while (v >= 0x80) {
    bytes_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  bytes_.push_back(static_cast<uint8_t>(v));
  return *this;
}

LoginWireWriter& LoginWireWriter::Str(const std::string& bytes) {
  U32(static_cast<uint32_t>(bytes.size()));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

LoginWireWriter& LoginWireWriter::Raw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::string HexBytes(const uint8_t* data, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace testing_support
