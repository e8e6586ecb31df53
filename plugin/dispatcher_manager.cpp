#include "plugin/dispatcher_manager.h"

#include <algorithm>
#include <new>
#include <vector>

#include <boost/bind/bind.hpp>

#include "plugin/exception.h"

using namespace WindowSystem;

namespace KDW {
namespace Threading {
namespace {

class OutOfTlsIndexes : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "Out of TLS indexes"; }
};

struct ManagerHolder {
  CCriticalSection lock;
  boost::shared_ptr<DispatcherManager> manager;
  bool destroyed = false;
};

// Made as the file is loaded and destroyed as it is unloaded, after the
// unload step: nothing of it outlives the file.
ManagerHolder the_holder;

ManagerHolder& Holder() { return the_holder; }

}  // namespace

DispatcherManager::ThreadDispatcher::ThreadDispatcher(ThreadId thread)
    : thread_(thread), thread_handle_(OpenThreadForWait(thread)) {
  if (thread_handle_ == nullptr) throw Varnock::Win32::Win32Exception("Failed to open a thread.");
}

DispatcherManager::ThreadDispatcher::~ThreadDispatcher() {
  shutdown_connection_.disconnect();
  RemoveHook();
  CloseHandle(thread_handle_);
}

bool DispatcherManager::ThreadDispatcher::InstallHook(ModuleHandle module) {
  CSingleLock lock(&lock_);
  if (hook_ != nullptr) return false;
  hook_ = InstallMessageHook(&DispatcherHookProc, module, thread_);
  if (hook_ == nullptr) {
    throw Varnock::Win32::UI::WinUIException("Failed to register windows hook.");
  }
  return true;
}

void DispatcherManager::ThreadDispatcher::RemoveHook() {
  CSingleLock lock(&lock_);
  if (hook_ != nullptr) {
    WindowSystem::RemoveHook(hook_);
    hook_ = nullptr;
  }
}

boost::shared_ptr<Dispatcher> DispatcherManager::ThreadDispatcher::PeekDispatcher() {
  CSingleLock lock(&lock_);
  return dispatcher_;
}

boost::shared_ptr<Dispatcher> DispatcherManager::ThreadDispatcher::GetDispatcher() {
  CSingleLock lock(&lock_);
  if (!dispatcher_ && !shut_down_.IsSet()) {
    if (CurrentThreadId() == thread_) {
      dispatcher_ = Dispatcher::Create();
      shutdown_connection_ =
          dispatcher_->ShutdownFinished.connect(boost::bind(&CEvent::SetEvent, &shut_down_));
      shut_down_.ResetEvent();
      created_.SetEvent();
    } else {
      lock.Unlock();
      Handle handles[2] = {created_.GetHandle(), thread_handle_};
      WaitAny(handles, 2, kInfinite);
      lock.Lock();
      if (!created_.IsSet()) ShutdownLocked();
    }
  }
  return dispatcher_;
}

void DispatcherManager::ThreadDispatcher::Shutdown() {
  CSingleLock lock(&lock_);
  ShutdownLocked();
}

void DispatcherManager::ThreadDispatcher::ShutdownLocked() {
  if (dispatcher_) {
    dispatcher_->InvokeShutdown();
  } else {
    shut_down_.SetEvent();
    created_.SetEvent();
  }
}

DispatcherManager::DispatcherManager() {
  if (!TlsAllocate(&tls_slot_)) throw OutOfTlsIndexes();
}

DispatcherManager::~DispatcherManager() { TlsRelease(tls_slot_); }

boost::shared_ptr<DispatcherManager> DispatcherManager::Instance() {
  ManagerHolder& holder = Holder();
  CSingleLock lock(&holder.lock);
  if (holder.destroyed) return boost::shared_ptr<DispatcherManager>();
  if (!holder.manager) {
    DispatcherManager* manager = new DispatcherManager;
    // The last reference only signals; Release destroys the object.
    holder.manager.reset(manager, boost::bind(&DispatcherManager::ReleaseLast, manager));
  }
  return holder.manager;
}

boost::shared_ptr<DispatcherManager> DispatcherManager::Existing() {
  ManagerHolder& holder = Holder();
  CSingleLock lock(&holder.lock);
  return holder.manager;
}

void DispatcherManager::RegisterThread(ThreadId thread, ModuleHandle module) {
  boost::shared_ptr<ThreadDispatcher> known;
  {
    CSingleLock lock(&lock_);
    if (shutting_down_) return;
    auto it = threads_.find(thread);
    if (it != threads_.end()) known = it->second;
  }
  if (known) {
    if (known->InstallHook(module)) PostNullMessage(thread);
    return;
  }
  boost::shared_ptr<ThreadDispatcher> record(new ThreadDispatcher(thread));
  {
    CSingleLock lock(&lock_);
    if (shutting_down_ || !threads_.emplace(thread, record).second) return;
  }
  try {
    record->InstallHook(module);
  } catch (...) {
    // A record without its hook would never get a dispatcher, and callers
    // would wait for it; leave the thread unregistered instead.
    CSingleLock lock(&lock_);
    auto it = threads_.find(thread);
    if (it != threads_.end() && it->second == record) threads_.erase(it);
    throw;
  }
  PostNullMessage(thread);
}

