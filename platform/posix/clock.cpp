/*
 * Reads the system's clocks afresh on each call, keeping no state between calls.
 */
#include "platform/clock.h"

#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace platform {

int64_t MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 5 s and 1999999 ns give 5001.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

bool ToLocalCalendarTime(int64_t seconds, CalendarTime* out) {
  time_t t = static_cast<time_t>(seconds);
  // Where time_t is 32 bits, a value the cast changed is refused; *out stays untouched on failure.
  if (static_cast<int64_t>(t) != seconds) return false;
  tm local;
  if (localtime_r(&t, &local) == nullptr) return false;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
  return true;
}

uint64_t TimeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds here but processor ticks on x86, so callers cannot assume a unit.
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#endif
}

}  // namespace platform
