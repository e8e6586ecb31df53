/*
 * Turns bytes into base64 text and back, three bytes to four characters at a time. Encoding packs
 * a group into 24 bits and cuts it into 6-bit indexes into the alphabet; decoding looks each
 * character up in a table built at compile time from the same alphabet and reverses the packing.
 * Both check the caller's capacity before the first write and update it only on success.
 */
#include "foundation/base64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0-63 for the alphabet, kPad for "=", kInvalid for every
// other byte. One lookup per character and one test per group keep the
// common group (four alphabet characters) free of branches.
const uint8_t kPad = 0x40;
// Both marks use bits that the values 0-63 leave clear, so or-ing four looked-up values shows
// whether a mark is among them.
const uint8_t kInvalid = 0x80;

struct DecodeTable {
  uint8_t value[256];
};

constexpr DecodeTable MakeDecodeTable() {
  DecodeTable table{};
  // Must come before the alphabet is filled in: an entry left at 0 would decode as "A".
  for (int i = 0; i < 256; ++i) table.value[i] = kInvalid;
  for (int i = 0; i < 64; ++i) table.value[static_cast<unsigned char>(kAlphabet[i])] = uint8_t(i);
  table.value[static_cast<unsigned char>('=')] = kPad;
  return table;
}

constexpr DecodeTable kDecode = MakeDecodeTable();

}  // namespace

size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4 + 1; }

size_t Base64DecodedSize(size_t n) { return n / 4 * 3; }

bool Base64Encode(const void* bytes, size_t n, char* out, size_t* capacity) {
  const size_t needed = Base64EncodedSize(n);
  if (*capacity < needed) return false;
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  char* p = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const size_t rest = n - i;
  if (rest > 0) {
    // One byte left gives two characters, two give three. For "a" (0x61) v is 0x610000, whose top
    // indexes are 24 and 16: "YQ==".
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  *p = '\0';
  *capacity = needed;
  return true;
}

bool Base64Decode(const char* text, size_t n, void* out, size_t* capacity) {
  if (n % 4 != 0 || *capacity < Base64DecodedSize(n)) return false;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  unsigned char* p = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t a = kDecode.value[in[i]];
    const uint32_t b = kDecode.value[in[i + 1]];
    const uint32_t c = kDecode.value[in[i + 2]];
    const uint32_t d = kDecode.value[in[i + 3]];
    if (((a | b | c | d) & (kPad | kInvalid)) != 0) {
      if (((a | b | c | d) & kInvalid) != 0) return false;
      // Invalid bytes are already ruled out, so these tests deal only with where the padding
      // stands.
      if (a == kPad || b == kPad) return false;
      if (c == kPad && d != kPad) return false;
    }
    // kPad & 63 is 0, so padding adds no bits; a and b are below 64 here and need no mask.
    const uint32_t bits = (a << 18) | (b << 12) | ((c & 63) << 6) | (d & 63);
    *p++ = static_cast<unsigned char>(bits >> 16);
    if (c != kPad) *p++ = static_cast<unsigned char>(bits >> 8);
    if (d != kPad) *p++ = static_cast<unsigned char>(bits);
  }
  *capacity = static_cast<size_t>(p - static_cast<unsigned char*>(out));
  return true;
}
