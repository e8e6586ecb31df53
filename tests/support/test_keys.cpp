/*
 * Makes RSA keys and raw signatures for tests with LibTomMath. A key comes from fresh primes or
 * from fixed hex text, and its numbers travel as big-endian byte vectors. Signing hashes the data,
 * cuts the digest into pieces of up to 32 bytes, wraps each piece in a carrier, raises that to the
 * private exponent and puts a length in front. A failing library call ends the process, so callers
 * never get a half-made key.
 */
#include "tests/support/test_keys.h"

#include <tommath.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/sha256_digest.h"

namespace testing_support {

namespace {

void Check(mp_err err, const char* what) {
  if (err != MP_OKAY) {
    std::fprintf(stderr, "test key: %s failed: %s\n", what, mp_error_to_string(err));
    std::abort();
  }
}

// Owns one mp_int from mp_init to mp_clear. Copying is deleted because a copied mp_int would share
// its digit memory, and both destructors would free it.
class Number {
 public:
  Number() { Check(mp_init(&value_), "mp_init"); }
  explicit Number(const std::vector<uint8_t>& bytes) : Number() {
    Check(mp_from_ubin(&value_, bytes.data(), bytes.size()), "mp_from_ubin");
  }
  ~Number() { mp_clear(&value_); }
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;

  mp_int* get() { return &value_; }

  // Gives the shortest big-endian form, with zeros in front up to padTo: 0x0102 with padTo 4
  // becomes 00 00 01 02. A longer number is not cut. Zero has size 0, so without padding it gives
  // an empty vector.
  std::vector<uint8_t> ToBytes(size_t padTo = 0) {
    const size_t size = mp_ubin_size(&value_);
    const size_t total = size < padTo ? padTo : size;
    std::vector<uint8_t> out(total, 0);
    size_t written = 0;
    if (size > 0) {
      Check(mp_to_ubin(&value_, out.data() + (total - size), size, &written), "mp_to_ubin");
    }
    return out;
  }

 private:
  mp_int value_;
};

const uint32_t kPublicExponent = 65537;

// A prime of `bits` bits with its top two bits set (so two of them make a
// modulus of exactly twice the size) and p - 1 prime to e.
void MakePrime(mp_int* p, int bits) {
  for (;;) {
    Check(mp_prime_rand(p, mp_prime_rabin_miller_trials(bits), bits, MP_PRIME_2MSB_ON),
          "mp_prime_rand");
    mp_digit r = 0;
    Check(mp_mod_d(p, kPublicExponent, &r), "mp_mod_d");
    // e is prime, so it shares a factor with p - 1 only when p leaves remainder 1. Such a p would
    // make mp_invmod fail in GenerateTestKeyPair.
    if (r != 1) return;
  }
}

const char kFixedModulus[] =
    "ab674118b8e8dbe3e29a4f12d1545fbfc049db2675213078920d45066dff939c"
    "9996a8fff479820899faade0f67461fb774c004c60b94ac117aee5313e850206"
    "01b892b1f40bbb50dfc4e8718231cd55528d4c79c677c9548916d2d757d29020"
    "504ef1d19a5dce390340aa76b1469dcbd1e86b85dfb9b97302e0ca65128eefbf";
const char kFixedPublicExponent[] = "010001";
const char kFixedPrivateExponent[] =
    "03750b96da2f3dda89716ea40c689c7117cd749e9eaa6d2e725687d4015f46cb"
    "67007dc5554a72d576c1dbe2ce33e7ed90a9065e29a9fc85a978dd25a73f869c"
    "4d19d754849afc34930e525bb30fba665f9fda68e2daa57aa65dd17c6395b3b6"
    "e4e47c74430d94fd5f4df9b315a4e8b78cd7095ae1ee84ed993386de40111781";

// Reads two digits a step, so "010001" gives 01 00 01. An odd last digit is dropped.
std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    out.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
  }
  return out;
}

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

TestKeyPair GenerateTestKeyPair(int bits) {
  // Each prime gets half the bits, and a multiple of 16 makes that half whole bytes: 1024 gives
  // two 512-bit primes.
  if (bits < 128 || bits % 16 != 0) {
    std::fprintf(stderr, "test key: unsupported size %d\n", bits);
    std::abort();
  }
  Number p, q, n, e, d, p1, q1, lambda;
  MakePrime(p.get(), bits / 2);
  // With equal primes the modulus would be a square, and a d taken from lcm(p - 1, q - 1) would in
  // general not undo e.
  do {
    MakePrime(q.get(), bits / 2);
  } while (mp_cmp(p.get(), q.get()) == MP_EQ);
  Check(mp_mul(p.get(), q.get(), n.get()), "mp_mul");
  mp_set_u32(e.get(), kPublicExponent);
  Check(mp_sub_d(p.get(), 1, p1.get()), "mp_sub_d");
  Check(mp_sub_d(q.get(), 1, q1.get()), "mp_sub_d");
  Check(mp_lcm(p1.get(), q1.get(), lambda.get()), "mp_lcm");
  Check(mp_invmod(e.get(), lambda.get(), d.get()), "mp_invmod");

  TestKeyPair key;
  key.modulus = n.ToBytes();
  key.publicExponent = e.ToBytes();
  key.privateExponent = d.ToBytes();
  return key;
}

