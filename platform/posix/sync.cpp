// Mutex and event over pthreads. The event keeps a generation count so that
// every thread waiting at a Set wakes even if the event is reset before it
// runs, as a Win32 manual-reset event behaves.
#include "platform/sync.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace platform {

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

class PosixMutex final : public Mutex {
 public:
  explicit PosixMutex(const pthread_mutex_t& m) : mutex_(m) {}
  ~PosixMutex() override { pthread_mutex_destroy(&mutex_); }

  bool Lock() override { return pthread_mutex_lock(&mutex_) == 0; }
  void Unlock() override { pthread_mutex_unlock(&mutex_); }

  pthread_mutex_t mutex_;
};

class PosixEvent final : public Event {
 public:
  PosixEvent(const pthread_mutex_t& m, const pthread_cond_t& c, bool set)
      : lock_(m), cond_(c), set_(set) {}
  ~PosixEvent() override {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&lock_);
  }

  void Set() override {
    pthread_mutex_lock(&lock_);
    set_ = true;
    ++generation_;
    pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&lock_);
  }

  void Reset() override {
    pthread_mutex_lock(&lock_);
    set_ = false;
    pthread_mutex_unlock(&lock_);
  }

  pthread_mutex_t lock_;
  pthread_cond_t cond_;
  bool set_;
  uint64_t generation_ = 0;
};

}  // namespace

Mutex* NewMutex() {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return nullptr;
  pthread_mutex_t m;
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) return nullptr;
  return new PosixMutex(m);
}

Event* NewManualResetEvent(bool initially_set) {
  pthread_mutex_t m;
  if (pthread_mutex_init(&m, nullptr) != 0) return nullptr;
  pthread_condattr_t attr;
  pthread_cond_t c;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    // Timed waits count on the monotonic clock.
    ok =
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&c, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    pthread_mutex_destroy(&m);
    return nullptr;
  }
  return new PosixEvent(m, c, initially_set);
}

WaitResult UnlockAndWait(Mutex* mutex, Event* event) {
  return UnlockAndWaitFor(mutex, event, kNoTimeout);
}

WaitResult UnlockAndWaitFor(Mutex* mutex, Event* event, uint32_t timeoutMs) {
  if (mutex == nullptr || event == nullptr) return WaitResult::kFailed;
  struct timespec deadline {};
  if (timeoutMs != kNoTimeout) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      ++deadline.tv_sec;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  auto* m = static_cast<PosixMutex*>(mutex);
  auto* e = static_cast<PosixEvent*>(event);
  // The event's own lock is taken before the caller's mutex is released, so
  // a Set made by anyone who locks the caller's mutex afterwards must wait for
  // this thread to be inside pthread_cond_wait.
  if (pthread_mutex_lock(&e->lock_) != 0) {
    pthread_mutex_unlock(&m->mutex_);
    return WaitResult::kFailed;
  }
  const uint64_t generation = e->generation_;
  pthread_mutex_unlock(&m->mutex_);
  int rc = 0;
  while (!e->set_ && e->generation_ == generation && rc == 0) {
    rc = timeoutMs == kNoTimeout ? pthread_cond_wait(&e->cond_, &e->lock_)
                                 : pthread_cond_timedwait(&e->cond_, &e->lock_, &deadline);
  }
  pthread_mutex_unlock(&e->lock_);
  if (rc == ETIMEDOUT) return WaitResult::kTimedOut;
  return rc == 0 ? WaitResult::kSignalled : WaitResult::kFailed;
}

}  // namespace platform
