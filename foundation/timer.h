// Millisecond stopwatches for periods and time-outs; the system has no timers
// that fire, so waits poll one of these. A stopwatch reads the monotonic clock
// of the time source (foundation/time_source.h) installed when it was created.
// A stopwatch is used by one thread at a time.
#ifndef TRELVAN_FOUNDATION_TIMER_H_
#define TRELVAN_FOUNDATION_TIMER_H_

#include <cstdint>

namespace Clock {

class iTimer {
 public:
  virtual ~iTimer();

  // When running, adds the time since the last reading to the total. Returns
  // the total in milliseconds.
  virtual int64_t Elapsed() = 0;

  // Takes a fresh reading and runs; the total is kept, so a stopped
  // stopwatch resumes.
  virtual void Start() = 0;

  // Elapsed(), then stops. Returns the total.
  virtual int64_t Stop() = 0;

  // Takes a fresh reading and sets the total to 0; running or not as before.
  virtual void Reset() = 0;

  virtual bool IsRunning() = 0;
};

// A running stopwatch with total 0. The caller owns it and deletes it.
iTimer* CreateWin32Timer();

}  // namespace Clock

#endif  // TRELVAN_FOUNDATION_TIMER_H_
