// Logging from inside the archive library: every component may have no
// logger, so each line goes through this null check.
#ifndef TRELVAN_ARCHIVE_ARCHIVE_LOG_H_
#define TRELVAN_ARCHIVE_ARCHIVE_LOG_H_

#include "foundation/logger.h"

namespace YAV {
namespace INTERNAL {

template <typename... Args>
void ArchiveLog(Logger::iLogger* logger, int level, const char* format, const Args&... args) {
  if (logger != nullptr) logger->Log(level, format, args...);
}

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_ARCHIVE_LOG_H_
