// Threads through the C runtime's _beginthreadex, so that the runtime's
// per-thread data is set up and freed with the thread.
#include "platform/thread.h"

#include <process.h>
#include <windows.h>

namespace platform {

namespace {

// Carries the routine and its argument to the new thread on the heap, since Start may return
// before the thread reads them. ThreadMain frees it once the thread exists.
struct StartBlock {
  ThreadRoutine routine;
  void* arg;
};

unsigned __stdcall ThreadMain(void* p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  // Freed before the routine runs, so the block is not lost if the routine ends the thread itself.
  delete static_cast<StartBlock*>(p);
  block.routine(block.arg);
  return 0;
}

class Win32Thread final : public Thread {
 public:
  Win32Thread(HANDLE handle, uint32_t id) : handle_(handle), id_(id) {}
  ~Win32Thread() override { CloseHandle(handle_); }

  uint32_t Id() const override { return id_; }

  bool Join() override {
    if (joined_) return true;
    // A thread waiting for its own end would wait for ever.
    if (GetCurrentThreadId() == id_) return false;
    if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) return false;
    joined_ = true;
    return true;
  }

 private:
  HANDLE handle_;
  uint32_t id_;
  bool joined_ = false;
};

class Win32ThreadStarter final : public ThreadStarter {
 public:
  Thread* Start(ThreadRoutine routine, void* arg) override {
    auto* block = new StartBlock{routine, arg};
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, ThreadMain, block, 0, &id);
    if (handle == 0) {
      // No thread was made, so ThreadMain will not free the block.
      delete block;
      return nullptr;
    }
    return new Win32Thread(reinterpret_cast<HANDLE>(handle), id);
  }
};

}  // namespace

ThreadStarter* SystemThreadStarter() {
  static Win32ThreadStarter starter;
  return &starter;
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

uint32_t ProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    uint32_t count = 0;
    // Each step clears the lowest set bit, so the loop counts the processors this process may use:
    // 1011 goes to 1010, 1000, 0 and gives 3.
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

// The leading :: picks the system's Sleep; without it the function would call itself.
void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

void PrepareAllocatorForThreads() {}

}  // namespace platform
