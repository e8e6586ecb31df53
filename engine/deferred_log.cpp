/*
 * Formats each line during the log call and keeps the text under a mutex until Take swaps the
 * whole list out; Write then replays such a list on a logger.
 */
#include "engine/deferred_log.h"

#include <utility>

namespace PatchClient {

void DeferredLog::LogV(int32_t level, const char* format, Logger::ArgList args) {
  LogExV(level, true, true, format, args);
}

void DeferredLog::LogExV(int32_t level, bool stamp, bool newline, const char* format,
                         Logger::ArgList args) {
  // Lines the target would drop are not formatted, as it would not.
  if (level < 0 || level > GetLevel() || format == nullptr) return;
  // Formatted before the lock is taken, so threads logging at once wait for each other just for
  // the push.
  Line line{level, stamp, newline, std::string()};
  AppendFormatArgs(&line.text, format, args.args, args.count);
  GenThread::AutoMutex lock(&mutex_);
  lines_.push_back(std::move(line));
}

int32_t DeferredLog::GetLevel() const { return target_ != nullptr ? target_->GetLevel() : -1; }

std::vector<DeferredLog::Line> DeferredLog::Take() {
  GenThread::AutoMutex lock(&mutex_);
  std::vector<Line> lines;
  lines.swap(lines_);
  return lines;
}

void DeferredLog::Write(Logger::iLogger* target, const std::vector<Line>& lines) {
  if (target == nullptr) return;
  for (const Line& line : lines) {
    // Passed as an argument, so a percent sign in the kept text is not read as a format.
    target->LogEx(line.level, line.stamp, line.newline, "%hs", line.text.c_str());
  }
}

}  // namespace PatchClient
