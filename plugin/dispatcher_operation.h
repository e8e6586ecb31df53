// One piece of work queued on a dispatcher: its function, priority and
// status, and an event set when it is finished. Safe to use from any
// thread; the function runs on the dispatcher's own thread.
#ifndef SARNIC_DISPATCHER_OPERATION_H_
#define SARNIC_DISPATCHER_OPERATION_H_

#include <cstdint>

#include <boost/function.hpp>
#include <boost/weak_ptr.hpp>

#include "plugin/afx_sync.h"
#include "plugin/window_system.h"

namespace KDW {
namespace Threading {

class Dispatcher;

enum DispatcherOperationStatus : int32_t {
  kOperationPending = 0,
  kOperationExecuting = 1,
  kOperationCompleted = 2,
  kOperationAborted = 3,
};

// Priorities run from 1 (lowest) to 10 (highest); above 10 runs with the
// 10s, below 1 never runs until a shutdown aborts it.
constexpr int32_t kHighestPriority = 10;

class DispatcherOperation {
 public:
  DispatcherOperation(boost::weak_ptr<Dispatcher> dispatcher, boost::function<void()> function,
                      int32_t priority);
  DispatcherOperation(const DispatcherOperation&) = delete;
  DispatcherOperation& operator=(const DispatcherOperation&) = delete;

  // A pending operation becomes aborted; true when it is aborted now.
  bool Abort();
  // Waits at most `timeout_ms` for the operation to finish and returns its
  // status. Throws InvalidOperationException on the dispatcher's own
  // thread, where the operation could never run while we wait.
  DispatcherOperationStatus Wait(uint32_t timeout_ms = WindowSystem::kInfinite);
  // Runs the function when pending; whatever it throws is swallowed.
  void Invoke();
  int32_t Priority() const;
  DispatcherOperationStatus Status() const;

 private:
  friend class Dispatcher;
  // Aborts a pending or executing operation (its thread is gone or its
  // dispatcher shut down).
  void MarkAborted(bool executing_too);

  boost::weak_ptr<Dispatcher> dispatcher_;
  boost::function<void()> function_;
  int32_t priority_;
  DispatcherOperationStatus status_ = kOperationPending;
  mutable CCriticalSection priority_lock_;
  mutable CCriticalSection status_lock_;
  CEvent finished_;
};

}  // namespace Threading
}  // namespace KDW

#endif  // SARNIC_DISPATCHER_OPERATION_H_
