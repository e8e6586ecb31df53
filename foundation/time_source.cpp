/*
 * Sends clock reads and sleeps to one replaceable source held in an atomic pointer, with null
 * standing for the platform's own clocks. The free functions look the source up at each call, so a
 * newly installed one takes effect at the next call.
 */
#include "foundation/time_source.h"

#include <atomic>

#include "platform/thread.h"

namespace Clock {

namespace {

class SystemSource final : public iTimeSource {
 public:
  int64_t MonotonicMs() override { return platform::MonotonicMilliseconds(); }
  int64_t WallSeconds() override { return platform::WallClockSeconds(); }
  bool LocalTimeAt(int64_t seconds, LocalTime* out) override {
    return platform::ToLocalCalendarTime(seconds, out);
  }
  void Sleep(uint32_t milliseconds) override { platform::Sleep(milliseconds); }
};

std::atomic<iTimeSource*> installed{nullptr};

}  // namespace

iTimeSource::~iTimeSource() = default;

iTimeSource* SystemTimeSource() {
  static SystemSource source;
  return &source;
}

iTimeSource* CurrentTimeSource() {
  iTimeSource* source = installed.load(std::memory_order_acquire);
  return source != nullptr ? source : SystemTimeSource();
}

iTimeSource* SetTimeSource(iTimeSource* source) {
  // One atomic exchange installs and fetches together, so no source set by another caller is lost
  // between the two steps. The result can be passed back in to restore it.
  iTimeSource* previous = installed.exchange(source, std::memory_order_acq_rel);
  return previous != nullptr ? previous : SystemTimeSource();
}

int64_t MonotonicMs() { return CurrentTimeSource()->MonotonicMs(); }
int64_t WallSeconds() { return CurrentTimeSource()->WallSeconds(); }
bool LocalTimeAt(int64_t seconds, LocalTime* out) {
  return CurrentTimeSource()->LocalTimeAt(seconds, out);
}

}  // namespace Clock
