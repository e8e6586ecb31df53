// The update cache: archives of ready pack entries placed on the machine
// beforehand (the "updates" folder), kept open so that the engine takes an
// entry from them instead of downloading it. An entry is handed out only
// when its sizes and metadata match what the manifest expects and its data
// passes its check data. Used by the engine thread only; no lock.
#ifndef TRELVAN_ENGINE_UPDATE_CACHE_H_
#define TRELVAN_ENGINE_UPDATE_CACHE_H_

#include <cstddef>
#include <map>

#include "archive/yav_archive.h"
#include "foundation/wide_string.h"

namespace DataIO {
class iMemoryBuffer;
}
namespace KeyCache {
class KeyCache;
}
namespace Logger {
class iLogger;
}

namespace UpdateCache {

class UpdateCache {
 public:
  // No archives, no logger, no key table.
  UpdateCache();
  // closeAll.
  ~UpdateCache();

  UpdateCache(const UpdateCache&) = delete;
  UpdateCache& operator=(const UpdateCache&) = delete;

  // Neither is owned; the key table is only read. Either may be null (no
  // key table: every check fails).
  void setLogger(Logger::iLogger* logger) { logger_ = logger; }
  void setKeyTable(const KeyCache::KeyCache* keys) { keys_ = keys; }

  // Opens, read-only, every file of `folder` that is an archive holding at
  // least one file, and keeps it unless its path is already kept. False
  // when the path has no text or the folder cannot be listed.
  bool scanUpdatePath(const WideString& folder);

  // The stored block (metadata, then stored data) of the first kept entry,
  // in path order, with `wanted`'s id and uncompressed size, with its
  // metadata size and hash when `wanted` names a metadata size, and whose
  // data passes its check data. The caller deletes the block; *wanted then
  // holds the entry's own record. Null, *wanted unchanged, when none fits.
  DataIO::iMemoryBuffer* findFile(YAV::BasicFileInfo* wanted);

  // Reads the block of `info`'s entry from `archive` and checks it: the
  // metadata against info.metadataHash, the data (decompressed) against the
  // check data in metadata record 4. The caller deletes the block; null (and
  // a log line) when anything fails.
  DataIO::iMemoryBuffer* loadRawFileWithVerify(YAV::iYavArchive* archive,
                                               const YAV::BasicFileInfo& info);

  // Whether the `length` bytes at `data` match `check` (a 16-bit big-endian
  // check-type id, then the signature blocks) under the key table. `info`
  // names the file in the log lines.
  bool verifyCheckData(const YAV::BasicFileInfo& info, const void* data, size_t length,
                       const void* check, size_t checkLength);

  // Closes and forgets the archive kept under `path`, "\" and "/" counting
  // as the same; letter case counts. False when none is kept there.
  bool removeArchive(const WideString& path);

  // Closes every archive.
  void closeAll();

  size_t archiveCount() const { return archives_.size(); }

 private:
  Logger::iLogger* logger_;
  std::map<WideString, YAV::iYavArchive*> archives_;
  const KeyCache::KeyCache* keys_;
};

}  // namespace UpdateCache

#endif  // TRELVAN_ENGINE_UPDATE_CACHE_H_
