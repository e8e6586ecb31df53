/*
 * Polls a condition about once a millisecond until it holds or the time is up.
 */
#include "tests/support/wait_until.h"

#include "platform/clock.h"
#include "platform/thread.h"

namespace testing_support {

bool WaitUntil(const std::function<bool()>& done, int64_t timeout_ms) {
  const int64_t end = platform::MonotonicMilliseconds() + timeout_ms;
  for (;;) {
    // Asked before the clock, so even a timeout of 0 tests the condition once.
    if (done()) return true;
    if (platform::MonotonicMilliseconds() >= end) return false;
    platform::Sleep(1);
  }
}

}  // namespace testing_support
