#include "foundation/base64.h"

#include <cstdint>

namespace {

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const int kPad = 64;
const int kInvalid = -1;

// Value of a character: 0-63, kPad for "=", kInvalid otherwise.
int CharValue(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  if (ch == '=') return kPad;
  return kInvalid;
}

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
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) |
                       in[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const size_t rest = n - i;
  if (rest > 0) {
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
  unsigned char* p = static_cast<unsigned char*>(out);
  size_t written = 0;
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    for (int j = 0; j < 4; ++j) {
      v[j] = CharValue(text[i + j]);
      if (v[j] == kInvalid) return false;
    }
    if (v[0] == kPad || v[1] == kPad) return false;
    if (v[2] == kPad && v[3] != kPad) return false;
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                          (uint32_t(v[2] & 63) << 6) | uint32_t(v[3] & 63);
    p[written++] = static_cast<unsigned char>(bits >> 16);
    if (v[2] != kPad) p[written++] = static_cast<unsigned char>(bits >> 8);
    if (v[3] != kPad) p[written++] = static_cast<unsigned char>(bits);
  }
  *capacity = written;
  return true;
}
