// The process's logger: daily UTF-8 log files under a configured folder, one
// line per call, time-stamped from the installed time source. RotateLogs
// prunes old log files at start-up.
// Threading: a LogFile may be used from any thread; opening, writing a line
// and the date and pause state are serialised by the logger's own lock.
#ifndef TRELVAN_FOUNDATION_LOG_FILE_H_
#define TRELVAN_FOUNDATION_LOG_FILE_H_

#include <atomic>
#include <cstdint>

#include "foundation/logger.h"
#include "foundation/mutex.h"
#include "foundation/time_source.h"
#include "foundation/wide_string.h"
#include "platform/file.h"

// The file half of the logger; LogFileW adds the formatting.
class LogFile : public Logger::iLogger {
 public:
  ~LogFile() override;

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Closes the open file and takes the folder, the file-name prefix, the
  // maximum level and whether names carry the date; clears the file date and
  // the pause. An empty (or null) folder or prefix turns logging off.
  void Init(const char* folder, const char* prefix, int32_t level, bool dated);
  void Init(const char16_t* folder, const char16_t* prefix, int32_t level, bool dated);

  // Closes the open file, then opens the file named for today for appending.
  // False when logging is off or the file cannot be opened.
  bool Open();

  // Closes the open file, if any.
  void Close();

  int32_t GetLevel() const override { return level_.load(std::memory_order_relaxed); }

 protected:
  // Logging off, dated names, no file.
  LogFile();

  // Handles one line: opens the file or moves to the new day's file, then,
  // when `level` passes and `text` is not null, writes the stamp, the text
  // and (when asked and missing) a line feed. A failed write closes the file
  // and drops every line for the next 15 seconds.
  void WriteLine(int32_t level, bool stamp, bool newline, const char16_t* text, int length);

 private:
  bool OpenLocked(const Clock::LocalTime& date);
  void CloseLocked();

  GenThread::Win32Mutex mutex_;
  WideString prefix_;
  WideString folder_;
  std::atomic<int32_t> level_{-1};
  platform::FileHandle file_ = platform::kNoFile;
  Clock::LocalTime fileDate_;
  int64_t pauseUntil_ = 0;
  bool dated_ = true;
};

// The logger of the process. Lines whose formatted text is empty or longer
// than 2047 UTF-16 units are dropped whole.
class LogFileW final : public LogFile {
 public:
  LogFileW();
  ~LogFileW() override;

  void LogV(int32_t level, const char* format, Logger::ArgList args) override;
  void LogExV(int32_t level, bool stamp, bool newline, const char* format,
              Logger::ArgList args) override;
};

// Deletes the oldest files of `folder` whose names begin with `prefix` (any
// case) and end in ".Log" (this case) until at most `keep` remain; of files
// with the same modification second only the first listed can be deleted.
// Files that cannot be deleted are passed over. Returns the number of
// deletions attempted; 0 when the folder cannot be listed.
int RotateLogs(const char16_t* folder, const char16_t* prefix, int keep);

#endif  // TRELVAN_FOUNDATION_LOG_FILE_H_
