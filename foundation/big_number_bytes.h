// Big-endian byte strings in and out of LibTomMath numbers a digit at a
// time; mp_from_ubin and mp_to_ubin shift the whole number once per byte,
// which costs a signature check about as much as a third of its public
// operation. Plain functions on the caller's numbers; no shared state.
#ifndef TRELVAN_FOUNDATION_BIG_NUMBER_BYTES_H_
#define TRELVAN_FOUNDATION_BIG_NUMBER_BYTES_H_

#include <tommath.h>

#include <cstddef>

// Sets *number (initialised) to the non-negative value of `size` bytes, most
// significant first; leading zero bytes are allowed. On failure (MP_MEM)
// *number is left zero.
mp_err BigNumberFromBytes(mp_int* number, const unsigned char* bytes, size_t size);

// Writes the non-negative *number as its mp_ubin_size bytes, most
// significant first (none for zero), and sets *written. MP_BUF when they
// do not fit in `capacity`; nothing is written then.
mp_err BigNumberToBytes(const mp_int* number, unsigned char* out, size_t capacity, size_t* written);

#endif  // TRELVAN_FOUNDATION_BIG_NUMBER_BYTES_H_
