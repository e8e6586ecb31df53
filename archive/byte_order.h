// Explicit little- and big-endian loads and stores for the archive's on-disk
// fields. Pure functions; safe from any thread.
#ifndef TRELVAN_ARCHIVE_BYTE_ORDER_H_
#define TRELVAN_ARCHIVE_BYTE_ORDER_H_

#include <cstdint>

namespace YAV {
namespace INTERNAL {

// Loads a value of `width` bytes (1, 2, 4 or 8) from `p`, big- or
// little-endian as `big_endian` says.
inline uint64_t LoadUnsigned(const uint8_t* p, unsigned width, bool big_endian) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    unsigned shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
    v |= static_cast<uint64_t>(p[i]) << shift;
  }
  return v;
}

// Stores the low `width` bytes of `v` at `p` in the given order.
inline void StoreUnsigned(uint8_t* p, uint64_t v, unsigned width, bool big_endian) {
  for (unsigned i = 0; i < width; ++i) {
    unsigned shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}

// The byte order of this machine, found by looking at the bytes of a value
// rather than assumed.
bool HostIsBigEndian();

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_BYTE_ORDER_H_
