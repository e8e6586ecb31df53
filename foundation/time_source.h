// The one source of time for the whole program: the monotonic millisecond
// clock, the wall clock (seconds since 1970 and its local calendar time) and
// the sleep. Every stopwatch, every wait loop and every sleep reads it, so
// that a test can install a fake whose clock moves only when code sleeps and
// run 5-, 15- or 30-second behaviour instantly.
//
// Threading: the installed source may be read and used from any thread; every
// implementation must be thread-safe. Installing happens while no other
// thread uses time (before threads start, after they are joined).
//
// How to use it:
//   - Measure periods and time-outs with a stopwatch (foundation/timer.h,
//     Clock::CreateWin32Timer), which reads MonotonicMs of this source; or
//     call Clock::MonotonicMs() directly. Never read the platform clock.
//   - Sleep with GenThread::SleepMs (foundation/thread.h), which calls
//     Sleep of this source; never call platform::Sleep directly.
//   - Wall-clock seconds (log stamps, the logger's pause, login time-outs)
//     come from Clock::WallSeconds(); their local calendar time (log stamps,
//     dated log file names) from Clock::LocalTimeAt(seconds, &out) on the
//     same value, so that a stamp and a date never disagree.
//   - A test installs a fake with Clock::SetTimeSource and puts the previous
//     source back when done (tests/support/fake_time_source.h has one whose
//     Sleep advances both clocks, and a scoped installer).
#ifndef TRELVAN_FOUNDATION_TIME_SOURCE_H_
#define TRELVAN_FOUNDATION_TIME_SOURCE_H_

#include <cstdint>

#include "platform/clock.h"

namespace Clock {

// Year, month (1-12), day (1-31), hour, minute and second of a local time.
using LocalTime = platform::CalendarTime;

class iTimeSource {
 public:
  virtual ~iTimeSource();

  // Milliseconds since an arbitrary origin. Never goes back and does not
  // follow changes of the system time; only differences mean anything.
  virtual int64_t MonotonicMs() = 0;

  // Seconds since 1 January 1970 UTC on the wall clock.
  virtual int64_t WallSeconds() = 0;

  // Breaks `seconds` (a WallSeconds value) down into local calendar time.
  // Returns false, leaving *out unchanged, when it cannot be represented.
  virtual bool LocalTimeAt(int64_t seconds, LocalTime* out) = 0;

  // Suspends the calling thread for `milliseconds` (0 yields the processor).
  // A fake may return at once after advancing its clocks.
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// The system's clocks and sleep. Lives as long as the process; never delete.
iTimeSource* SystemTimeSource();

// The installed source: the system's unless a test installed another.
iTimeSource* CurrentTimeSource();

// Installs `source` (null: the system's) and returns the previous one, which
// is never null. The caller keeps ownership and must keep `source` alive
// while it is installed and while any stopwatch created under it lives.
iTimeSource* SetTimeSource(iTimeSource* source);

// Shorthands for the installed source.
int64_t MonotonicMs();
int64_t WallSeconds();
bool LocalTimeAt(int64_t seconds, LocalTime* out);

}  // namespace Clock

#endif  // TRELVAN_FOUNDATION_TIME_SOURCE_H_
