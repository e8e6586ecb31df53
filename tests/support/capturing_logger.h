// A logger for tests: keeps every line it is given (up to its level) with its
// level and flags, formatted to UTF-8, so a test can check what was logged.
// Safe to call from any thread; the readers return copies.
#ifndef TRELVAN_TESTS_SUPPORT_CAPTURING_LOGGER_H_
#define TRELVAN_TESTS_SUPPORT_CAPTURING_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace testing_support {

class CapturingLogger : public Logger::iLogger {
 public:
  struct Line {
    int32_t level;
    bool stamp;
    bool newline;
    std::string text;  // formatted, no stamp, no added line feed
  };

  // Keeps lines of at most `level` (8: everything the system logs).
  explicit CapturingLogger(int32_t level = 8);

  CapturingLogger(const CapturingLogger&) = delete;
  CapturingLogger& operator=(const CapturingLogger&) = delete;

  void LogV(int32_t level, const char* format, Logger::ArgList args) override;
  void LogExV(int32_t level, bool stamp, bool newline, const char* format,
              Logger::ArgList args) override;
  int32_t GetLevel() const override { return level_.load(); }

  void SetLevel(int32_t level) { level_.store(level); }

  std::vector<Line> Lines() const;
  // The texts alone, in order.
  std::vector<std::string> Texts() const;
  // The texts joined with "\n", for failure messages.
  std::string Dump() const;
  // Whether some line's text contains `fragment` (at `level` when it is not -1).
  bool Contains(const std::string& fragment, int32_t level = -1) const;
  // How many lines contain `fragment`.
  int Count(const std::string& fragment) const;
  void Clear();

 private:
  std::atomic<int32_t> level_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_CAPTURING_LOGGER_H_
