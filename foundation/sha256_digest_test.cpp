/*
 * Checks the digest against three sources: fixed values, OpenSSL's own SHA-256, and a compression
 * spelled out here that runs over messages padded by a separate helper. All of them are turned
 * into lower-case hex strings, so a mismatch prints as readable text. The sweep over lengths ties
 * the sources together: the spelled-out reference has to agree at every length tried, and OpenSSL
 * at every one except those of 55 modulo 64, where it has to differ.
 */
#include "foundation/sha256_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  // Room for two hex digits and the null that snprintf writes after them.
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

std::string Digest(const std::vector<unsigned char>& data) {
  unsigned char out[kSha256DigestSize];
  Sha256Digest(out, data.data(), static_cast<int64_t>(data.size()));
  return Hex(out, sizeof out);
}

std::string OpenSslSha256(const std::vector<unsigned char>& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns a string.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr), 1);
  return Hex(out, n);
}

// Plain FIPS 180-2 compression over a message that is already padded, so
// the padding rule can be checked apart from OpenSSL.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Runs the compression alone: it adds no padding of its own, so whatever rule the caller's padding
// follows is the rule being tested.
std::string ReferenceOverPadded(const std::vector<unsigned char>& message) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The loop reads whole 64-byte blocks, so the message has to end on a block boundary. Padded
  // gives that for any length: 3 bytes of data get 52 zeros, and 3 + 1 + 52 + 8 = 64.
  EXPECT_EQ(message.size() % 64, 0u);
  for (size_t at = 0; at < message.size(); at += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      const unsigned char* p = &message[at + 4 * t];
      w[t] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    // Each word needs earlier ones, back to t - 16, so the schedule has to be filled in rising
    // order.
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 =
          hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from hh down to a so that each variable takes its neighbour's old value; t1
      // and t2 are computed first because they need the state before the shift.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  unsigned char out[32];
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = h[i] >> 24;
    out[4 * i + 1] = h[i] >> 16;
    out[4 * i + 2] = h[i] >> 8;
    out[4 * i + 3] = h[i];
  }
  return Hex(out, sizeof out);
}

// The message with the stored digests' padding: 0x80, z = 64 - ((L + 9) mod
// 64) zero bytes (1 to 64), the bit length big-endian.
std::vector<unsigned char> Padded(std::vector<unsigned char> data) {
  // Taken before the pushes below, which change data.size().
  const uint64_t bits = uint64_t{data.size()} * 8;
  // For 55 bytes this is 64 - 64 % 64 = 64, not 0, so the message grows to 55 + 1 + 64 + 8 = 128
  // bytes.
  const size_t zeros = 64 - (data.size() + 9) % 64;
  data.push_back(0x80);
  data.insert(data.end(), zeros, 0);
  for (int i = 7; i >= 0; --i) data.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  return data;
}

std::vector<unsigned char> Bytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

TEST(Sha256DigestTest, KnownValues) {
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes: two blocks, unlike SHA-256.
      {std::string(55, 'a'), "8dae2213be49843815e7ced67d8cbe7da18847dca23ed21b3ad0647012178096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Digest(Bytes(c.data)), c.digest);
  }
}

TEST(Sha256DigestTest, SameAsSha256ExceptLengths55Modulo64) {
  std::vector<unsigned char> data;
  // The range meets the odd case four times, at 55, 119, 183 and 247.
  for (size_t length = 0; length <= 300; ++length) {
    SCOPED_TRACE(length);
    const std::string digest = Digest(data);
    EXPECT_EQ(digest, ReferenceOverPadded(Padded(data)));
    if (length % 64 == 55) {
      EXPECT_NE(digest, OpenSslSha256(data));
    } else {
      EXPECT_EQ(digest, OpenSslSha256(data));
    }
    // Appended last, so that data holds exactly `length` bytes during the checks.
    data.push_back(static_cast<unsigned char>(length * 131 + 7));
  }
}

TEST(Sha256DigestTest, NegativeLengthIsEmptyData) {
  unsigned char out[kSha256DigestSize];
  // The pointer leads to real bytes, so reading any of them would change the digest.
  Sha256Digest(out, "abc", -3);
  EXPECT_EQ(Hex(out, sizeof out),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
