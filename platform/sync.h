// Kernel synchronisation objects: a recursive mutex and a manual-reset event,
// shaped like the Win32 mutex and event objects (CreateMutex, CreateEvent,
// SignalObjectAndWait). Every object may be used from any thread.
#ifndef TRELVAN_PLATFORM_SYNC_H_
#define TRELVAN_PLATFORM_SYNC_H_

#include <cstdint>

namespace platform {

// A recursive mutex held per thread.
class Mutex {
 public:
  virtual ~Mutex();

  // Waits without time-out until the calling thread holds the mutex; the
  // holder may lock it again. Returns false when the wait fails, holding
  // nothing more than before.
  virtual bool Lock() = 0;

  // Releases one level of the calling thread's hold. Requires that the
  // calling thread holds the mutex.
  virtual void Unlock() = 0;

 protected:
  Mutex() = default;

 private:
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
};

// Creates a mutex that no thread holds. Returns null when the system cannot
// create one. The caller owns the result and deletes it; nobody may hold or
// wait for it then.
Mutex* NewMutex();

// A manual-reset event: once set, it stays set until reset, and every thread
// waiting when it is set wakes, even when it is reset again before that thread
// runs.
class Event {
 public:
  virtual ~Event();

  // Sets the event and wakes every thread waiting for it.
  virtual void Set() = 0;

  // Clears the event; later waits block until the next Set.
  virtual void Reset() = 0;

 protected:
  Event() = default;

 private:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// Creates a manual-reset event, set or clear as given. Returns null when the
// system cannot create one. The caller owns the result and deletes it; no
// thread may wait for it then.
Event* NewManualResetEvent(bool initially_set);

enum class WaitResult {
  kSignalled,  // the event was set
  kAlerted,    // the thread was alerted during the wait (Win32 only)
  kFailed,
  kTimedOut,  // UnlockAndWaitFor only: the time ran out first
};

// In one atomic step releases one level of the calling thread's hold on
// `mutex` and waits without time-out for `event`; a Set made by another
// thread after it locked `mutex` cannot be missed. Returns as soon as the
// event is set (at once when it already is). Whatever the result, the level
// of `mutex` has been released and is NOT locked again on return. Requires
// that the calling thread holds `mutex`.
WaitResult UnlockAndWait(Mutex* mutex, Event* event);

// As UnlockAndWait, but gives up with kTimedOut when the event is not set
// within `timeoutMs` milliseconds (SignalObjectAndWait with a time-out).
WaitResult UnlockAndWaitFor(Mutex* mutex, Event* event, uint32_t timeoutMs);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_SYNC_H_
