/*
 * Add starts one replacement per file and keeps its handle until Commit flushes them all and
 * finishes each with true, or the destructor finishes the leftovers with false, so every handle is
 * finished exactly once.
 */
#include "foundation/file_write_batch.h"

#include <vector>

#include "platform/file_system.h"

FileWriteBatch::~FileWriteBatch() {
  for (Pending& p : pending_) platform::FinishFileReplacement(p.file, false);
}

bool FileWriteBatch::Add(const WideString& path, const void* bytes, uint64_t count, int64_t seconds,
                         bool* timeSet) {
  const char* native = path.Utf8();
  platform::PendingReplacement* file =
      native == nullptr ? nullptr
                        : platform::BeginFileReplacement(native, bytes, count, &seconds, timeSet);
  if (file == nullptr) return false;
  pending_.push_back(Pending{path, file});
  bytes_ += count;
  return true;
}

bool FileWriteBatch::Commit(std::vector<WideString>* failed) {
  bool ok = true;
  std::vector<platform::PendingReplacement*> files;
  files.reserve(pending_.size());
  for (Pending& p : pending_) files.push_back(p.file);
  if (!files.empty()) platform::FlushFileReplacements(files.data(), files.size());
  for (Pending& p : pending_) {
    // One failure does not stop the loop: the remaining files must still be finished.
    if (!platform::FinishFileReplacement(p.file, true)) {
      ok = false;
      if (failed != nullptr) failed->push_back(p.path);
    }
  }
  // Failed handles are finished too, so all go; the destructor would otherwise finish them a
  // second time.
  pending_.clear();
  bytes_ = 0;
  return ok;
}
