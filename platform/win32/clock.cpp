/*
 * Reads the system's clocks and turns seconds since 1970 into local calendar fields, going between
 * FILETIME steps and seconds by shifting the epoch and scaling.
 */
#include "platform/clock.h"

#include <windows.h>
#include <x86intrin.h>

namespace platform {

namespace {

// FILETIME counts 100 ns steps since 1601.
const int64_t kFileTimeAt1970 = 116444736000000000LL;
const int64_t kFileTimePerSecond = 10000000LL;

}  // namespace

int64_t MonotonicMilliseconds() {
  // Queried once, on the first call; the rate is fixed while the system runs.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // At 10,000,000 counts a second, 25,000,000 counts give 2 * 1000 + 500 = 2500 ms.
  const int64_t count = now.QuadPart;
  // Split so that the multiplication cannot overflow after a long uptime.
  return count / frequency * 1000 + count % frequency * 1000 / frequency;
}

int64_t WallClockSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kFileTimeAt1970) / kFileTimePerSecond;
}

bool ToLocalCalendarTime(int64_t seconds, CalendarTime* out) {
  // Keeps the arithmetic below from overflowing and t from going negative: the lowest accepted
  // value, -11644473600, gives t = 0.
  if (seconds < -kFileTimeAt1970 / kFileTimePerSecond ||
      seconds > (INT64_MAX - kFileTimeAt1970) / kFileTimePerSecond) {
    return false;
  }
  const int64_t t = seconds * kFileTimePerSecond + kFileTimeAt1970;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  // Null selects the currently active time zone. On failure `out` stays untouched.
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return false;
  }
  out->year = local.wYear;
  out->month = local.wMonth;
  out->day = local.wDay;
  out->hour = local.wHour;
  out->minute = local.wMinute;
  out->second = local.wSecond;
  return true;
}

uint64_t TimeStampCounter() { return __rdtsc(); }

}  // namespace platform
