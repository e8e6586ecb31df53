// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "="
// padding: byte values carried in texts (the account name on the launch
// command line, byte fields of the engine's XML records). Pure functions:
// safe to call from any thread.

#ifndef TRELVAN_FOUNDATION_BASE64_H_
#define TRELVAN_FOUNDATION_BASE64_H_

#include <cstddef>

// Room for the encoded text of n bytes, terminator included:
// (n + 2) / 3 * 4 + 1.
size_t Base64EncodedSize(size_t n);

// Room needed to decode n characters: n / 4 * 3 (padding not subtracted).
size_t Base64DecodedSize(size_t n);

// Encodes n bytes into `out` followed by a NUL. Requires *capacity to hold
// the room at `out`. Returns false, writing nothing, when *capacity is below
// Base64EncodedSize(n); otherwise sets *capacity to Base64EncodedSize(n)
// and returns true.
bool Base64Encode(const void* bytes, size_t n, char* out, size_t* capacity);

// Decodes n characters (no terminator needed) into `out`. Requires
// *capacity to hold the room at `out`. Returns false when n is not a
// multiple of 4, *capacity is below Base64DecodedSize(n), or a group of four
// is malformed (a character outside the alphabet other than "=", "=" in the
// first or second place, or "=" third but not fourth); the bytes of the
// groups before a malformed one stay written and *capacity is unchanged.
// A padded group may stand anywhere; decoding goes on after it. On success
// sets *capacity to the number of bytes written and returns true.
bool Base64Decode(const char* text, size_t n, void* out, size_t* capacity);

#endif  // TRELVAN_FOUNDATION_BASE64_H_
