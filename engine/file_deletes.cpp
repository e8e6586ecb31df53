#include "engine/file_deletes.h"

#include "engine/engine_state.h"
#include "engine/patch_set_builder.h"
#include "engine/update_cache.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"

namespace PatchClient {

namespace {

// A regular file at `path`, not read-only: Windows refuses to delete a
// read-only file, and so do we, by its mode.
bool IsDeletableFile(const WideString& path) {
  FileInfo info;
  return GetFileInfo(path, &info) && info.kind == FileInfo::kFile &&
         (info.flags & FileInfo::kReadOnly) == 0;
}

}  // namespace

size_t countPendingDeletes(const std::vector<FileEntry>& deletes) {
  size_t pending = 0;
  for (const FileEntry& entry : deletes) {
    if (isSafeGamePath(entry.name.get()) && IsDeletableFile(WideString(entry.name.get()))) {
      ++pending;
    }
  }
  return pending;
}

bool deleteFiles(EngineState* engine, UpdateCache::UpdateCache* updates,
                 const RemoteLocation& location, const std::vector<FileEntry>& deletes,
                 std::vector<FileEntry>* failed) {
  (void)location;
  (void)failed;
  Logger::iLogger* log = engine->logger();
  for (const FileEntry& entry : deletes) {
    // The manifest reader refuses such names already; a delete is the one
    // step that cannot be undone, so it checks again.
    if (!isSafeGamePath(entry.name.get())) {
      Logger::Log(log, 1, "Failed to delete file [%hs]", entry.name.str().c_str());
      continue;
    }
    const WideString path(entry.name.get());
    if (updates != nullptr) updates->removeArchive(path);
    FileInfo info;
    if (!GetFileInfo(path, &info) || info.kind != FileInfo::kFile) continue;
    // Windows refuses to delete a read-only file; so do we, by its mode.
    const bool readOnly = (info.flags & FileInfo::kReadOnly) != 0;
    if (!readOnly && RemoveFile(path)) {
      Logger::Log(log, 4, "Deleted file [%ls]", path.Text());
    } else {
      Logger::Log(log, 1, "Failed to delete file [%ls]", path.Text());
    }
  }
  return true;
}

}  // namespace PatchClient
