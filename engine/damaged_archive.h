// Opens the packs and the manifest cache so that a file which is there but
// holds no readable archive is kept aside under another name instead of
// failing every run: the run then builds the archive again. Safe to call
// from any thread, for different paths.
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
// is no readable archive (YAV::IsUnreadableArchive) and nothing else holds
// it, it is renamed to DamagedArchivePath(path), replacing an older file of
// that name, `log` (may be null) says where it went, and the open is tried
// once more (with YAV::kOpenCreate that makes an empty archive). A file that
// could not be opened, that another program holds, or that cannot be
// renamed is left as it is. Returns null when no archive could be opened;
// the caller owns the result.
YAV::iYavArchive* OpenArchiveSettingAsideDamage(const WideString& path, uint32_t flags,
                                                Logger::iLogger* archiveLogger,
                                                Logger::iLogger* log);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_DAMAGED_ARCHIVE_H_
