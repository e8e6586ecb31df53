// Operating-system threads: start, join, identity, processors and sleep,
// shaped like Win32's CreateThread, WaitForSingleObject, GetCurrentThreadId,
// GetSystemInfo and Sleep.
// Thread starts go through a replaceable ThreadStarter so that tests can make
// a start fail or hold a new thread back. All functions are thread-safe.
#ifndef TRELVAN_PLATFORM_THREAD_H_
#define TRELVAN_PLATFORM_THREAD_H_

#include <cstdint>

namespace platform {

using ThreadRoutine = void (*)(void* arg);

// The handle of a started thread.
class Thread {
 public:
  // Closes the handle. Neither stops nor waits for the thread, which runs on
  // (detached) when it was not joined.
  virtual ~Thread();

  // The system's id of the thread, never 0.
  virtual uint32_t Id() const = 0;

  // Waits without time-out until the thread has ended. Returns true once it
  // has (also on later calls); false when called from the thread itself or
  // when the wait fails.
  virtual bool Join() = 0;

 protected:
  Thread() = default;

 private:
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
};

class ThreadStarter {
 public:
  virtual ~ThreadStarter();

  // Starts a thread with the default stack size that calls routine(arg) and
  // then ends. Returns its handle, owned by the caller, or null when no thread
  // could be started (routine is then never called).
  virtual Thread* Start(ThreadRoutine routine, void* arg) = 0;
};

// The system's starter; it lives as long as the process.
ThreadStarter* SystemThreadStarter();

// Installs the starter that StartThread uses (null: the system's) and returns
// the previous one. The caller keeps ownership; the starter must stay alive
// while installed.
ThreadStarter* SetThreadStarter(ThreadStarter* starter);

// Starts a thread through the installed starter; see ThreadStarter::Start.
Thread* StartThread(ThreadRoutine routine, void* arg);

// The system's id of the calling thread, never 0.
uint32_t CurrentThreadId();

// How many processors this process may run threads on (those of its
// affinity mask, as a process started with a narrowed mask sees), at least 1.
uint32_t ProcessorCount();

// Suspends the calling thread for at least `milliseconds`; 0 yields the
// processor. Production code sleeps through the time source instead.
void Sleep(uint32_t milliseconds);

// Sets the process's allocator up for threads that build big documents at
// once (a process-wide setting, so made by the program's main before any
// thread starts, never by a library). Does nothing where the system's
// allocator needs nothing.
void PrepareAllocatorForThreads();

}  // namespace platform

#endif  // TRELVAN_PLATFORM_THREAD_H_
