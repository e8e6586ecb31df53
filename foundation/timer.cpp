/*
 * Adds up elapsed milliseconds from successive readings of the clock source that was current at
 * creation. While running, each Elapsed call moves the time since the last reading into the total.
 */
#include "foundation/timer.h"

#include "foundation/time_source.h"

namespace Clock {

namespace {

// Reads the monotonic clock, so that a change of the system time neither
// stretches nor shortens a time-out.
class Win32Timer final : public iTimer {
 public:
  explicit Win32Timer(iTimeSource* source) : source_(source), last_(source->MonotonicMs()) {}

  int64_t Elapsed() override {
    if (running_) {
      const int64_t now = source_->MonotonicMs();
      if (now > last_) total_ += now - last_;
      last_ = now;
    }
    return total_;
  }

  // Time since the last reading is dropped, which keeps a pause out of the total. On a running
  // stopwatch, call Elapsed first to keep that stretch.
  void Start() override {
    last_ = source_->MonotonicMs();
    running_ = true;
  }

  int64_t Stop() override {
    // Must run before the flag is cleared, or the last stretch would be lost.
    Elapsed();
    running_ = false;
    return total_;
  }

  void Reset() override {
    last_ = source_->MonotonicMs();
    total_ = 0;
  }

  bool IsRunning() override { return running_; }

 private:
  Win32Timer(const Win32Timer&) = delete;
  Win32Timer& operator=(const Win32Timer&) = delete;

  iTimeSource* const source_;
  int64_t last_;
  int64_t total_ = 0;
  bool running_ = true;
};

}  // namespace

iTimer::~iTimer() = default;

iTimer* CreateWin32Timer() { return new Win32Timer(CurrentTimeSource()); }

}  // namespace Clock
