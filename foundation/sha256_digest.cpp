#include "foundation/sha256_digest.h"

// The low-level interface is the one that exposes the bare compression (with
// the SHA extensions where the processor has them) and the state words, so
// the padding can be our own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

void Sha256Digest(unsigned char out[kSha256DigestSize], const void* data, int64_t length) {
  const uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
  const unsigned char* in = static_cast<const unsigned char*>(data);

  SHA256_CTX ctx;
  SHA256_Init(&ctx);

  // Whole blocks go straight to the compression: the context's buffer stays
  // empty because only multiples of 64 bytes are fed.
  const uint64_t whole = total - total % 64;
  if (whole > 0) SHA256_Update(&ctx, in, static_cast<size_t>(whole));

  // The rest, 0x80, z zero bytes (1 to 64) and the bit length: 64 or 128
  // bytes in all.
  const size_t rest = static_cast<size_t>(total % 64);
  const size_t zeros = 64 - static_cast<size_t>((total + 9) % 64);
  unsigned char tail[128] = {};
  if (rest > 0) std::memcpy(tail, in + whole, rest);
  tail[rest] = 0x80;
  const size_t lengthAt = rest + 1 + zeros;
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) {
    tail[lengthAt + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  }
  SHA256_Update(&ctx, tail, lengthAt + 8);

  for (int i = 0; i < 8; ++i) {
    const uint32_t h = ctx.h[i];
    out[4 * i] = static_cast<unsigned char>(h >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(h >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(h >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(h);
  }
}
