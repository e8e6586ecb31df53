/*
 * Simulates a wall clock and a monotonic clock, both kept in milliseconds under one mutex. Sleep
 * and Advance move the two by the same amount, while SetWallSeconds moves the wall clock alone.
 * Sleep also updates the counters and runs the hook once the mutex is free. Local time is the
 * given time plus an offset, broken down by BreakDownUtc, which is plain arithmetic on its
 * arguments and needs no lock.
 */
#include "tests/support/fake_time_source.h"

#include <algorithm>
#include <utility>

#include "platform/thread.h"

namespace testing_support {

FakeTimeSource::FakeTimeSource(int64_t wall_seconds) : wall_ms_(wall_seconds * 1000) {}

int64_t FakeTimeSource::MonotonicMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return monotonic_ms_;
}

// A wall time of -1 ms gives -((1 + 999) / 1000) = -1, where plain division would give 0.
int64_t FakeTimeSource::WallSeconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Floor division, so that times before 1970 round down as well.
  return wall_ms_ >= 0 ? wall_ms_ / 1000 : -((-wall_ms_ + 999) / 1000);
}

bool FakeTimeSource::LocalTimeAt(int64_t seconds, Clock::LocalTime* out) {
  int64_t offset;
  {
    // The lock covers only the copy of the offset; the conversion below works on locals.
    std::lock_guard<std::mutex> lock(mutex_);
    offset = local_offset_;
  }
  BreakDownUtc(seconds + offset, out);
  return true;
}

void FakeTimeSource::Sleep(uint32_t milliseconds) {
  std::function<void(uint32_t)> hook;
  uint32_t real;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    monotonic_ms_ += milliseconds;
    wall_ms_ += milliseconds;
    ++sleep_count_;
    slept_ms_ += milliseconds;
    // The hook is copied so that it can run after the lock is released. The mutex is not
    // recursive, so a hook that reads the clocks would deadlock under it.
    hook = hook_;
    // Sleep(1500) with a cap of 5 really sleeps 5 ms, yet both clocks still move by 1500.
    real = std::min(milliseconds, real_sleep_ms_);
  }
  if (hook) hook(milliseconds);
  platform::Sleep(real);
}

void FakeTimeSource::Advance(int64_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  monotonic_ms_ += milliseconds;
  wall_ms_ += milliseconds;
}

void FakeTimeSource::SetWallSeconds(int64_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ms_ = seconds * 1000;
}

void FakeTimeSource::set_local_offset_seconds(int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_offset_ = offset;
}

void FakeTimeSource::set_real_sleep_ms(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  real_sleep_ms_ = ms;
}

void FakeTimeSource::set_sleep_hook(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

int FakeTimeSource::sleep_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleep_count_;
}

int64_t FakeTimeSource::slept_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return slept_ms_;
}

void BreakDownUtc(int64_t seconds, Clock::LocalTime* out) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so -1 gives day 0 and rest -1; borrowing a day makes it day -1
  // and 86399, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  out->hour = static_cast<int>(rest / 3600);
  out->minute = static_cast<int>(rest / 60 % 60);
  out->second = static_cast<int>(rest % 60);
  // Days to civil date, counting eras of 400 years from 1 March 0000.
  const int64_t z = days + 719468;
  // An era has 146097 days. Subtracting 146096 first makes the division round down for negative z,
  // which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so a leap day comes last in its year. For 1 January 1970, doy is 306
  // and mp is 10, giving day 1 and month 1; the year then goes up by one, from 1969 to 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  out->year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  out->month = static_cast<int>(month);
  out->day = static_cast<int>(day);
}

}  // namespace testing_support
