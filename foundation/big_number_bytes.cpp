/*
 * Converts between big-endian bytes and the digits of an mp_int, which hold MP_DIGIT_BIT bits
 * each, least significant digit first. Both directions walk the bytes from last to first with a
 * digit index and a bit shift, splitting or joining a byte that straddles two digits.
 */
#include "foundation/big_number_bytes.h"

#include <climits>

mp_err BigNumberFromBytes(mp_int* number, const unsigned char* bytes, size_t size) {
  mp_zero(number);
  if (size == 0) return MP_OKAY;
  // Rounds up: with 60-bit digits, 8 bytes are 64 bits and take 2 digits.
  const size_t digits = (size * 8 + MP_DIGIT_BIT - 1) / MP_DIGIT_BIT;
  if (digits > static_cast<size_t>(INT_MAX)) return MP_MEM;
  const mp_err err = mp_grow(number, static_cast<int>(digits));
  if (err != MP_OKAY) return err;
  // Growing keeps the digits past `used` zero, so each byte is or-ed into
  // place from the least significant end.
  size_t digit = 0;
  int shift = 0;
  for (size_t i = size; i-- > 0;) {
    const mp_digit byte = bytes[i];
    number->dp[digit] |= (byte << shift) & MP_MASK;
    shift += 8;
    // With 60-bit digits the eighth byte starts at shift 56: its low 4 bits stay, shift becomes 4,
    // and byte >> 4 opens the next digit.
    if (shift >= MP_DIGIT_BIT) {
      shift -= MP_DIGIT_BIT;
      ++digit;
      // The byte's bits above the digit it started in.
      if (shift > 0) number->dp[digit] |= byte >> (8 - shift);
    }
  }
  number->used = static_cast<int>(digits);
  number->sign = MP_ZPOS;
  // Leading zero bytes can leave zero digits on top, which must not count in `used`.
  mp_clamp(number);
  return MP_OKAY;
}

mp_err BigNumberToBytes(const mp_int* number, unsigned char* out, size_t capacity,
                        size_t* written) {
  const size_t size = mp_ubin_size(number);
  if (size > capacity) return MP_BUF;
  const size_t used = static_cast<size_t>(number->used);
  size_t digit = 0;
  int shift = 0;
  for (size_t i = size; i-- > 0;) {
    mp_digit byte = number->dp[digit] >> shift;
    // The top digit has no digit above it to take bits from.
    if (shift + 8 > MP_DIGIT_BIT && digit + 1 < used) {
      byte |= number->dp[digit + 1] << (MP_DIGIT_BIT - shift);
    }
    out[i] = static_cast<unsigned char>(byte & 0xFF);
    shift += 8;
    if (shift >= MP_DIGIT_BIT) {
      shift -= MP_DIGIT_BIT;
      ++digit;
    }
  }
  *written = size;
  return MP_OKAY;
}
