// Opens the packs and the manifest cache so that a file whose content is
// damaged is kept aside under another name instead of failing every run:
// the run then builds the archive again and, once that has succeeded,
// removes the copy. A file that merely cannot be read now (a device error,
// a lock, no rights) or is of a version this program cannot read is never
// moved. Safe to call from any thread, for different paths.
#ifndef TRELVAN_ENGINE_DAMAGED_ARCHIVE_H_
#define TRELVAN_ENGINE_DAMAGED_ARCHIVE_H_

#include <cstdint>

#include "foundation/wide_string.h"

namespace Logger {
class iLogger;
}
namespace YAV {
class iYavArchive;
}

namespace PatchClient {

// The name a damaged archive at `path` is kept under, in the same folder.
WideString DamagedArchivePath(const WideString& path);

// YAV::OpenYavArchive(path, flags, archiveLogger). When the file opened but
// its content is damaged (YAV::OpenFailure::kDamaged) and nothing else
// holds it, it is renamed to DamagedArchivePath(path), replacing an older
// file of that name, `log` (may be null) says where it went, *setAside
// (when not null) becomes true, and the open is tried once more (with
// YAV::kOpenCreate that makes an empty archive). A file that could not be
// opened, read or written, that is of a version this program cannot read,
// that another program holds, or that cannot be renamed is left as it is,
// and `log` says why. Returns null when no archive could be opened; the
// caller owns the result.
YAV::iYavArchive* OpenArchiveSettingAsideDamage(const WideString& path, uint32_t flags,
                                                Logger::iLogger* archiveLogger,
                                                Logger::iLogger* log, bool* setAside = nullptr);

// Deletes DamagedArchivePath(path), for a caller whose archive at `path`
// has been built again. True when no such file is left; `log` (may be
// null) says what was removed or what could not be.
bool RemoveDamagedCopy(const WideString& path, Logger::iLogger* log);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_DAMAGED_ARCHIVE_H_
