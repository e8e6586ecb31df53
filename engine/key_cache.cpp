/*
 * Keeps one owned key per id in an ordered map; emplace leaves an existing entry alone, so its
 * result doubles as Add's.
 */
#include "engine/key_cache.h"

namespace KeyCache {

KeyCache::KeyCache() {}

KeyCache::~KeyCache() {
  for (auto& entry : keys_) FreeSignatureKey(entry.second);
}

bool KeyCache::Add(uint16_t id, SignatureKey* key) {
  if (key == nullptr) return false;
  return keys_.emplace(id, key).second;
}

const SignatureKey* KeyCache::Find(uint16_t id) const {
  auto it = keys_.find(id);
  return it == keys_.end() ? nullptr : it->second;
}

}  // namespace KeyCache
