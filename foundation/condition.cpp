#include "foundation/condition.h"

#include <cassert>

#include "platform/sync.h"

namespace GenThread {

Win32Condition::Win32Condition(Win32Mutex* mutex)
    : mutex_(mutex), event_(platform::NewManualResetEvent(true)), active_(event_ != nullptr) {}

Win32Condition::~Win32Condition() {
  // Checked before Shutdown: once woken, a waiter leaves the count as soon as
  // it relocks, and the check would depend on who wins the mutex.
  if (mutex_->Lock()) {
    assert(waiters_ == 0 && "condition destroyed while a thread waits on it");
    mutex_->Unlock();
  }
  Shutdown();
  delete event_;
}

bool Win32Condition::Wait() { return WaitUpTo(false, 0); }

bool Win32Condition::WaitFor(uint32_t timeoutMs) { return WaitUpTo(true, timeoutMs); }

bool Win32Condition::WaitUpTo(bool timed, uint32_t timeoutMs) {
  if (event_ == nullptr || mutex_->mutex_ == nullptr || !active_) return false;
  for (;;) {
    // Reset under the mutex: a Signal from anyone who takes the mutex after
    // the wait released it reaches this waiter; an earlier one is lost.
    event_->Reset();
    ++waiters_;
    const platform::WaitResult result =
        timed ? platform::UnlockAndWaitFor(mutex_->mutex_, event_, timeoutMs)
              : platform::UnlockAndWait(mutex_->mutex_, event_);
    mutex_->Lock();
    --waiters_;
    if (result != platform::WaitResult::kAlerted || !active_) break;
  }
  return active_;
}

void Win32Condition::Signal() {
  if (event_ == nullptr) return;
  AutoMutex lock(mutex_);
  // A signal with no waiter is lost anyway (the next waiter resets the event
  // first), so it need not cost a kernel call: a queue's consumer that is
  // busy when a producer pushes is the common case.
  if (waiters_ == 0) return;
  event_->Set();
}

void Win32Condition::Shutdown() {
  {
    AutoMutex lock(mutex_);
    active_ = false;
  }
  Signal();
}

int Win32Condition::Waiters() {
  AutoMutex lock(mutex_);
  return waiters_;
}

}  // namespace GenThread
