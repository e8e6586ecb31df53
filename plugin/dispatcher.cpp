#include "plugin/dispatcher.h"

#include <utility>

#include "plugin/dispatcher_manager.h"
#include "plugin/exception.h"

using namespace WindowSystem;

namespace KDW {
namespace Threading {
namespace {

// The lowest priority that may run while the thread has these messages
// waiting: sent messages must not wait behind queued work.
int32_t Band(unsigned queue) {
  if (queue & kQueueSent) return 10;
  if (queue & (kQueuePosted | kQueueHotKey | kQueueTimer)) return 9;
  if (queue & kQueuePaint) return 7;
  if (queue != 0) return 5;
  return 1;
}

}  // namespace

Dispatcher::Dispatcher(ThreadId owner, Handle thread_handle)
    : owner_(owner), thread_handle_(thread_handle) {}

Dispatcher::~Dispatcher() { CloseHandle(thread_handle_); }

boost::shared_ptr<Dispatcher> Dispatcher::Create() {
  Handle thread = DuplicateCurrentThread(HandleAccess::kSame);
  if (thread == nullptr) {
    throw Varnock::Win32::Win32Exception(
        "Failed to create a Dispatcher because a thread handle could not be duplicated.");
  }
  boost::shared_ptr<Dispatcher> dispatcher(new Dispatcher(CurrentThreadId(), thread));
  dispatcher->self_ = dispatcher;
  return dispatcher;
}

boost::shared_ptr<Dispatcher> Dispatcher::Current() {
  boost::shared_ptr<DispatcherManager> manager = DispatcherManager::Instance();
  if (!manager) return boost::shared_ptr<Dispatcher>();
  return manager->CurrentDispatcher();
}

DispatcherState Dispatcher::State() const {
  CSingleLock lock(&queue_lock_);
  return state_;
}

Dispatcher::OperationPtr Dispatcher::BeginInvoke(int32_t priority,
                                                 boost::function<void()> function) {
  OperationPtr operation(new DispatcherOperation(self_, std::move(function), priority));
  CSingleLock lock(&queue_lock_);
  if (state_ == kDispatcherRunning) {
    queue_.push_back(operation);
    OperationQueued(operation);
    PostNullMessage(owner_);
  } else {
    operation->MarkAborted(false);
  }
  return operation;
}

Dispatcher::OperationPtr Dispatcher::Invoke(int32_t priority, boost::function<void()> function) {
  if (CurrentThreadId() == owner_) {
    OperationPtr operation(new DispatcherOperation(self_, std::move(function), priority));
    operation->Invoke();
    return operation;
  }
  OperationPtr operation = BeginInvoke(priority, std::move(function));
  operation->Wait(kInfinite);
  return operation;
}

void Dispatcher::InvokeShutdown() {
  {
    CSingleLock lock(&queue_lock_);
    if (state_ == kDispatcherRunning) {
      state_ = kDispatcherShutdownRequested;
      PostNullMessage(owner_);
    }
  }
  if (CurrentThreadId() == owner_ || WaitAny(&thread_handle_, 1, 0) == 0) ProcessQueue();
}

void Dispatcher::ProcessQueue() {
  CSingleLock processing(&processing_lock_, false);
  if (!processing.Lock(0)) return;

  std::list<OperationPtr> local;
  {
    CSingleLock lock(&queue_lock_);
    if (state_ == kDispatcherShutdownRequested) {
      std::list<OperationPtr> aborted;
      aborted.swap(queue_);
      state_ = kDispatcherShutDown;
      lock.Unlock();
      for (const OperationPtr& operation : aborted) operation->MarkAborted(false);
      ShutdownFinished();
      return;
    }
    if (state_ == kDispatcherShutDown || queue_.empty()) return;
    local.swap(queue_);
  }

  // What waits now: this pass usually runs inside the hook, within the
  // retrieval that has just looked at the queue, so what arrived since
  // that look says nothing about what waits.
  const int32_t band = Band(QueueStatus().waiting);
  for (int32_t level = kHighestPriority; level >= band; --level) {
    for (;;) {
      auto it = local.begin();
      while (it != local.end() && (*it)->Priority() < level) ++it;
      if (it == local.end()) break;
      OperationPtr operation = *it;
      local.erase(it);
      operation->Invoke();
    }
  }

  if (local.empty()) return;
  // Held back only by sent messages, which the thread answers without
  // retrieving anything: no message may follow them to call the hook
  // again, and a waiter would wait for ever. Posting one brings the next
  // pass right after them. (Other waiting messages call the hook as they
  // are retrieved.)
  bool wake = false;
  if (band == kHighestPriority) {
    for (const OperationPtr& operation : local) wake = wake || operation->Priority() >= 1;
  }
  CSingleLock lock(&queue_lock_);
  if (state_ == kDispatcherRunning) {
    queue_.splice(queue_.begin(), local);
    if (wake) PostNullMessage(owner_);
    return;
  }
  // A nested pass shut the dispatcher down while these were out of the
  // queue: nobody would ever run or abort them.
  lock.Unlock();
  for (const OperationPtr& operation : local) operation->MarkAborted(false);
}

}  // namespace Threading
}  // namespace KDW
