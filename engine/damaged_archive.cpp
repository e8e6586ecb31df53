#include "engine/damaged_archive.h"

#include "archive/yav_archive.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"
#include "platform/file.h"

namespace PatchClient {

namespace {

// True when the file at `path` exists and this program may open it for
// writing now. A file another program has open is in use, not damaged: the
// share rules let a reader in beside another reader, so only a writer's
// open tells. A file this user may not write is left alone for the same
// reason. Opens an existing file only: where none is, none is made.
bool FreeToMove(const WideString& path) {
  const platform::FileHandle probe =
      platform::OpenFile(path.Utf8(), platform::kFileReadWrite, platform::kOpenExisting);
  if (probe == platform::kNoFile) return false;
  platform::CloseFile(probe);
  return true;
}

}  // namespace

WideString DamagedArchivePath(const WideString& path) {
  WideString aside(path);
  aside.Append(u".damaged");
  return aside;
}

YAV::iYavArchive* OpenArchiveSettingAsideDamage(const WideString& path, uint32_t flags,
                                                Logger::iLogger* archiveLogger,
                                                Logger::iLogger* log, bool* setAside) {
  if (setAside != nullptr) *setAside = false;
  YAV::OpenFailure failure = YAV::OpenFailure::kNone;
  YAV::iYavArchive* archive = YAV::OpenYavArchive(path, flags, archiveLogger, nullptr, &failure);
  if (archive != nullptr) return archive;
  switch (failure) {
    case YAV::OpenFailure::kDamaged: break;
    case YAV::OpenFailure::kFileError:
      Logger::Log(log, 0,
                  "Archive [%ls] could not be read or written (a device error, a lock or no "
                  "rights); it was left as it is.",
                  path);
      return nullptr;
    case YAV::OpenFailure::kUnknownVersion:
      Logger::Log(log, 0,
                  "Archive [%ls] is of a version this program cannot read; it was left as it is.",
                  path);
      return nullptr;
    default: return nullptr;
  }

  if (!FreeToMove(path)) {
    Logger::Log(log, 0, "Archive [%ls] cannot be read and is in use; it was left as it is.", path);
    return nullptr;
  }
  const WideString aside = DamagedArchivePath(path);
  if (!RenameFile(path, aside)) {
    Logger::Log(log, 0, "Failed to move damaged archive [%ls] to [%ls].", path, aside);
    return nullptr;
  }
  Logger::Log(log, 1, "Archive [%ls] cannot be read; it was moved to [%ls] and will be rebuilt.",
              path, aside);
  if (setAside != nullptr) *setAside = true;
  return YAV::OpenYavArchive(path, flags, archiveLogger);
}

bool RemoveDamagedCopy(const WideString& path, Logger::iLogger* log) {
  const WideString aside = DamagedArchivePath(path);
  FileInfo info;
  if (!GetFileInfo(aside, &info)) return true;
  if (!RemoveFile(aside)) {
    Logger::Log(log, 1, "Failed to remove [%ls], the damaged copy of rebuilt archive [%ls].", aside,
                path);
    return false;
  }
  Logger::Log(log, 4, "Removed [%ls], the damaged copy of rebuilt archive [%ls].", aside, path);
  return true;
}

}  // namespace PatchClient
