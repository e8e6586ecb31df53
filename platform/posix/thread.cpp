// Threads over pthreads. A thread is created joinable and detached when its
// handle is closed unjoined, which matches closing a Win32 thread handle.
#include "platform/thread.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// Handed to the new thread; it reports its id before running the routine so
// that Start can return the id as CreateThread does.
struct StartBlock {
  ThreadRoutine routine;
  void* arg;
  pthread_mutex_t lock;
  pthread_cond_t reported;
  uint32_t id;
};

void* ThreadMain(void* p) {
  auto* block = static_cast<StartBlock*>(p);
  ThreadRoutine routine = block->routine;
  void* arg = block->arg;
  pthread_mutex_lock(&block->lock);
  block->id = CurrentThreadId();
  pthread_cond_signal(&block->reported);
  pthread_mutex_unlock(&block->lock);
  // The block belongs to the starting thread from here on.
  routine(arg);
  return nullptr;
}

class PosixThread final : public Thread {
 public:
  PosixThread(pthread_t handle, uint32_t id) : handle_(handle), id_(id) {}
  ~PosixThread() override {
    if (!joined_) pthread_detach(handle_);
  }

  uint32_t Id() const override { return id_; }

  bool Join() override {
    if (joined_) return true;
    if (CurrentThreadId() == id_) return false;
    if (pthread_join(handle_, nullptr) != 0) return false;
    joined_ = true;
    return true;
  }

 private:
  pthread_t handle_;
  uint32_t id_;
  bool joined_ = false;
};

class PosixThreadStarter final : public ThreadStarter {
 public:
  Thread* Start(ThreadRoutine routine, void* arg) override {
    StartBlock block;
    block.routine = routine;
    block.arg = arg;
    block.id = 0;
    if (pthread_mutex_init(&block.lock, nullptr) != 0) return nullptr;
    if (pthread_cond_init(&block.reported, nullptr) != 0) {
      pthread_mutex_destroy(&block.lock);
      return nullptr;
    }
    pthread_t handle;
    Thread* thread = nullptr;
    if (pthread_create(&handle, nullptr, ThreadMain, &block) == 0) {
      pthread_mutex_lock(&block.lock);
      while (block.id == 0) pthread_cond_wait(&block.reported, &block.lock);
      pthread_mutex_unlock(&block.lock);
      thread = new PosixThread(handle, block.id);
    }
    pthread_cond_destroy(&block.reported);
    pthread_mutex_destroy(&block.lock);
    return thread;
  }
};

}  // namespace

ThreadStarter* SystemThreadStarter() {
  static PosixThreadStarter starter;
  return &starter;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t ProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

void PrepareAllocatorForThreads() {
  // glibc gives each new thread a heap of its own and grows it a page at a
  // time, each step taking the lock on the address space that every other
  // thread's page faults need: threads that build a big document at once
  // spent half their time waiting there. With the padding a heap is made
  // whole at once; only the pages touched cost memory.
  mallopt(M_TOP_PAD, 64 << 20);
}

void Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
