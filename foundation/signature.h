// The primitives under check-data verification: importing an RSA public key
// from its key packet, freeing it, and turning a string of RSA blocks into
// the bytes they carry (the middle third of each block's public-operation
// result). A key is never changed after CreateSignatureKey, so one key may
// serve any number of threads at once; nothing here logs.

#ifndef TRELVAN_FOUNDATION_SIGNATURE_H_
#define TRELVAN_FOUNDATION_SIGNATURE_H_

#include <cstddef>

// An RSA public key (modulus N, public exponent e). Opaque; made by
// CreateSignatureKey and released by FreeSignatureKey.
struct SignatureKey;

// Key packet layout (LibTomCrypt 0.9x public-key export), all offsets in
// bytes:
//   0  u16 LE  packet version, at most 0x0091
//   2  u8      section, 0 (RSA)
//   3  u8      subsection, 0 (key)
//   4  u8      key type, 1 (public)
//   5  u32 LE  n, then n bytes of the modulus, unsigned big-endian
//   9+n u32 LE m, then m bytes of the public exponent, unsigned big-endian
// Bytes after the exponent are ignored, so a key assembled in a larger zeroed
// buffer imports as well.
const unsigned kSignatureKeyPacketMaxVersion = 0x0091;

// Imports a public key from `length` bytes at `packet`. Returns null when
// the packet is shorter than 5 bytes, its header differs from the layout
// above, a byte count reaches beyond the packet, or memory runs out. The
// caller owns the result and releases it with FreeSignatureKey.
SignatureKey* CreateSignatureKey(const void* packet, size_t length);

// Frees the key and its numbers. A null key is allowed.
void FreeSignatureKey(SignatureKey* key);

// Result codes of DecodeSignatureBlocksType2.
enum SignatureResult : int {
  kSignatureOk = 0,
  kSignatureNoRoom = -1,  // result over 193 bytes, or out is full
  kSignatureNoKey = -2,
  kSignatureNoMemory = -3,
  kSignatureBadFraming = -4,     // count past the data, 1-2 stray bytes, or
                                 // a result shorter than 3 or not a
                                 // multiple of 3 bytes
  kSignatureBlockTooLarge = -6,  // a block's number exceeds the modulus
  kSignatureFailed = -999,       // any other failure of the exponentiation
};

// Longest public-operation result a block may give.
const size_t kSignatureMaxBlockResult = 193;

// Decodes `length` bytes of blocks, each a 16-bit big-endian count d and d
// bytes of an unsigned big-endian number x. For each block r = x^e mod N is
// taken as its shortest big-endian string of k bytes (no leading zeros);
// bytes k/3 to 2k/3 - 1 are appended to `out`. Requires *outLength to hold
// the room at `out`.
// Returns kSignatureOk with *outLength set to the bytes written; null or
// empty blocks write nothing and leave *outLength as it was. Otherwise
// returns one of the negative codes above; the bytes of the blocks before
// the failing one stay written and *outLength is unchanged.
int DecodeSignatureBlocksType2(const SignatureKey* key, const void* blocks, size_t length,
                               void* out, size_t* outLength);

#endif  // TRELVAN_FOUNDATION_SIGNATURE_H_
