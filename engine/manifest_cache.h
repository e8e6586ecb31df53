// The manifest cache: one archive ("mft.yav" in the game folder) holding the
// product files, signature files, manifests and option snapshots fetched or
// made by earlier runs, each under the key "<product name>\<file name>".
// Used by the engine thread only; no lock.
#ifndef TRELVAN_ENGINE_MANIFEST_CACHE_H_
#define TRELVAN_ENGINE_MANIFEST_CACHE_H_

#include "foundation/wide_string.h"

namespace DataIO {
class iMemoryBuffer;
}
namespace Logger {
class iLogger;
}
namespace YAV {
class iYavArchive;
}

namespace PatchClient {

class RemoteLocation;

// The key a file of the location's product is cached under: `name` alone
// when the product name is empty, else the product name, "\" (unless it
// already ends in a separator) and `name`.
WideString manifestCacheKey(const RemoteLocation& location, const WideString& name);

class ManifestCache {
 public:
  // Closed, no logger.
  ManifestCache();
  // Closes the archive.
  ~ManifestCache();

  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;

  // The logger for the cache's own lines (not owned, may be null).
  void setLogger(Logger::iLogger* logger) { logger_ = logger; }

  // Closes what is held, then opens (creating when missing) the archive at
  // `path`, clearing a read-only flag first, and repacks it when half or
  // more of it is free space. A file there whose content is damaged is set
  // aside and an empty cache made (see damaged_archive.h). False when it
  // cannot be opened (nothing is held then) or the repack cannot start
  // (the archive stays held).
  bool open(const WideString& path);

  // The run that opened the cache has succeeded, so the cache built in
  // place of one set aside as damaged (by this open, or by an earlier run
  // when this open had to create the cache) stands: that copy is removed.
  void rebuilt();

  // Destroys the archive when one is held.
  void close();

  bool isOpen() const { return archive_ != nullptr; }

  // Repacks the archive in the foreground when at least 50 % of it is free.
  // True when nothing was needed or the repack ran (a step that fails ends
  // it early; every file stays readable); false without an open archive or
  // when the repack cannot start.
  bool repackIfFragmented();

  // The cached file's data, decompressed, in a new buffer the caller
  // deletes; null when the cache is closed or holds no such file.
  DataIO::iMemoryBuffer* readFile(const RemoteLocation& location, const WideString& name);

  // Stores `buffer`'s bytes under the file's key, replacing an older copy,
  // zlib-compressed when that is no longer than the data. False when the
  // cache is closed or the write fails.
  bool writeFile(const RemoteLocation& location, const WideString& name,
                 DataIO::iMemoryBuffer* buffer);

  // False when the cache is closed or holds no such file.
  bool deleteFile(const RemoteLocation& location, const WideString& name);

 private:
  Logger::iLogger* logger_;
  WideString path_;
  YAV::iYavArchive* archive_;
  // A damaged copy of the cache lies beside it until a run succeeds.
  bool setAside_ = false;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_MANIFEST_CACHE_H_
