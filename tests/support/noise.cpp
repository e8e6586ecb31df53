/*
 * Takes the low byte of each step of a 64-bit xorshift state restarted from one fixed nonzero
 * constant, so a shorter result is a prefix of a longer one.
 */
#include "tests/support/noise.h"

#include <cstdint>

namespace testing_support {

std::string Noise(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace testing_support
