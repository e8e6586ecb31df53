// The recursive mutex every object of the program locks, and a scope guard
// for it. Both may be used from any thread; a mutex is held per thread and
// must be unlocked as often as it was locked.
#ifndef TRELVAN_FOUNDATION_MUTEX_H_
#define TRELVAN_FOUNDATION_MUTEX_H_

namespace platform {
class Mutex;
}

namespace GenThread {

class Win32Condition;

class Win32Mutex {
 public:
  // Creates a mutex that no thread holds. When the system cannot create one
  // the wrapper holds none: Lock fails and Unlock does nothing.
  Win32Mutex();

  // Requires that no thread holds or waits for the mutex.
  ~Win32Mutex();

  Win32Mutex(const Win32Mutex&) = delete;
  Win32Mutex& operator=(const Win32Mutex&) = delete;

  // Waits without time-out until the calling thread holds the mutex; the
  // holder may lock again. Returns false when there is no mutex or the wait
  // failed (nothing is held then).
  bool Lock();

  // Releases one level of the calling thread's hold; nothing when there is no
  // mutex. Requires that the calling thread holds it.
  void Unlock();

 private:
  friend class Win32Condition;

  platform::Mutex* const mutex_;
};

// Holds a mutex for the length of a scope.
class AutoMutex {
 public:
  // Locks `mutex`, which must outlive the guard.
  explicit AutoMutex(Win32Mutex* mutex);

  // Unlocks the mutex when the lock succeeded.
  ~AutoMutex();

  AutoMutex(const AutoMutex&) = delete;
  AutoMutex& operator=(const AutoMutex&) = delete;

 private:
  Win32Mutex* const mutex_;
  const bool locked_;
};

}  // namespace GenThread

#endif  // TRELVAN_FOUNDATION_MUTEX_H_
