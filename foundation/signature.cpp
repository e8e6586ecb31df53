#include "foundation/signature.h"

#include <tommath.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/big_number_bytes.h"

struct SignatureKey {
  mp_int modulus;
  mp_int exponent;
  // Montgomery constants of an odd modulus, made once per key: mp_exptmod
  // works them out again on every call, which costs more than the public
  // operation itself with a small exponent.
  bool montgomery;
  mp_digit rho;
  mp_int squaredRadix;  // R^2 mod modulus
};

namespace {

// One big number for the length of a scope; mp_clear copes with a number
// whose mp_init failed (its digit pointer is null).
class ScopedNumber {
 public:
  ScopedNumber() { status_ = mp_init(&value_); }
  ~ScopedNumber() { mp_clear(&value_); }
  ScopedNumber(const ScopedNumber&) = delete;
  ScopedNumber& operator=(const ScopedNumber&) = delete;

  mp_err status() const { return status_; }
  mp_int* get() { return &value_; }

 private:
  mp_int value_;
  mp_err status_;
};

uint32_t LoadLe32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

int ErrorCode(mp_err err) { return err == MP_MEM ? kSignatureNoMemory : kSignatureFailed; }

// number^exponent mod modulus for 0 <= number <= modulus, by square and
// multiply in Montgomery form with the key's constants.
mp_err PublicOperation(const SignatureKey* key, const mp_int* number, mp_int* result) {
  if (!key->montgomery) {
    return mp_exptmod(number, &key->exponent, &key->modulus, result);
  }
  ScopedNumber base;
  if (base.status() != MP_OKAY) return base.status();
  // base = number * R mod modulus: (number * R^2) / R
  mp_err err = mp_mod(number, &key->modulus, base.get());
  if (err == MP_OKAY) err = mp_mul(base.get(), &key->squaredRadix, base.get());
  if (err == MP_OKAY) err = mp_montgomery_reduce(base.get(), &key->modulus, key->rho);
  if (err == MP_OKAY) err = mp_copy(base.get(), result);
  const int bits = mp_count_bits(&key->exponent);
  for (int bit = bits - 2; err == MP_OKAY && bit >= 0; --bit) {
    err = mp_sqr(result, result);
    if (err == MP_OKAY) err = mp_montgomery_reduce(result, &key->modulus, key->rho);
    if (err == MP_OKAY && ((key->exponent.dp[bit / MP_DIGIT_BIT] >> (bit % MP_DIGIT_BIT)) & 1)) {
      err = mp_mul(result, base.get(), result);
      if (err == MP_OKAY) err = mp_montgomery_reduce(result, &key->modulus, key->rho);
    }
  }
  // Out of Montgomery form.
  if (err == MP_OKAY) err = mp_montgomery_reduce(result, &key->modulus, key->rho);
  if (err == MP_OKAY && mp_cmp_mag(result, &key->modulus) != MP_LT) {
    err = mp_sub(result, &key->modulus, result);
  }
  return err;
}

}  // namespace

SignatureKey* CreateSignatureKey(const void* packet, size_t length) {
  if (packet == nullptr || length < 5) return nullptr;
  const unsigned char* p = static_cast<const unsigned char*>(packet);
  const unsigned version = unsigned{p[0]} | (unsigned{p[1]} << 8);
  if (version > kSignatureKeyPacketMaxVersion) return nullptr;
  if (p[2] != 0 || p[3] != 0 || p[4] != 1) return nullptr;

  // 64-bit sums: announced counts near 4 GiB must not wrap past the checks.
  const uint64_t size = length;
  if (size < 9) return nullptr;
  const uint64_t modulusSize = LoadLe32(p + 5);
  if (9 + modulusSize + 4 > size) return nullptr;
  const size_t exponentAt = static_cast<size_t>(9 + modulusSize);
  const uint64_t exponentSize = LoadLe32(p + exponentAt);
  if (exponentAt + 4 + exponentSize > size) return nullptr;

  SignatureKey* key = new (std::nothrow) SignatureKey;
  if (key == nullptr) return nullptr;
  key->montgomery = false;
  if (mp_init_multi(&key->modulus, &key->exponent, &key->squaredRadix, nullptr) != MP_OKAY) {
    delete key;
    return nullptr;
  }
  if (mp_from_ubin(&key->modulus, p + 9, static_cast<size_t>(modulusSize)) != MP_OKAY ||
      mp_from_ubin(&key->exponent, p + exponentAt + 4, static_cast<size_t>(exponentSize)) !=
          MP_OKAY) {
    FreeSignatureKey(key);
    return nullptr;
  }
  // Without the constants (even or tiny modulus, no exponent) mp_exptmod
  // does the work as it always has.
  if (mp_isodd(&key->modulus) && mp_cmp_d(&key->modulus, 1) == MP_GT &&
      !mp_iszero(&key->exponent) && mp_montgomery_setup(&key->modulus, &key->rho) == MP_OKAY &&
      mp_montgomery_calc_normalization(&key->squaredRadix, &key->modulus) == MP_OKAY &&
      mp_sqrmod(&key->squaredRadix, &key->modulus, &key->squaredRadix) == MP_OKAY) {
    key->montgomery = true;
  }
  return key;
}

void FreeSignatureKey(SignatureKey* key) {
  if (key == nullptr) return;
  mp_clear_multi(&key->modulus, &key->exponent, &key->squaredRadix, nullptr);
  delete key;
}

int DecodeSignatureBlocksType2(const SignatureKey* key, const void* blocks, size_t length,
                               void* out, size_t* outLength) {
  if (key == nullptr) return kSignatureNoKey;
  if (blocks == nullptr || length == 0) return kSignatureOk;

  const unsigned char* in = static_cast<const unsigned char*>(blocks);
  unsigned char* dest = static_cast<unsigned char*>(out);
  const size_t capacity = *outLength;
  size_t room = capacity;

  ScopedNumber number;
  ScopedNumber result;
  if (number.status() != MP_OKAY) return ErrorCode(number.status());
  if (result.status() != MP_OKAY) return ErrorCode(result.status());

  size_t remaining = length;
  while (remaining > 2) {
    const size_t count = (size_t{in[0]} << 8) | in[1];
    in += 2;
    remaining -= 2;
    if (count > remaining) return kSignatureBadFraming;

    mp_err err = BigNumberFromBytes(number.get(), in, count);
    if (err != MP_OKAY) return ErrorCode(err);
    if (mp_cmp(number.get(), &key->modulus) == MP_GT) {
      return kSignatureBlockTooLarge;
    }
    err = PublicOperation(key, number.get(), result.get());
    if (err != MP_OKAY) return ErrorCode(err);

    const size_t resultSize = mp_ubin_size(result.get());
    if (resultSize > kSignatureMaxBlockResult) return kSignatureNoRoom;
    unsigned char value[kSignatureMaxBlockResult];
    size_t written = 0;
    // A zero result has no bytes.
    err = BigNumberToBytes(result.get(), value, sizeof value, &written);
    if (err != MP_OKAY) return ErrorCode(err);
    if (written < 3 || written % 3 != 0) return kSignatureBadFraming;
    const size_t third = written / 3;
    if (third > room) return kSignatureNoRoom;
    std::memcpy(dest + (capacity - room), value + third, third);
    room -= third;

    in += count;
    remaining -= count;
  }
  if (remaining != 0) return kSignatureBadFraming;
  *outLength = capacity - room;
  return kSignatureOk;
}
