// Logging from inside the archive library: every component may have no
// logger, so each line goes through this null check.
#ifndef TRELVAN_ARCHIVE_ARCHIVE_LOG_H_
#define TRELVAN_ARCHIVE_ARCHIVE_LOG_H_

#if __has_include("foundation/logger.h")
#include "foundation/logger.h"
#define TRELVAN_ARCHIVE_HAS_LOGGER 1
#else
namespace Logger {
class iLogger;
}
#endif

namespace YAV {
namespace INTERNAL {

template <typename... Args>
void ArchiveLog(Logger::iLogger* logger, int level, const char* format, const Args&... args) {
#ifdef TRELVAN_ARCHIVE_HAS_LOGGER
  if (logger != nullptr) logger->Log(level, format, args...);
#else
  (void)logger;
  (void)level;
  (void)format;
  ((void)args, ...);
#endif
}

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_ARCHIVE_LOG_H_
