// Check data as it arrives: base64 texts, signature blocks decoded with the
// fixed test key, whole check data verified against the bytes it came
// with, and key packets. The first byte picks the path; the rest is the
// input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/key_cache.h"
#include "engine/signature_check.h"
#include "foundation/base64.h"
#include "foundation/signature.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  switch (mode) {
    case 0: {
      std::vector<uint8_t> out(Base64DecodedSize(n) + 1);
      size_t capacity = Base64DecodedSize(n);
      if (Base64Decode(reinterpret_cast<const char*>(rest), n, out.data(), &capacity)) {
        std::vector<char> text(Base64EncodedSize(capacity));
        size_t room = text.size();
        Base64Encode(out.data(), capacity, text.data(), &room);
      }
      break;
    }
    case 1: {
      uint8_t out[4096];
      size_t outLength = sizeof out;
      DecodeSignatureBlocksType2(fuzz_support::FixedKey(), rest, n, out, &outLength);
      // A tight buffer too: the room check must hold at every block.
      uint8_t small[40];
      size_t smallLength = sizeof small;
      DecodeSignatureBlocksType2(fuzz_support::FixedKey(), rest, n, small, &smallLength);
      break;
    }
    case 2: {
      // Data length in the next byte, then the data, then the blocks.
      if (n == 0) break;
      const size_t dataLength = rest[0] < n - 1 ? rest[0] : n - 1;
      const uint8_t* blocks = rest + 1 + dataLength;
      const size_t blocksLength = n - 1 - dataLength;
      PatchClient::verifySignature(fuzz_support::FixedKeys(), rest + 1, dataLength, 2, blocks,
                                   blocksLength);
      break;
    }
    default: FreeSignatureKey(CreateSignatureKey(rest, n)); break;
  }
  return 0;
}
