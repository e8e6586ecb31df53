// A logger that keeps the lines it is given and writes them to the real
// logger later, when their turn comes: the engine reads ahead of where it
// logs, and what the reading logs must still appear in its place.
// Safe to call from any thread.
#ifndef TRELVAN_ENGINE_DEFERRED_LOG_H_
#define TRELVAN_ENGINE_DEFERRED_LOG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/mutex.h"

namespace PatchClient {

class DeferredLog : public Logger::iLogger {
 public:
  struct Line {
    int32_t level;
    bool stamp;
    bool newline;
    std::string text;
  };

  // Keeps the lines `target` (not owned, may be null) would write.
  explicit DeferredLog(Logger::iLogger* target) : target_(target) {}

  DeferredLog(const DeferredLog&) = delete;
  DeferredLog& operator=(const DeferredLog&) = delete;

  void LogV(int32_t level, const char* format, Logger::ArgList args) override;
  void LogExV(int32_t level, bool stamp, bool newline, const char* format,
              Logger::ArgList args) override;
  // The target's level; -1 without a target.
  int32_t GetLevel() const override;

  // Hands the kept lines over and keeps none.
  std::vector<Line> Take();

  // Writes `lines` to `target` (may be null) as they were given.
  static void Write(Logger::iLogger* target, const std::vector<Line>& lines);

 private:
  Logger::iLogger* const target_;
  GenThread::Win32Mutex mutex_;
  std::vector<Line> lines_;  // under mutex_
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_DEFERRED_LOG_H_