boost::shared_ptr<Dispatcher> DispatcherManager::CurrentDispatcher() {
  if (void* value = TlsGet(tls_slot_)) {
    return static_cast<ThreadDispatcher*>(value)->PeekDispatcher();
  }
  boost::shared_ptr<ThreadDispatcher> record;
  {
    CSingleLock lock(&lock_);
    if (shutting_down_) return boost::shared_ptr<Dispatcher>();
    ThreadId self = CurrentThreadId();
    auto it = threads_.find(self);
    if (it == threads_.end()) {
      it = threads_.emplace(self, boost::shared_ptr<ThreadDispatcher>(new ThreadDispatcher(self)))
               .first;
    }
    record = it->second;
    TlsSet(tls_slot_, record.get());
  }
  return record->GetDispatcher();
}

boost::shared_ptr<Dispatcher> DispatcherManager::DispatcherForThread(ThreadId thread) {
  boost::shared_ptr<ThreadDispatcher> record;
  {
    CSingleLock lock(&lock_);
    auto it = threads_.find(thread);
    if (it == threads_.end()) return boost::shared_ptr<Dispatcher>();
    record = it->second;
  }
  boost::shared_ptr<Dispatcher> dispatcher = record->GetDispatcher();
  if (!dispatcher) record->Shutdown();
  return dispatcher;
}

void DispatcherManager::ProcessCurrentThread() {
  boost::shared_ptr<DispatcherManager> manager = Existing();
  if (!manager) return;
  void* value = TlsGet(manager->tls_slot_);
  if (value == nullptr) return;
  boost::shared_ptr<Dispatcher> dispatcher =
      static_cast<ThreadDispatcher*>(value)->PeekDispatcher();
  if (dispatcher) dispatcher->ProcessQueue();
}

void DispatcherManager::Release() {
  ManagerHolder& holder = Holder();
  boost::shared_ptr<DispatcherManager> manager = Existing();
  if (!manager) return;
  std::vector<boost::shared_ptr<ThreadDispatcher>> records;
  {
    CSingleLock lock(&manager->lock_);
    manager->shutting_down_ = true;
    for (const auto& entry : manager->threads_) records.push_back(entry.second);
  }

  const uint64_t deadline = MonotonicMs() + kUnloadWaitMs;
  auto remaining = [deadline]() -> uint32_t {
    uint64_t now = MonotonicMs();
    return now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
  };

  std::vector<boost::shared_ptr<ThreadDispatcher>> pairs;
  for (const auto& record : records) {
    record->Shutdown();
    pairs.push_back(record);
  }
  // One wait takes at most 64 handles, two per record: wait on the first
  // 32 records; those finishing make room for the next.
  constexpr size_t kRecordsPerWait = 32;
  while (!pairs.empty()) {
    size_t count = std::min(pairs.size(), kRecordsPerWait);
    std::vector<Handle> handles;
    for (size_t i = 0; i < count; ++i) {
      handles.push_back(pairs[i]->ShutDownEvent());
      handles.push_back(pairs[i]->ThreadHandle());
    }
    int which = WaitAny(handles.data(), handles.size(), remaining());
    if (which < 0) break;
    boost::shared_ptr<ThreadDispatcher> record = pairs[which / 2];
    // A thread that ended can no longer drain its queue: do it from here.
    if (which % 2 == 1) record->Shutdown();
    pairs.erase(pairs.begin() + which / 2);
    CSingleLock lock(&manager->lock_);
    manager->threads_.erase(record->Thread());
  }
  pairs.clear();
  // No hook may call into a manager that is going away; the hooks left
  // until here found it shutting down and did nothing.
  for (const auto& record : records) record->RemoveHook();

  DispatcherManager* raw = manager.get();
  manager.reset();
  {
    CSingleLock lock(&holder.lock);
    if (holder.manager.get() == raw) holder.manager.reset();
  }
  Handle released_event = raw->released_.GetHandle();
  if (WaitAny(&released_event, 1, remaining()) != 0) {
    // Someone still holds the manager: it stays allocated, without hooks.
    return;
  }
  {
    CSingleLock lock(&raw->lock_);
    raw->threads_.clear();
  }
  records.clear();
  delete raw;
}

void DispatcherManager::Unload(bool process_exiting) {
  ManagerHolder& holder = Holder();
  boost::shared_ptr<DispatcherManager> manager;
  {
    CSingleLock lock(&holder.lock);
    holder.destroyed = true;
    manager = holder.manager;
  }
  // At the process's exit the system has ended every other thread already,
  // possibly inside one of our locks.
  if (!manager || process_exiting) return;
  std::vector<boost::shared_ptr<ThreadDispatcher>> records;
  {
    CSingleLock lock(&manager->lock_);
    manager->shutting_down_ = true;
    for (const auto& entry : manager->threads_) records.push_back(entry.second);
  }
  // The system's loader lock is held here: a thread that would have to
  // answer may itself be waiting for that lock. Shut down without waiting
  // and leave every object allocated, since another thread may still be
  // inside one; only the hooks must go before the code does.
  for (const auto& record : records) {
    record->Shutdown();
    record->RemoveHook();
  }
  CSingleLock lock(&holder.lock);
  holder.manager.reset();
}

LResult SARNIC_CALLBACK DispatcherHookProc(int code, WParam wparam, LParam lparam) {
  // Nothing may unwind into the system's frames.
  try {
    // A hook call that comes late, after the manager was let go of, must not
    // make a new one: that manager would know this thread without its hook.
    boost::shared_ptr<DispatcherManager> manager;
    if (code >= 0) manager = DispatcherManager::Existing();
    if (manager) {
      boost::shared_ptr<Dispatcher> dispatcher = manager->CurrentDispatcher();
      if (dispatcher) {
        if (HookMessageIsQuit(lparam)) dispatcher->InvokeShutdown();
        dispatcher->ProcessQueue();
      }
    }
  } catch (...) {
  }
  return CallNextHook(code, wparam, lparam);
}

}  // namespace Threading
}  // namespace KDW
