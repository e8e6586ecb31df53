// Bytes that zlib cannot shrink, the same for every call of one size, for
// tests of compressed data. Plain functions; any thread.
#ifndef TRELVAN_TESTS_SUPPORT_NOISE_H_
#define TRELVAN_TESTS_SUPPORT_NOISE_H_

#include <cstddef>
#include <string>

namespace testing_support {

// `size` bytes of a xorshift sequence.
std::string Noise(size_t size);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_NOISE_H_
