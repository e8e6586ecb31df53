// A queue of prioritised operations that one thread drains from its message
// hook, so that work from other threads runs on that thread. BeginInvoke,
// Invoke and InvokeShutdown may be called from any thread; ProcessQueue
// runs on the owner thread (or anywhere once the owner thread has ended).
#ifndef SARNIC_DISPATCHER_H_
#define SARNIC_DISPATCHER_H_

#include <cstdint>
#include <list>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/weak_ptr.hpp>

#include "plugin/afx_sync.h"
#include "plugin/dispatcher_operation.h"
#include "plugin/window_system.h"

namespace KDW {
namespace Threading {

enum DispatcherState : int32_t {
  kDispatcherRunning = 0,
  kDispatcherShutdownRequested = 1,
  kDispatcherShutDown = 2,
};

class Dispatcher {
 public:
  using OperationPtr = boost::shared_ptr<DispatcherOperation>;

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // A dispatcher owned by the calling thread. Throws Win32Exception when
  // the thread's handle cannot be duplicated.
  static boost::shared_ptr<Dispatcher> Create();
  // The calling thread's dispatcher through the manager; null when there
  // is no manager.
  static boost::shared_ptr<Dispatcher> Current();

  // Queues `function`; the operation comes back already aborted once a
  // shutdown was asked for.
  OperationPtr BeginInvoke(int32_t priority, boost::function<void()> function);
  // Runs `function` at once on the owner thread, else queues it and waits
  // for it without time-out.
  OperationPtr Invoke(int32_t priority, boost::function<void()> function);
  // Asks for a shutdown; drains at once on the owner thread or when the
  // owner thread has ended.
  void InvokeShutdown();
  // Runs what the queue holds from the highest priority down to the band
  // that the thread's waiting messages allow.
  void ProcessQueue();

  WindowSystem::ThreadId OwnerThreadId() const { return owner_; }
  WindowSystem::Handle ThreadHandle() const { return thread_handle_; }
  DispatcherState State() const;

  boost::signals2::signal<void(const OperationPtr&)> OperationQueued;
  boost::signals2::signal<void()> ShutdownFinished;

 private:
  Dispatcher(WindowSystem::ThreadId owner, WindowSystem::Handle thread_handle);

  boost::weak_ptr<Dispatcher> self_;
  WindowSystem::ThreadId owner_;
  std::list<OperationPtr> queue_;
  CMutex processing_lock_;
  DispatcherState state_ = kDispatcherRunning;
  mutable CCriticalSection queue_lock_;
  WindowSystem::Handle thread_handle_;
};

}  // namespace Threading
}  // namespace KDW

#endif  // SARNIC_DISPATCHER_H_
