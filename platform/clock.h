// The system clocks: a monotonic millisecond count (GetTickCount64), wall-clock
// seconds since 1970 and the local calendar breakdown of a wall-clock time.
// Production code reads them through the time source, never directly. All
// functions are thread-safe.
#ifndef TRELVAN_PLATFORM_CLOCK_H_
#define TRELVAN_PLATFORM_CLOCK_H_

#include <cstdint>

namespace platform {

// A calendar date and time of day.
struct CalendarTime {
  int year = 0;    // e.g. 2024
  int month = 0;   // 1-12
  int day = 0;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-60
};

// Milliseconds since an arbitrary origin; never goes back, unaffected by
// changes of the system time.
int64_t MonotonicMilliseconds();

// Seconds since 1 January 1970 UTC on the system's wall clock.
int64_t WallClockSeconds();

// Breaks `seconds` since 1970 down into the local time zone's calendar time.
// Returns false (leaving *out unchanged) when the time cannot be represented.
bool ToLocalCalendarTime(int64_t seconds, CalendarTime* out);

// The processor's time-stamp counter (a fast-moving count whose low bits
// serve as a cheap random number); a nanosecond clock where there is none.
uint64_t TimeStampCounter();

}  // namespace platform

#endif  // TRELVAN_PLATFORM_CLOCK_H_
