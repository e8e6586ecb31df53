#include "platform/win32/http_watch.h"

#include <process.h>

#include <algorithm>
#include <vector>

namespace platform {

namespace {
constexpr DWORD kSliceMs = 50;
}  // namespace

// The process-wide watching thread. It is made on first need and lives until
// the process ends, so nothing ever waits for it to stop.
class HttpWatcher {
 public:
  static HttpWatcher* Get() {
    static HttpWatcher* const watcher = new HttpWatcher();
    return watcher;
  }

  CRITICAL_SECTION lock;

  // Called under the lock. Only a watcher parked without a time-out needs
  // waking: one that is polling finds the call at its next slice. A read
  // path that woke it for every call paid a kernel call (and a wake of this
  // thread) twice per read.
  void Add(HttpWatch* w) {
    blocked_.push_back(w);
    if (thread_ == nullptr) {
      thread_ = reinterpret_cast<HANDLE>(
          _beginthreadex(nullptr, 0, &HttpWatcher::Main, this, 0, nullptr));
    }
    if (parked_) {
      parked_ = false;
      SetEvent(wake_);
    }
  }
  void Remove(HttpWatch* w) {
    blocked_.erase(std::remove(blocked_.begin(), blocked_.end(), w), blocked_.end());
    recent_ = true;
  }

 private:
  HttpWatcher() {
    InitializeCriticalSection(&lock);
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }

  static unsigned __stdcall Main(void* self) {
    static_cast<HttpWatcher*>(self)->Run();
    return 0;
  }

  void Run() {
    for (;;) {
      EnterCriticalSection(&lock);
      // Parked only after a slice with nothing to watch, so that a download
      // whose calls come and go keeps the watcher polling, not parking.
      const bool idle = blocked_.empty() && !recent_;
      recent_ = false;
      parked_ = idle;
      LeaveCriticalSection(&lock);
      // Only Add ends a wait without a time-out, and it clears parked_.
      WaitForSingleObject(wake_, idle ? INFINITE : kSliceMs);
      EnterCriticalSection(&lock);
      for (HttpWatch* w : blocked_) {
        if (w->handle_ == nullptr || w->check_ == nullptr) continue;
        if (!w->check_->IsAborted()) continue;
        // Windows ends the blocked call with ERROR_WINHTTP_OPERATION_CANCELLED.
        WinHttpCloseHandle(w->handle_);
        w->handle_ = nullptr;
        w->cancelled_ = true;
      }
      LeaveCriticalSection(&lock);
    }
  }

  std::vector<HttpWatch*> blocked_;
  // Under the lock: the thread waits without a time-out; a call ended
  // during the last slice.
  bool parked_ = false;
  bool recent_ = false;
  HANDLE wake_;
  HANDLE thread_ = nullptr;
};

HttpWatch::HttpWatch(HINTERNET handle) : handle_(handle) {}

HttpWatch::~HttpWatch() {
  HttpWatcher* watcher = HttpWatcher::Get();
  EnterCriticalSection(&watcher->lock);
  watcher->Remove(this);
  HINTERNET h = handle_;
  handle_ = nullptr;
  LeaveCriticalSection(&watcher->lock);
  if (h != nullptr) {
    WinHttpSetStatusCallback(h, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    WinHttpCloseHandle(h);
  }
}

void HttpWatch::SetCheck(HttpAbortCheck* check) {
  HttpWatcher* watcher = HttpWatcher::Get();
  EnterCriticalSection(&watcher->lock);
  check_ = check;
  LeaveCriticalSection(&watcher->lock);
}

void HttpWatch::Begin() {
  HttpWatcher* watcher = HttpWatcher::Get();
  EnterCriticalSection(&watcher->lock);
  blocking_ = check_ != nullptr;
  if (blocking_) watcher->Add(this);
  LeaveCriticalSection(&watcher->lock);
}

bool HttpWatch::End() {
  HttpWatcher* watcher = HttpWatcher::Get();
  EnterCriticalSection(&watcher->lock);
  if (blocking_) watcher->Remove(this);
  blocking_ = false;
  bool cancelled = cancelled_;
  LeaveCriticalSection(&watcher->lock);
  return cancelled;
}

bool HttpWatch::Cancelled() const {
  HttpWatcher* watcher = HttpWatcher::Get();
  EnterCriticalSection(&watcher->lock);
  bool cancelled = cancelled_;
  LeaveCriticalSection(&watcher->lock);
  return cancelled;
}

HINTERNET HttpWatch::Handle() const {
  HttpWatcher* watcher = HttpWatcher::Get();
  EnterCriticalSection(&watcher->lock);
  HINTERNET h = handle_;
  LeaveCriticalSection(&watcher->lock);
  return h;
}

}  // namespace platform
