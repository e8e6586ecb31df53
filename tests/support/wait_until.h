// Bounded waiting for tests: polls a predicate on the real clock, whatever
// time source is installed, so that a fault shows as a failure, not a hang.
#ifndef TRELVAN_TESTS_SUPPORT_WAIT_UNTIL_H_
#define TRELVAN_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <cstdint>
#include <functional>

namespace testing_support {

// Returns true as soon as `done` holds, false when it still does not after
// `timeout_ms` of real time.
bool WaitUntil(const std::function<bool()>& done, int64_t timeout_ms = 10000);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_WAIT_UNTIL_H_
