// The process-wide registry of dispatcher threads: it hooks registered
// threads so that they drain their dispatcher whenever they retrieve a
// message. Once no call is in flight it is let go of (every dispatcher shut
// down, every hook removed), so that the plug-in's file can be unloaded
// without waiting for any thread. Safe to call from any thread.
#ifndef SARNIC_DISPATCHER_MANAGER_H_
#define SARNIC_DISPATCHER_MANAGER_H_

#include <cstdint>
#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "plugin/afx_sync.h"
#include "plugin/dispatcher.h"
#include "plugin/window_system.h"

namespace KDW {
namespace Threading {

// How long letting go of the manager waits, at most, for the registered
// threads to shut their dispatchers down.
constexpr uint32_t kUnloadWaitMs = 5000;

class DispatcherManager {
 public:
  // One registered (or self-asking) thread.
  class ThreadDispatcher {
   public:
    // Throws Win32Exception "Failed to open a thread." when the thread
    // cannot be opened for waiting.
    explicit ThreadDispatcher(WindowSystem::ThreadId thread);
    ThreadDispatcher(const ThreadDispatcher&) = delete;
    ThreadDispatcher& operator=(const ThreadDispatcher&) = delete;
    // Removes the hook and closes the thread handle.
    ~ThreadDispatcher();

    // Hooks the thread's message retrieval, once; true when it was hooked
    // now. WinUIException on failure.
    bool InstallHook(WindowSystem::ModuleHandle module);
    void RemoveHook();
    // The thread's dispatcher, made here on the thread itself; from another
    // thread waits until it exists or the thread ends (then none).
    boost::shared_ptr<Dispatcher> GetDispatcher();
    // The dispatcher as it stands, without making or waiting for one.
    boost::shared_ptr<Dispatcher> PeekDispatcher();
    // Asks the dispatcher to shut down, or marks that there will be none.
    void Shutdown();

    WindowSystem::ThreadId Thread() const { return thread_; }
    WindowSystem::Handle ShutDownEvent() const { return shut_down_.GetHandle(); }
    WindowSystem::Handle ThreadHandle() const { return thread_handle_; }

   private:
    void ShutdownLocked();

    WindowSystem::ThreadId thread_;
    WindowSystem::HookHandle hook_ = nullptr;
    CEvent shut_down_;
    CEvent created_;
    CCriticalSection lock_;
    WindowSystem::Handle thread_handle_;
    boost::shared_ptr<Dispatcher> dispatcher_;
    boost::signals2::scoped_connection shutdown_connection_;
  };

  DispatcherManager(const DispatcherManager&) = delete;
  DispatcherManager& operator=(const DispatcherManager&) = delete;
  ~DispatcherManager();

  // The manager, made on first use (again after a Release); null once the
  // plug-in was unloaded. Throws a std::bad_alloc ("Out of TLS indexes")
  // when no thread slot is left.
  static boost::shared_ptr<DispatcherManager> Instance();
  // The manager when one exists; never makes one.
  static boost::shared_ptr<DispatcherManager> Existing();

  // Registers and hooks `thread` (once), then wakes it with a null message.
  // A thread that only asked for its own dispatcher gets its hook here too:
  // without it, work queued for it from other threads would never run.
  void RegisterThread(WindowSystem::ThreadId thread, WindowSystem::ModuleHandle module);
  // The calling thread's dispatcher (made on first use); null while the
  // manager shuts down.
  boost::shared_ptr<Dispatcher> CurrentDispatcher();
  // The dispatcher of a registered thread; null when it is not registered
  // or will never have one.
  boost::shared_ptr<Dispatcher> DispatcherForThread(WindowSystem::ThreadId thread);

  // Runs what the calling thread's dispatcher holds, as its hook would;
  // for a thread that waits for a Release which may be waiting for it.
  static void ProcessCurrentThread();

  // Shuts every dispatcher down, removes every hook and destroys the
  // manager, waiting at most kUnloadWaitMs in total for the registered
  // threads; the next Instance() makes a new manager. What is still in use
  // after the wait is left allocated, without its hooks. It waits for other
  // threads, so it must never run under the system's loader lock.
  static void Release();

  // For the unload of the plug-in's file: never waits for another thread.
  // A manager still left (a Release that could not finish) loses its hooks
  // and is left allocated; when the process is exiting nothing is touched.
  // Instance() gives none from then on.
  static void Unload(bool process_exiting);

 private:
  DispatcherManager();
  void ReleaseLast() { released_.SetEvent(); }

  bool shutting_down_ = false;
  CEvent released_;
  CCriticalSection lock_;
  std::map<WindowSystem::ThreadId, boost::shared_ptr<ThreadDispatcher>> threads_;
  uint32_t tls_slot_ = 0;
};

// The hook installed on registered threads.
WindowSystem::LResult SARNIC_CALLBACK DispatcherHookProc(int code, WindowSystem::WParam wparam,
                                                         WindowSystem::LParam lparam);

}  // namespace Threading
}  // namespace KDW

#endif  // SARNIC_DISPATCHER_MANAGER_H_
