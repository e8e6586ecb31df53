// Kernel mutex and event objects, so that UnlockAndWait is one
// SignalObjectAndWait: the release and the start of the wait are atomic.
#include "platform/sync.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

// A number that no other thread of the process ever has. A thread id does
// not do: the system hands it to a new thread once its thread has ended,
// and a thread that ends holding a mutex leaves its mark there.
uint64_t ThreadToken() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t token = 0;
  if (token == 0) token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// The holder's own recursion is counted here: only the first lock and the
// last unlock reach the kernel object. Under Wine every kernel call is a
// round trip to the Wine server, and the queue's push locks twice.
class Win32Mutex final : public Mutex {
 public:
  explicit Win32Mutex(HANDLE handle) : handle_(handle) {}
  ~Win32Mutex() override { CloseHandle(handle_); }

  bool Lock() override {
    const uint64_t self = ThreadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    // An abandoned mutex is owned by the caller all the same; the owner and
    // depth its dead holder left are replaced here.
    DWORD rc = WaitForSingleObject(handle_, INFINITE);
    if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void Unlock() override {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    ReleaseMutex(handle_);
  }

  HANDLE handle_;
  // Only the holder writes them; another thread reading owner_ never sees
  // its own token there, even after the holder ended without unlocking.
  std::atomic<uint64_t> owner_{0};
  int depth_ = 0;
};

class Win32Event final : public Event {
 public:
  explicit Win32Event(HANDLE handle) : handle_(handle) {}
  ~Win32Event() override { CloseHandle(handle_); }

  void Set() override { SetEvent(handle_); }
  void Reset() override { ResetEvent(handle_); }

  HANDLE handle_;
};

}  // namespace

Mutex* NewMutex() {
  HANDLE h = CreateMutexW(nullptr, FALSE, nullptr);
  return h != nullptr ? new Win32Mutex(h) : nullptr;
}

Event* NewManualResetEvent(bool initially_set) {
  HANDLE h = CreateEventW(nullptr, TRUE, initially_set ? TRUE : FALSE, nullptr);
  return h != nullptr ? new Win32Event(h) : nullptr;
}

WaitResult UnlockAndWait(Mutex* mutex, Event* event) {
  return UnlockAndWaitFor(mutex, event, INFINITE);
}

WaitResult UnlockAndWaitFor(Mutex* mutex, Event* event, uint32_t timeoutMs) {
  if (mutex == nullptr || event == nullptr) return WaitResult::kFailed;
  Win32Mutex* held = static_cast<Win32Mutex*>(mutex);
  HANDLE e = static_cast<Win32Event*>(event)->handle_;
  DWORD rc;
  if (held->depth_ > 1) {
    // One level of a deeper hold: the kernel object stays held, as a
    // recursive hold does when SignalObjectAndWait releases one count.
    --held->depth_;
    rc = WaitForSingleObjectEx(e, timeoutMs, TRUE);
  } else {
    held->depth_ = 0;
    held->owner_.store(0, std::memory_order_relaxed);
    rc = SignalObjectAndWait(held->handle_, e, timeoutMs, TRUE);
  }
  switch (rc) {
    case WAIT_OBJECT_0: return WaitResult::kSignalled;
    case WAIT_IO_COMPLETION: return WaitResult::kAlerted;
    case WAIT_TIMEOUT: return WaitResult::kTimedOut;
    default: return WaitResult::kFailed;
  }
}

}  // namespace platform
