#include "foundation/thread.h"

#include "foundation/time_source.h"
#include "platform/thread.h"

namespace GenThread {

iRunnable::~iRunnable() = default;

void iRunnable::SetThread(iThread* thread) { thread_ = thread; }

iThread* iRunnable::GetThread() { return thread_; }

iThread::~iThread() = default;

Win32Thread::Win32Thread(iRunnable* runnable) : runnable_(runnable) {}

Win32Thread::~Win32Thread() {
  runnable_ = nullptr;
  delete handle_;
  handle_ = nullptr;
  id_.store(0);
}

bool Win32Thread::IsRunning() { return running_.load(std::memory_order_acquire); }

iRunnable* Win32Thread::GetRunnable() { return runnable_; }

uint32_t Win32Thread::GetThreadId() { return id_.load(); }

bool Win32Thread::Join() {
  // Checked before the handle is read: the handle belongs to the owner.
  if (id_.load() == platform::CurrentThreadId()) return false;
  return handle_ != nullptr && handle_->Join();
}

void Win32Thread::StartRoutine(void* self) {
  auto* thread = static_cast<Win32Thread*>(self);
  thread->id_.store(platform::CurrentThreadId());
  thread->runnable_->Run();
  // The owner may delete the thread object once this is seen; touch nothing
  // of it afterwards.
  thread->running_.store(false, std::memory_order_release);
}

iThread* CreateWin32Thread(iRunnable* runnable) {
  auto* thread = new Win32Thread(runnable);
  runnable->SetThread(thread);
  // Running before the new thread exists: an owner polling IsRunning right
  // after the start must not take a thread that has not begun for one that
  // has ended.
  thread->running_.store(true, std::memory_order_release);
  platform::Thread* handle = platform::StartThread(&Win32Thread::StartRoutine, thread);
  if (handle == nullptr) {
    thread->running_.store(false);
    runnable->SetThread(nullptr);
    delete thread;
    return nullptr;
  }
  thread->handle_ = handle;
  thread->id_.store(handle->Id());
  return thread;
}

void SleepMs(uint32_t milliseconds) { Clock::CurrentTimeSource()->Sleep(milliseconds); }

}  // namespace GenThread
