#include "platform/file_version.h"

namespace platform {

// Programs here have no resources, so each step finds nothing.
uint32_t GetFileVersionInfoSize(const char*) { return 0; }

bool GetFileVersionInfo(const char*, uint32_t, void*) { return false; }

bool QueryFileVersion(const void*, uint32_t*, uint32_t*) { return false; }

}  // namespace platform
