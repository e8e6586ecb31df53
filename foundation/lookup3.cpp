#include "foundation/lookup3.h"

#include <cstring>

namespace {

inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Little-endian whatever the host; memcpy keeps unaligned reads defined.
inline uint32_t LoadLe32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Laid out by hand: the rounds keep the published layout, three steps a line.
// clang-format off
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}
// clang-format on

// The common body of both forms: a, b and c arrive initialised and leave
// holding the state after the last block.
inline void HashBody(const unsigned char* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  // A last block of exactly twelve bytes goes through Final, not Mix.
  while (length > 12) {
    a += LoadLe32(k);
    b += LoadLe32(k + 4);
    c += LoadLe32(k + 8);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  if (length == 0) return;  // only for empty input: c is returned unmixed
  // The published code adds the tail bytes one by one; zero bytes add
  // nothing, so a zero-filled copy gives the same words without reading
  // past the end.
  unsigned char tail[12] = {};
  std::memcpy(tail, k, length);
  a += LoadLe32(tail);
  b += LoadLe32(tail + 4);
  c += LoadLe32(tail + 8);
  Final(a, b, c);
}

}  // namespace

uint32_t Lookup3Hash(const void* data, size_t length, uint32_t seed) {
  uint32_t a, b, c;
  a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + seed;
  HashBody(static_cast<const unsigned char*>(data), length, a, b, c);
  return c;
}

void Lookup3Hash2(const void* data, size_t length, uint32_t* primary, uint32_t* secondary) {
  uint32_t a, b, c;
  a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + *primary;
  c += *secondary;
  HashBody(static_cast<const unsigned char*>(data), length, a, b, c);
  *primary = c;
  *secondary = b;
}
