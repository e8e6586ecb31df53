// Shared pieces of the fuzz targets: a file held in memory for the archive,
// a logger that formats every line and drops it (so hostile texts reach the
// formatter too), the fixed test key and a splitter for inputs made of
// several parts. Each target uses these from one thread.
#ifndef TRELVAN_FUZZ_FUZZ_SUPPORT_H_
#define TRELVAN_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/file64.h"
#include "engine/key_cache.h"
#include "foundation/logger.h"

struct SignatureKey;

namespace fuzz_support {

// An iFile64 over a byte vector the caller owns (it must outlive the file):
// the archive's file seam without the disk. Grows up to `limit` bytes;
// writes past it fail as a full disk would, so an input that claims huge
// sizes cannot take the memory.
class MemoryFile64 : public DataIO::iFile64 {
 public:
  MemoryFile64(std::vector<uint8_t>* bytes, size_t limit);
  MemoryFile64(const MemoryFile64&) = delete;
  MemoryFile64& operator=(const MemoryFile64&) = delete;

  bool Read(void* data, int64_t* length) override;
  bool Write(const void* data, int64_t* length) override;
  bool Skip(int64_t count) override;
  bool Tell(int64_t* position) override;
  bool Seek(int64_t offset, int origin) override;
  bool GetSize(int64_t* size) override;
  bool SetSize(int64_t size) override;
  bool Flush() override { return true; }
  bool Reopen(int mode) override;
  int GetMode() override { return mode_; }
  WideString GetPath() override;

 private:
  std::vector<uint8_t>& bytes_;
  size_t limit_;
  int64_t position_ = 0;
  int mode_ = 0;
};

// Formats every line at every level and throws it away.
class DiscardingLogger : public Logger::iLogger {
 public:
  void LogV(int32_t level, const char* format, Logger::ArgList args) override;
  void LogExV(int32_t level, bool stamp, bool newline, const char* format,
              Logger::ArgList args) override;
  int32_t GetLevel() const override { return 8; }
};

// The fixed 1024-bit test key: its key packet, and the key imported from it
// (made once, kept for the process).
const std::vector<uint8_t>& FixedKeyPacket();
const SignatureKey* FixedKey();

// A key cache holding the fixed key under id 2, the id signed data names.
const KeyCache::KeyCache& FixedKeys();

// The input cut at each NUL byte (XML texts hold none), at most `max` parts;
// the last part keeps any further NULs.
std::vector<std::string> SplitParts(const uint8_t* data, size_t size, size_t max);

}  // namespace fuzz_support

#endif  // TRELVAN_FUZZ_FUZZ_SUPPORT_H_
