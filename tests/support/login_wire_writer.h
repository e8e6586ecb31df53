// Builds login protocol payloads byte by byte for tests, big-endian, with
// its own encoding code: never the project's serialiser, so that a fault
// shared by writer and reader cannot hide.
#ifndef TRELVAN_TESTS_SUPPORT_LOGIN_WIRE_WRITER_H_
#define TRELVAN_TESTS_SUPPORT_LOGIN_WIRE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class LoginWireWriter {
 public:
  LoginWireWriter& U8(uint8_t v);
  LoginWireWriter& U16(uint16_t v);
  LoginWireWriter& U32(uint32_t v);
  LoginWireWriter& I64(int64_t v);
  // Unsigned LEB128, least significant group first.
  LoginWireWriter& VarU32(uint32_t v);
  // A 32-bit byte count, then the bytes as they stand.
  LoginWireWriter& Str(const std::string& bytes);
  // Raw bytes, no count.
  LoginWireWriter& Raw(const std::vector<uint8_t>& bytes);

  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Upper-case hex, one blank between bytes ("00 0A FF"), for readable
// failure messages.
std::string HexBytes(const uint8_t* data, size_t count);
inline std::string HexBytes(const std::vector<uint8_t>& bytes) {
  return HexBytes(bytes.data(), bytes.size());
}

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_LOGIN_WIRE_WRITER_H_
