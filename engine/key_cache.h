// The key table: check-type id to the RSA public key that verifies check
// data of that type. Filled before the engine's threads start and only read
// afterwards; reads may then come from any thread at once.
#ifndef TRELVAN_ENGINE_KEY_CACHE_H_
#define TRELVAN_ENGINE_KEY_CACHE_H_

#include <cstdint>
#include <map>

#include "foundation/signature.h"

namespace KeyCache {

class KeyCache {
 public:
  KeyCache();
  // Frees every key with FreeSignatureKey.
  virtual ~KeyCache();

  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Stores `key` under `id` and takes it over. False, the table unchanged
  // and the key still the caller's, when `key` is null or the id already
  // holds a key (the first key registered for an id stays).
  bool Add(uint16_t id, SignatureKey* key);

  // The key for `id`, owned by the table; null when there is none.
  const SignatureKey* Find(uint16_t id) const;

 private:
  std::map<uint16_t, SignatureKey*> keys_;
};

}  // namespace KeyCache

#endif  // TRELVAN_ENGINE_KEY_CACHE_H_
