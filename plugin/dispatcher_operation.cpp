/*
 * Carries one queued function from pending through executing to completed, or to aborted, with
 * each status change made under status_lock_. Invoke runs the function on the calling thread,
 * while Abort and Wait may come from other threads. Whichever path ends the operation sets
 * finished_, which is what Wait blocks on.
 */
#include "plugin/dispatcher_operation.h"

#include <exception>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "plugin/afx_exception.h"
#include "plugin/dispatcher.h"
#include "plugin/exception.h"

namespace KDW {
namespace Threading {

DispatcherOperation::DispatcherOperation(boost::weak_ptr<Dispatcher> dispatcher,
                                         boost::function<void()> function, int32_t priority)
    : dispatcher_(std::move(dispatcher)), function_(std::move(function)), priority_(priority) {}

int32_t DispatcherOperation::Priority() const {
  CSingleLock lock(&priority_lock_);
  return priority_;
}

DispatcherOperationStatus DispatcherOperation::Status() const {
  CSingleLock lock(&status_lock_);
  return status_;
}

void DispatcherOperation::MarkAborted(bool executing_too) {
  CSingleLock status_lock(&status_lock_);
  // An operation that has already finished keeps its status and priority, so a repeated abort
  // changes nothing. An operation queued at priority 0 reads 10 once aborted.
  if (status_ == kOperationPending || (executing_too && status_ == kOperationExecuting)) {
    CSingleLock priority_lock(&priority_lock_);
    status_ = kOperationAborted;
    priority_ = kHighestPriority;
    finished_.SetEvent();
  }
}

bool DispatcherOperation::Abort() {
  MarkAborted(false);
  return Status() == kOperationAborted;
}

void DispatcherOperation::Invoke() {
  boost::shared_ptr<Dispatcher> dispatcher = dispatcher_.lock();
  {
    CSingleLock lock(&status_lock_);
    // An operation aborted while still queued is skipped here.
    if (status_ != kOperationPending) return;
    if (!dispatcher) {
      // MarkAborted takes status_lock_ itself.
      lock.Unlock();
      MarkAborted(false);
      return;
    }
    // From here Abort fails; the lock is released before the function runs, so Status() does not
    // block meanwhile.
    status_ = kOperationExecuting;
  }
  // Nothing the function throws may stop the operation from finishing: a
  // waiter would wait for ever.
  try {
    function_();
  } catch (const Varnock::Exception&) {
  } catch (CException* e) {
    // MFC exceptions are thrown by pointer, and the catcher must free them.
    e->Delete();
  } catch (const std::exception&) {
  } catch (...) {
  }
  {
    CSingleLock lock(&status_lock_);
    status_ = kOperationCompleted;
  }
  finished_.SetEvent();
}

DispatcherOperationStatus DispatcherOperation::Wait(uint32_t timeout_ms) {
  DispatcherOperationStatus status = Status();
  // Checked before the thread test, so finished work can be waited on even from the owner thread.
  if (status == kOperationCompleted || status == kOperationAborted) return status;
  boost::shared_ptr<Dispatcher> dispatcher = dispatcher_.lock();
  if (!dispatcher) return Status();
  if (WindowSystem::CurrentThreadId() == dispatcher->OwnerThreadId()) {
    throw Varnock::InvalidOperationException(
        "Cannot wait on an operation that is pending to execute on the current thread.");
  }
  WindowSystem::Handle handles[2] = {finished_.GetHandle(), dispatcher->ThreadHandle()};
  int which = WindowSystem::WaitAny(handles, 2, timeout_ms);
  // Index 1 means the owner thread ended, so even executing work can no longer complete; finished_
  // is rechecked because the work may have finished just before.
  if (which == 1 && !finished_.IsSet()) MarkAborted(true);
  return Status();
}

}  // namespace Threading
}  // namespace KDW
