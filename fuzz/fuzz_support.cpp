/*
 * Gives the fuzz targets a file over a byte vector, a logger without output, a fixed key and an
 * input splitter. The file has one position, shared by reads and writes, and starts in mode 0,
 * where Write and SetSize fail until Reopen sets another mode. The key packet is built on first
 * use, and both FixedKey and FixedKeys import their keys from it.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>

#include "foundation/signature.h"
#include "foundation/wide_string.h"

namespace fuzz_support {

namespace {
#include "fuzz/fixed_key_numbers.inc"

// The count goes first as four bytes, lowest first: 300 becomes 2C 01 00 00.
void AppendCounted(std::vector<uint8_t>* out, const uint8_t* bytes, size_t n) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(n >> (8 * i)));
  out->insert(out->end(), bytes, bytes + n);
}
}  // namespace

// A limit below the current size is raised to it, so the existing bytes can still be overwritten
// in place.
MemoryFile64::MemoryFile64(std::vector<uint8_t>* bytes, size_t limit)
    : bytes_(*bytes), limit_(std::max(limit, bytes->size())) {}

bool MemoryFile64::Read(void* data, int64_t* length) {
  if (*length <= 0) return true;
  const int64_t size = static_cast<int64_t>(bytes_.size());
  // A short read still succeeds and tells the caller through *length: with 10 bytes and position
  // 8, asking for 5 gives 2. At or past the end it gives 0.
  const int64_t n = position_ >= size ? 0 : std::min(*length, size - position_);
  if (n > 0) std::memcpy(data, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  *length = n;
  return true;
}

bool MemoryFile64::Write(const void* data, int64_t* length) {
  if (*length <= 0) return true;
  if (mode_ == 0 || position_ + *length > static_cast<int64_t>(limit_)) {
    *length = 0;
    return false;
  }
  const size_t end = static_cast<size_t>(position_ + *length);
  // The position may lie past the end; resize fills the gap with zeros. Writing 4 bytes at 20 in a
  // 10-byte file makes it 24 long, with bytes 10 to 19 zero.
  if (end > bytes_.size()) bytes_.resize(end);
  std::memcpy(bytes_.data() + position_, data, static_cast<size_t>(*length));
  position_ += *length;
  return true;
}

bool MemoryFile64::Skip(int64_t count) { return Seek(count, 1); }

bool MemoryFile64::Tell(int64_t* position) {
  *position = position_;
  return true;
}

bool MemoryFile64::Seek(int64_t offset, int origin) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position_; break;
    case 2: base = static_cast<int64_t>(bytes_.size()); break;
    default: return false;
  }
  // Only a positive offset can overflow, since base is never negative. A refused seek leaves the
  // position as it was.
  if (offset > 0 && base > INT64_MAX - offset) return false;
  const int64_t target = base + offset;
  if (target < 0) return false;
  position_ = target;
  return true;
}

bool MemoryFile64::GetSize(int64_t* size) {
  *size = static_cast<int64_t>(bytes_.size());
  return true;
}

bool MemoryFile64::SetSize(int64_t size) {
  if (size < 0 || mode_ == 0 || size > static_cast<int64_t>(limit_)) return false;
  // The position stays put, so after shrinking it may lie past the end, where Read gives 0 bytes.
  bytes_.resize(static_cast<size_t>(size));
  return true;
}

bool MemoryFile64::Reopen(int mode) {
  if (mode < 0 || mode > 3) return false;
  mode_ = mode;
  // Mode 2 empties the caller's own vector, not a copy.
  if (mode == 2) bytes_.clear();
  position_ = 0;
  return true;
}

WideString MemoryFile64::GetPath() { return WideString("memory.yav"); }

void DiscardingLogger::LogV(int32_t level, const char* format, Logger::ArgList args) {
  LogExV(level, true, true, format, args);
}

void DiscardingLogger::LogExV(int32_t, bool, bool, const char* format, Logger::ArgList args) {
  std::string line;
  AppendFormatArgs(&line, format, args.args, args.count);
}

const std::vector<uint8_t>& FixedKeyPacket() {
  static const std::vector<uint8_t> packet = [] {
    std::vector<uint8_t> p = {0x91, 0x00, 0x00, 0x00, 0x01};
    AppendCounted(&p, kModulus, sizeof kModulus);
    AppendCounted(&p, kPublicExponent, sizeof kPublicExponent);
    return p;
  }();
  return packet;
}

const SignatureKey* FixedKey() {
  static SignatureKey* key = CreateSignatureKey(FixedKeyPacket().data(), FixedKeyPacket().size());
  return key;
}

std::vector<std::string> SplitParts(const uint8_t* data, size_t size, size_t max) {
  std::vector<std::string> parts;
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  // Stops one part short of max, leaving room for the rest added below: "a", NUL, "b", NUL, "c"
  // with max 2 gives "a" and then "b", NUL, "c". Empty input gives one empty part.
  while (parts.size() + 1 < max) {
    const void* nul = std::memchr(text + start, 0, size - start);
    if (nul == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text);
    parts.emplace_back(text + start, at - start);
    start = at + 1;
  }
  parts.emplace_back(text + start, size - start);
  return parts;
}

const KeyCache::KeyCache& FixedKeys() {
  static KeyCache::KeyCache* keys = [] {
    auto* k = new KeyCache::KeyCache();
    const std::vector<uint8_t>& packet = FixedKeyPacket();
    k->Add(2, CreateSignatureKey(packet.data(), packet.size()));
    return k;
  }();
  return *keys;
}

}  // namespace fuzz_support
