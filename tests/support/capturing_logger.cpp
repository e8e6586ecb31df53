/*
 * Formats each accepted message into a Line and appends it to a list under a mutex. The readers
 * take the same mutex and return copies or plain results, so nothing they return refers to the
 * list. The level is atomic and is checked without the mutex.
 */
#include "tests/support/capturing_logger.h"

namespace testing_support {

CapturingLogger::CapturingLogger(int32_t level) : level_(level) {}

void CapturingLogger::LogV(int32_t level, const char* format, Logger::ArgList args) {
  LogExV(level, true, true, format, args);
}

void CapturingLogger::LogExV(int32_t level, bool stamp, bool newline, const char* format,
                             Logger::ArgList args) {
  // Filtered before any formatting, so a dropped message costs only this test. A message exactly
  // at the level is kept.
  if (level > level_.load() || format == nullptr) return;
  Line line{level, stamp, newline, std::string()};
  AppendFormatArgs(&line.text, format, args.args, args.count);
  // Locked only after formatting, so threads wait on each other just for the append.
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<CapturingLogger::Line> CapturingLogger::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingLogger::Texts() const {
  std::vector<std::string> texts;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Line& line : lines_) texts.push_back(line.text);
  return texts;
}

std::string CapturingLogger::Dump() const {
  std::string all;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Line& line : lines_) {
    all += "[" + std::to_string(line.level) + "] " + line.text;
    // A text that already ends in a line feed gets no second one, so no blank lines appear in the
    // dump.
    if (all.empty() || all.back() != '\n') all += '\n';
  }
  return all;
}

bool CapturingLogger::Contains(const std::string& fragment, int32_t level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Line& line : lines_) {
    if ((level == -1 || line.level == level) && line.text.find(fragment) != std::string::npos)
      return true;
  }
  return false;
}

int CapturingLogger::Count(const std::string& fragment) const {
  int count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Line& line : lines_) {
    // Counts lines, not occurrences: a line holding the fragment twice adds one.
    if (line.text.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

void CapturingLogger::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testing_support
