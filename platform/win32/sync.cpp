// Kernel mutex and event objects, so that UnlockAndWait is one
// SignalObjectAndWait: the release and the start of the wait are atomic.
#include "platform/sync.h"

#include <windows.h>

namespace platform {

namespace {

class Win32Mutex final : public Mutex {
 public:
  explicit Win32Mutex(HANDLE handle) : handle_(handle) {}
  ~Win32Mutex() override { CloseHandle(handle_); }

  bool Lock() override {
    // An abandoned mutex is owned by the caller all the same.
    DWORD rc = WaitForSingleObject(handle_, INFINITE);
    return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
  }
  void Unlock() override { ReleaseMutex(handle_); }

  HANDLE handle_;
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
  HANDLE m = static_cast<Win32Mutex*>(mutex)->handle_;
  HANDLE e = static_cast<Win32Event*>(event)->handle_;
  switch (SignalObjectAndWait(m, e, timeoutMs, TRUE)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_IO_COMPLETION:
      return WaitResult::kAlerted;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

}  // namespace platform
