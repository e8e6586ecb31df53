// A condition waited on together with a mutex: a manual-reset event that wakes
// every thread waiting when it is signalled. A signal that finds no waiter is
// lost, and a woken waiter re-checks what it waits for. Shutdown makes every
// wait, present and future, return false. Usable from any thread.
#ifndef TRELVAN_FOUNDATION_CONDITION_H_
#define TRELVAN_FOUNDATION_CONDITION_H_

#include <cstdint>

#include "foundation/mutex.h"

namespace platform {
class Event;
}

namespace GenThread {

class Win32Condition {
 public:
  // Binds to `mutex`, which must outlive the condition. Active when the event
  // could be created; otherwise every Wait returns false at once.
  explicit Win32Condition(Win32Mutex* mutex);

  // Shuts the condition down and closes the event. Requires that no thread
  // waits any more: owners stop their waiters first (checked in debug
  // builds), since a waiter woken now would lock a mutex about to go away.
  ~Win32Condition();

  Win32Condition(const Win32Condition&) = delete;
  Win32Condition& operator=(const Win32Condition&) = delete;

  // Requires that the calling thread holds the mutex exactly once. Releases
  // it and waits without time-out for the next Signal or Shutdown, then locks
  // it again. Returns false at once (the mutex still held) when the condition
  // is shut down or has no event, and false when the wait ended by Shutdown.
  bool Wait();

  // As Wait, but waits at most `timeoutMs` milliseconds; a time-out also
  // returns true while the condition is active, as a wake-up does.
  bool WaitFor(uint32_t timeoutMs);

  // Wakes every thread waiting at this moment; with none waiting it does
  // nothing lasting. Locks the mutex itself (recursively when the caller
  // holds it).
  void Signal();

  // Makes every later Wait return false and wakes the current waiters, whose
  // Wait returns false.
  void Shutdown();

 private:
  bool WaitUpTo(bool timed, uint32_t timeoutMs);

  Win32Mutex* const mutex_;
  platform::Event* const event_;
  // Both under mutex_.
  bool active_;
  int waiters_ = 0;
};

}  // namespace GenThread

#endif  // TRELVAN_FOUNDATION_CONDITION_H_
