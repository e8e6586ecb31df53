// Every thread of the program runs an iRunnable on a Win32Thread started by
// CreateWin32Thread. Owners stop their threads cooperatively (a flag, a closed
// queue, a shut-down condition), poll IsRunning with SleepMs, and Join before
// they destroy the thread object or the runnable. IsRunning, GetRunnable and
// GetThreadId may be called from any thread; Join and the destructor only by
// the owner.
#ifndef TRELVAN_FOUNDATION_THREAD_H_
#define TRELVAN_FOUNDATION_THREAD_H_

#include <atomic>
#include <cstdint>

namespace platform {
class Thread;
}

namespace GenThread {

class iThread;

// The body of a thread.
class iRunnable {
 public:
  virtual ~iRunnable();

  // The thread's work; the thread ends when it returns.
  virtual void Run() = 0;

  // Stores the thread that runs this runnable (null: none).
  virtual void SetThread(iThread* thread);

  // The stored thread, null until started and after a failed start.
  virtual iThread* GetThread();

 private:
  iThread* thread_ = nullptr;
};

class iThread {
 public:
  // Closes the thread handle; neither stops nor waits for the thread.
  // Requires that the thread no longer runs the runnable.
  virtual ~iThread();

  // True from the moment the thread was started until its runnable's Run
  // has returned.
  virtual bool IsRunning() = 0;

  virtual iRunnable* GetRunnable() = 0;

  // The system's id of the thread; 0 when there is none.
  virtual uint32_t GetThreadId() = 0;

  // Waits without time-out until the thread has ended. Returns true once it
  // has (also on later calls); false when there is no thread or when called
  // from the thread itself.
  virtual bool Join() = 0;
};

class Win32Thread final : public iThread {
 public:
  // A thread object for `runnable` (not owned) that runs nothing yet.
  explicit Win32Thread(iRunnable* runnable);
  ~Win32Thread() override;

  Win32Thread(const Win32Thread&) = delete;
  Win32Thread& operator=(const Win32Thread&) = delete;

  bool IsRunning() override;
  iRunnable* GetRunnable() override;
  uint32_t GetThreadId() override;
  bool Join() override;

 private:
  friend iThread* CreateWin32Thread(iRunnable* runnable);
  static void StartRoutine(void* self);

  iRunnable* runnable_;
  platform::Thread* handle_ = nullptr;
  // Written by the new thread too, so that Run sees its own id at once.
  std::atomic<uint32_t> id_{0};
  std::atomic<bool> running_{false};
};

// Starts a thread that calls runnable->Run(), after runnable->SetThread with
// the new thread object. The result counts as running from now on (so an
// owner polling IsRunning never sees a thread that has not begun as ended).
// Returns the thread, owned by the caller and deleted only after the thread
// has ended; or null when no thread could be started, with the runnable's
// thread set back to null.
iThread* CreateWin32Thread(iRunnable* runnable);

// Suspends the calling thread for `milliseconds`, through the installed time
// source (foundation/time_source.h); the one sleep of the program.
void SleepMs(uint32_t milliseconds);

}  // namespace GenThread

#endif  // TRELVAN_FOUNDATION_THREAD_H_
