// A time source for tests whose clocks move only when code sleeps or the test
// advances them, so that waits of seconds run instantly. Thread-safe: every
// thread's sleeps advance the one shared clock.
#ifndef TRELVAN_TESTS_SUPPORT_FAKE_TIME_SOURCE_H_
#define TRELVAN_TESTS_SUPPORT_FAKE_TIME_SOURCE_H_

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/time_source.h"

namespace testing_support {

class FakeTimeSource : public Clock::iTimeSource {
 public:
  // Starts at the given wall-clock seconds (UTC); the monotonic clock starts
  // at an arbitrary non-zero value.
  explicit FakeTimeSource(int64_t wall_seconds = 1700000000);

  int64_t MonotonicMs() override;
  int64_t WallSeconds() override;
  // Breaks the time down as UTC plus the configured offset, so that results
  // do not depend on the machine's time zone.
  bool LocalTimeAt(int64_t seconds, Clock::LocalTime* out) override;
  // Advances both clocks by `milliseconds`, runs the sleep hook, then yields
  // (or really sleeps, see set_real_sleep_ms) so that other threads progress.
  void Sleep(uint32_t milliseconds) override;

  // Moves both clocks forward without a sleep being counted.
  void Advance(int64_t milliseconds);
  // Sets the wall clock; the monotonic clock is left alone (as when the
  // system time is changed).
  void SetWallSeconds(int64_t seconds);
  // Offset of local time from UTC in seconds.
  void set_local_offset_seconds(int64_t offset);
  // Each Sleep also sleeps for real, at most this many milliseconds (default
  // 0: only yields). Helps when a test waits for a real thread to finish.
  void set_real_sleep_ms(uint32_t ms);
  // Called (outside the source's lock) after each Sleep has advanced the
  // clocks, with the milliseconds slept.
  void set_sleep_hook(std::function<void(uint32_t)> hook);

  int sleep_count();
  int64_t slept_ms();

 private:
  std::mutex mutex_;
  int64_t monotonic_ms_ = 1000000;
  int64_t wall_ms_;
  int64_t local_offset_ = 0;
  uint32_t real_sleep_ms_ = 0;
  std::function<void(uint32_t)> hook_;
  int sleep_count_ = 0;
  int64_t slept_ms_ = 0;
};

// Installs a time source for the length of a scope and puts the previous one
// back.
class ScopedTimeSource {
 public:
  explicit ScopedTimeSource(Clock::iTimeSource* source) : previous_(Clock::SetTimeSource(source)) {}
  ~ScopedTimeSource() { Clock::SetTimeSource(previous_); }
  ScopedTimeSource(const ScopedTimeSource&) = delete;
  ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

 private:
  Clock::iTimeSource* previous_;
};

// Breaks seconds since 1970 down as UTC (proleptic Gregorian calendar).
void BreakDownUtc(int64_t seconds, Clock::LocalTime* out);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_FAKE_TIME_SOURCE_H_
