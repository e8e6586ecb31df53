#include "engine/damaged_archive.h"

#include <memory>

#include "archive/yav_archive.h"
#include "foundation/file64.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"

namespace PatchClient {

WideString DamagedArchivePath(const WideString& path) {
  WideString aside(path);
  aside.Append(u".damaged");
  return aside;
}

YAV::iYavArchive* OpenArchiveSettingAsideDamage(const WideString& path, uint32_t flags,
                                                Logger::iLogger* archiveLogger,
                                                Logger::iLogger* log) {
  int error = YAV::kErrorNone;
  YAV::iYavArchive* archive = YAV::OpenYavArchive(path, flags, archiveLogger, &error);
  if (archive != nullptr || !YAV::IsUnreadableArchive(error)) return archive;

  // A file another program has open is in use, not damaged: the share rules
  // let a reader in beside another reader, so only a writer's open tells.
  // A file this user may not write is left alone for the same reason.
  std::unique_ptr<DataIO::iFile64> probe(DataIO::OpenFile64(path, 1));
  if (probe == nullptr) {
    Logger::Log(log, 0, "Archive [%ls] cannot be read and is in use; it was left as it is.", path);
    return nullptr;
  }
  probe.reset();
  const WideString aside = DamagedArchivePath(path);
  if (!RenameFile(path, aside)) {
    Logger::Log(log, 0, "Failed to move damaged archive [%ls] to [%ls].", path, aside);
    return nullptr;
  }
  Logger::Log(log, 1, "Archive [%ls] cannot be read; it was moved to [%ls] and will be rebuilt.",
              path, aside);
  return YAV::OpenYavArchive(path, flags, archiveLogger);
}

}  // namespace PatchClient
