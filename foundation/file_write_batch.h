// Whole-file replacements that are written at once and made durable
// together later: a flush per file costs a disk round trip each, a batch
// of them shares one. Until Commit nothing replaces any file.
// Threading: only the thread that owns the batch.
#ifndef TRELVAN_FOUNDATION_FILE_WRITE_BATCH_H_
#define TRELVAN_FOUNDATION_FILE_WRITE_BATCH_H_

#include <cstdint>
#include <vector>

#include "foundation/wide_string.h"

namespace platform {
class PendingReplacement;
}

class FileWriteBatch {
 public:
  FileWriteBatch() = default;
  // Files added and not committed are dropped (the old ones stay).
  ~FileWriteBatch();

  FileWriteBatch(const FileWriteBatch&) = delete;
  FileWriteBatch& operator=(const FileWriteBatch&) = delete;

  // Writes `count` bytes as the new contents of `path` (its folder must
  // exist), with the modification time `seconds` since 1970; *timeSet tells
  // whether the time could be set. False when the bytes cannot be written;
  // nothing is added then.
  bool Add(const WideString& path, const void* bytes, uint64_t count, int64_t seconds,
           bool* timeSet);

  size_t Count() const { return pending_.size(); }
  uint64_t Bytes() const { return bytes_; }

  // Flushes every file added and puts each in place of its path, in the
  // order added, and empties the batch. The paths that could not be put in
  // place (they are as they were) go to *failed. True when none failed.
  bool Commit(std::vector<WideString>* failed);

 private:
  struct Pending {
    WideString path;
    platform::PendingReplacement* file;
  };
  std::vector<Pending> pending_;
  uint64_t bytes_ = 0;
};

#endif  // TRELVAN_FOUNDATION_FILE_WRITE_BATCH_H_
