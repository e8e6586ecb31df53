// A logger that passes on only the lines up to a fixed level: handed to
// components whose detailed dumps could carry secrets.
// Threading: as safe as the logger it wraps.
#ifndef TRELVAN_LOGIN_LIBRARY_CAPPED_LOGGER_H_
#define TRELVAN_LOGIN_LIBRARY_CAPPED_LOGGER_H_

#include <cstdint>

#include "foundation/logger.h"

class CappedLogger : public Logger::iLogger {
 public:
  // `inner` (may be null: nothing is written) must outlive this logger.
  CappedLogger(Logger::iLogger* inner, int32_t cap) : inner_(inner), cap_(cap) {}
  CappedLogger(const CappedLogger&) = delete;
  CappedLogger& operator=(const CappedLogger&) = delete;

  void LogV(int32_t level, const char* format, Logger::ArgList args) override;
  void LogExV(int32_t level, bool stamp, bool newline, const char* format,
              Logger::ArgList args) override;
  // The lower of the wrapped logger's level and the cap; -1 without one.
  int32_t GetLevel() const override;

 private:
  Logger::iLogger* const inner_;
  const int32_t cap_;
};

#endif  // TRELVAN_LOGIN_LIBRARY_CAPPED_LOGGER_H_
