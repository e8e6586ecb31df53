// Runs a piece of a test on a thread with a stack of a chosen size, so that
// a recursion too deep for a player's thread shows as a crash of the test
// instead of passing on the roomy main thread. Safe to call from any thread.
#ifndef TRELVAN_TESTS_SUPPORT_SIZED_STACK_H_
#define TRELVAN_TESTS_SUPPORT_SIZED_STACK_H_

#include <cstddef>
#include <functional>

namespace testing_support {

// The stack the parsing tests give TinyXML: smaller than any thread of the
// program has.
constexpr size_t kSmallStackBytes = size_t(1) << 20;

// Calls body() on a new thread whose stack is `bytes` long and returns once
// it has ended. False when no such thread can be started (body is then
// never called).
bool RunOnStackOf(size_t bytes, const std::function<void()>& body);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_SIZED_STACK_H_
