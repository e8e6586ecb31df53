// Bob Jenkins' lookup3 hash (2006): the 32-bit check values of downloaded
// data and metadata and, in its two-result form, the 64-bit ids under which
// packs store files. The values are stored in packs and manifests, so they
// match the published hashlittle/hashlittle2 bit for bit on every input and
// alignment. Pure functions: safe to call from any thread.

#ifndef TRELVAN_FOUNDATION_LOOKUP3_H_
#define TRELVAN_FOUNDATION_LOOKUP3_H_

#include <cstddef>
#include <cstdint>

// Returns the one-result hash (hashlittle) of `length` bytes at `data`,
// seeded with `seed`. Requires data to point at `length` readable bytes
// (it may be null when length is 0); never reads past them. Chaining calls
// over consecutive chunks, each seeded with the previous result, gives a
// different value from one call over the whole data.
uint32_t Lookup3Hash(const void* data, size_t length, uint32_t seed);

// The two-result hash (hashlittle2). On entry *primary and *secondary are
// the seeds; on return they hold the first and the second result. Requires
// both pointers to be valid and `data` as for Lookup3Hash.
void Lookup3Hash2(const void* data, size_t length, uint32_t* primary, uint32_t* secondary);

#endif  // TRELVAN_FOUNDATION_LOOKUP3_H_
