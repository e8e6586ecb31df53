// The 32-byte digest that check data are verified against: SHA-256 (FIPS
// 180-2 constants and compression) with a padding of 0x80, z zero bytes and
// the 64-bit big-endian bit length, where z = 64 - ((L + 9) mod 64). That
// is SHA-256 itself except for lengths of 55 modulo 64, which get one more
// block of padding; stored check data were made this way, so the rule is
// kept exactly. Pure function: safe to call from any thread.

#ifndef TRELVAN_FOUNDATION_SHA256_DIGEST_H_
#define TRELVAN_FOUNDATION_SHA256_DIGEST_H_

#include <cstdint>

const int kSha256DigestSize = 32;

// Writes the digest of `length` bytes at `data` to out[0..31]. Requires
// data to point at `length` readable bytes (it may be null when length is
// 0). A negative length is taken as empty data.
void Sha256Digest(unsigned char out[kSha256DigestSize], const void* data, int64_t length);

#endif  // TRELVAN_FOUNDATION_SHA256_DIGEST_H_