const TestKeyPair& MakeTestKeyPair() {
  // A local static is initialised once even when several threads arrive together, so the prime
  // search runs once per process.
  static const TestKeyPair key = GenerateTestKeyPair(1024);
  return key;
}

const TestKeyPair& FixedTestKeyPair() {
  static const TestKeyPair key = [] {
    TestKeyPair k;
    k.modulus = FromHex(kFixedModulus);
    k.publicExponent = FromHex(kFixedPublicExponent);
    k.privateExponent = FromHex(kFixedPrivateExponent);
    return k;
  }();
  return key;
}

std::vector<uint8_t> WriteKeyPacket(const TestKeyPair& key) {
  // For a 1024-bit key: 5 bytes here, 4 + 128 for the modulus and 4 + 3 for the exponent. The
  // lengths go low byte first, the numbers themselves high byte first.
  std::vector<uint8_t> packet = {0x91, 0x00, 0, 0, 1};
  PutLe32(&packet, static_cast<uint32_t>(key.modulus.size()));
  packet.insert(packet.end(), key.modulus.begin(), key.modulus.end());
  PutLe32(&packet, static_cast<uint32_t>(key.publicExponent.size()));
  packet.insert(packet.end(), key.publicExponent.begin(), key.publicExponent.end());
  return packet;
}

std::vector<uint8_t> PrivateOperation(const TestKeyPair& key, const std::vector<uint8_t>& value) {
  Number x(value), d(key.privateExponent), n(key.modulus), r;
  Check(mp_exptmod(x.get(), d.get(), n.get(), r.get()), "mp_exptmod");
  // ToBytes drops leading zeros, so a small result is padded back and each block is as long as the
  // modulus.
  return r.ToBytes(key.modulus.size());
}

void AppendFramedBlock(std::vector<uint8_t>* blocks, const std::vector<uint8_t>& block) {
  // A block of 128 bytes is announced as 00 80. The two bytes can hold no count above 65535.
  blocks->push_back(static_cast<uint8_t>(block.size() >> 8));
  blocks->push_back(static_cast<uint8_t>(block.size()));
  blocks->insert(blocks->end(), block.begin(), block.end());
}

std::vector<uint8_t> CarrierFor(const std::vector<uint8_t>& payload) {
  const size_t third = payload.size();
  std::vector<uint8_t> carrier(3 * third, 0xA5);
  // A zero here would vanish when the carrier is read as a number, and the thirds would shift.
  // With a 128-byte modulus, 42 payload bytes make a carrier of 126; 43 would make 129, which is
  // no longer below the modulus.
  carrier[0] = 0x01;
  std::copy(payload.begin(), payload.end(), carrier.begin() + third);
  return carrier;
}

std::vector<uint8_t> SignPayload(const TestKeyPair& key, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> blocks;
  for (size_t at = 0; at < payload.size(); at += 32) {
    // A payload of 33 bytes gives pieces of 32 and 1 and carriers of 96 and 3 bytes, yet both
    // blocks are 128 bytes long with a 1024-bit key. An empty payload gives no blocks.
    const size_t n = payload.size() - at < 32 ? payload.size() - at : 32;
    const std::vector<uint8_t> piece(payload.begin() + at, payload.begin() + at + n);
    AppendFramedBlock(&blocks, PrivateOperation(key, CarrierFor(piece)));
  }
  return blocks;
}

std::vector<uint8_t> SignBlocks(const TestKeyPair& key, const void* data, size_t length) {
  std::vector<uint8_t> digest(kSha256DigestSize);
  Sha256Digest(digest.data(), data, static_cast<int64_t>(length));
  return SignPayload(key, digest);
}

std::vector<uint8_t> SignBlocks(const TestKeyPair& key, const std::string& data) {
  return SignBlocks(key, data.data(), data.size());
}

std::vector<uint8_t> SignCheckData(const TestKeyPair& key, uint16_t checkTypeId, const void* data,
                                   size_t length) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(checkTypeId >> 8),
                              static_cast<uint8_t>(checkTypeId)};
  const std::vector<uint8_t> blocks = SignBlocks(key, data, length);
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

std::vector<uint8_t> SignCheckData(const TestKeyPair& key, uint16_t checkTypeId,
                                   const std::string& data) {
  return SignCheckData(key, checkTypeId, data.data(), data.size());
}

}  // namespace testing_support
