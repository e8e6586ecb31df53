// The log interface every component is handed through a setter. Lines are
// UTF-8 printf-style formats (the dialect of foundation/format.h) with a
// level: 0 error, 1 warning or failed operation, 2 handled condition,
// 3 milestone, 4 information, 5 debug, 6-8 detail. A line is written when its
// level is at most the configured one.
// Threading: every implementation is safe to call from any thread.
#ifndef TRELVAN_FOUNDATION_LOGGER_H_
#define TRELVAN_FOUNDATION_LOGGER_H_

#include <cstdint>

#include "foundation/format.h"

namespace Logger {

// The arguments of one line, as the formatter takes them.
struct ArgList {
  const format_detail::FormatArg* args;
  int count;
};

class iLogger {
 public:
  virtual ~iLogger() = default;

  // Writes the formatted line with a time stamp and a line feed.
  template <typename... Args>
  void Log(int32_t level, const char* format, const Args&... args) {
    const format_detail::FormatArg list[sizeof...(Args) + 1] = {
        format_detail::MakeFormatArg(args)...};
    LogV(level, format, ArgList{list, static_cast<int>(sizeof...(Args))});
  }

  virtual void LogV(int32_t level, const char* format, ArgList args) = 0;

  // As Log, with the caller choosing the stamp and the line feed (a text
  // that already ends in one gets no second).
  template <typename... Args>
  void LogEx(int32_t level, bool stamp, bool newline, const char* format, const Args&... args) {
    const format_detail::FormatArg list[sizeof...(Args) + 1] = {
        format_detail::MakeFormatArg(args)...};
    LogExV(level, stamp, newline, format, ArgList{list, static_cast<int>(sizeof...(Args))});
  }

  virtual void LogExV(int32_t level, bool stamp, bool newline, const char* format,
                      ArgList args) = 0;

  // The configured maximum level; -1 when logging is off.
  virtual int32_t GetLevel() const = 0;
};

// Writes the line through `logger` when there is one. Components that may
// be handed no logger log through this rather than checking each time.
template <typename... Args>
void Log(iLogger* logger, int32_t level, const char* format, const Args&... args) {
  if (logger != nullptr) logger->Log(level, format, args...);
}

}  // namespace Logger

#endif  // TRELVAN_FOUNDATION_LOGGER_H_
