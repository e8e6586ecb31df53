/*
 * Forwards a line only when its level number is at or below the cap: with cap 2, level 3 is
 * dropped.
 */
#include "login/library/capped_logger.h"

void CappedLogger::LogV(int32_t level, const char* format, Logger::ArgList args) {
  if (inner_ != nullptr && level <= cap_) inner_->LogV(level, format, args);
}

void CappedLogger::LogExV(int32_t level, bool stamp, bool newline, const char* format,
                          Logger::ArgList args) {
  if (inner_ != nullptr && level <= cap_) inner_->LogExV(level, stamp, newline, format, args);
}

int32_t CappedLogger::GetLevel() const {
  if (inner_ == nullptr) return -1;
  const int32_t level = inner_->GetLevel();
  // A wrapped level of 5 with cap 2 reports 2.
  return level < cap_ ? level : cap_;
}
