#include "foundation/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "foundation/mutex.h"
#include "platform/thread.h"
#include "tests/support/wait_until.h"

namespace {

using GenThread::ParallelFor;
using GenThread::ParallelPool;
using GenThread::ParallelRun;
using testing_support::WaitUntil;

// Installs a pool for the length of a scope.
class ScopedPool {
 public:
  explicit ScopedPool(ParallelPool* pool) : previous_(GenThread::SetParallelPool(pool)) {}
  ~ScopedPool() { GenThread::SetParallelPool(previous_); }

 private:
  ParallelPool* previous_;
};

// Counts the threads started through it and those whose routine has
// returned; fails every start when asked.
class CountingStarter : public platform::ThreadStarter {
 public:
  explicit CountingStarter(bool fail = false)
      : fail_(fail), previous_(platform::SetThreadStarter(this)) {}
  ~CountingStarter() override {
    platform::SetThreadStarter(previous_);
    for (Call* call : calls_) delete call;
  }
  platform::Thread* Start(platform::ThreadRoutine routine, void* arg) override {
    if (fail_) {
      ++failed;
      return nullptr;
    }
    Call* call = new Call{routine, arg, this};
    {
      GenThread::AutoMutex lock(&mutex_);
      calls_.push_back(call);
    }
    platform::Thread* thread = platform::SystemThreadStarter()->Start(&Trampoline, call);
    if (thread != nullptr) ++started;
    return thread;
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};

 private:
  struct Call {
    platform::ThreadRoutine routine;
    void* arg;
    CountingStarter* starter;
  };
  static void Trampoline(void* p) {
    Call* call = static_cast<Call*>(p);
    call->routine(call->arg);
    ++call->starter->ended;
  }
  const bool fail_;
  platform::ThreadStarter* previous_;
  GenThread::Win32Mutex mutex_;
  std::vector<Call*> calls_;
};

// Records each call's thread and how many calls ran at once. Calls below
// `gather` wait (bounded) until that many are inside together.
struct Recorder {
  explicit Recorder(size_t count) : threads(count, 0), calls(count) {}
  static void Task(void* context, size_t index) {
    Recorder* self = static_cast<Recorder*>(context);
    const int inside = ++self->inside;
    int seen = self->most.load();
    while (inside > seen && !self->most.compare_exchange_weak(seen, inside)) {
    }
    if (static_cast<int>(index) < self->gather) {
      WaitUntil([&] { return self->most.load() >= self->gather; }, 5000);
    }
    self->threads[index] = platform::CurrentThreadId();
    ++self->calls[index];
    {
      GenThread::AutoMutex lock(&self->mutex);
      self->order.push_back(index);
    }
    --self->inside;
  }
  std::set<uint32_t> Distinct() const { return std::set<uint32_t>(threads.begin(), threads.end()); }

  int gather = 0;
  std::vector<uint32_t> threads;
  std::vector<std::atomic<int>> calls;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  GenThread::Win32Mutex mutex;
  std::vector<size_t> order;
};

TEST(ParallelForTest, EveryIndexRunsOnceAndTheWorkersAndTheCallerRunAtOnce) {
  ParallelPool pool(3);
  ScopedPool use(&pool);
  EXPECT_EQ(GenThread::ParallelWidth(), 4u);
  for (size_t count : {0, 1, 2, 4, 100}) {
    Recorder recorder(count);
    recorder.gather = count == 4 ? 4 : 0;
    ParallelFor(count, &Recorder::Task, &recorder);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(recorder.calls[i].load(), 1) << count << " " << i;
    EXPECT_EQ(recorder.order.size(), count);
    if (count == 4) {
      // Four calls inside together: three workers and the caller.
      EXPECT_EQ(recorder.most.load(), 4);
      EXPECT_EQ(recorder.Distinct().size(), 4u);
      EXPECT_EQ(recorder.Distinct().count(platform::CurrentThreadId()), 1u);
    }
  }
}

// However many calls overlap, nested or from several threads, the pool
// starts no more threads than its size and runs no more calls at once than
// its workers and the callers.
TEST(ParallelForTest, OverlappingAndNestedCallsStayWithinThePoolsSize) {
  CountingStarter starter;
  {
    ParallelPool pool(2);
    ScopedPool use(&pool);
    // Each outer call makes a nested one; only the nested calls count as
    // running, so each thread runs at most one of them at a time.
    struct Nest {
      std::atomic<int> outer{0};
      std::atomic<int> inner{0};
      std::atomic<int> inside{0};
      std::atomic<int> most{0};
      static void Inner(void* context, size_t) {
        Nest* self = static_cast<Nest*>(context);
        const int now = ++self->inside;
        int seen = self->most.load();
        while (now > seen && !self->most.compare_exchange_weak(seen, now)) {
        }
        platform::Sleep(0);
        ++self->inner;
        --self->inside;
      }
      static void Outer(void* context, size_t) {
        Nest* self = static_cast<Nest*>(context);
        ++self->outer;
        ParallelFor(16, &Nest::Inner, self);
      }
    } nest;
    for (int round = 0; round < 20; ++round) ParallelFor(8, &Nest::Outer, &nest);
    EXPECT_EQ(nest.outer.load(), 160);
    EXPECT_EQ(nest.inner.load(), 160 * 16);
    // That calls overlap at all is shown above; here only the bound holds,
    // since a loaded machine may run them one after another.
    EXPECT_LE(nest.most.load(), 3);
    EXPECT_LE(starter.started.load(), 2);
  }
  // The pool's end joined every thread it started.
  EXPECT_EQ(starter.ended.load(), starter.started.load());
}

TEST(ParallelForTest, WithoutThreadsEverythingRunsOnTheCallerInIndexOrder) {
  CountingStarter starter(true);
  ParallelPool pool(4);
  ScopedPool use(&pool);
  Recorder recorder(50);
  ParallelFor(50, &Recorder::Task, &recorder);
  EXPECT_GT(starter.failed.load(), 0);
  EXPECT_EQ(recorder.Distinct(), std::set<uint32_t>{platform::CurrentThreadId()});
  std::vector<size_t> expected(50);
  for (size_t i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(recorder.order, expected);
  // Nothing is tried again: the pool has no worker.
  EXPECT_EQ(GenThread::ParallelWidth(), 1u);
  const int failed = starter.failed.load();
  ParallelRun run(3, &Recorder::Task, &recorder);
  EXPECT_EQ(run.Workers(), 0u);
  ParallelFor(50, &Recorder::Task, &recorder);
  EXPECT_EQ(starter.failed.load(), failed);
}

// Holds a worker until released.
struct Holder {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  static void Task(void* context, size_t) {
    Holder* self = static_cast<Holder*>(context);
    ++self->holding;
    WaitUntil([&] { return self->release.load(); }, 10000);
  }
};

// A call while every worker is busy elsewhere is not held up: the caller
// runs its calls itself, and a run's tasks no worker has begun are run by
// its Join, in index order.
TEST(ParallelForTest, CallsWhileEveryWorkerIsBusyFinishOnTheCaller) {
  ParallelPool pool(2);
  ScopedPool use(&pool);
  Holder holder;
  ParallelRun held(2, &Holder::Task, &holder);
  EXPECT_EQ(held.Workers(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return holder.holding.load() == 2; }, 5000));

  Recorder recorder(10);
  ParallelFor(10, &Recorder::Task, &recorder);
  EXPECT_EQ(recorder.Distinct(), std::set<uint32_t>{platform::CurrentThreadId()});

  Recorder later(3);
  {
    ParallelRun run(3, &Recorder::Task, &later);
    EXPECT_EQ(run.Workers(), 2u);
    run.Join();
    EXPECT_EQ(later.order, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(later.Distinct(), std::set<uint32_t>{platform::CurrentThreadId()});
  }
  holder.release.store(true);
  held.Join();
  EXPECT_EQ(holder.holding.load(), 2);
}

// A run's tasks go to the workers while its owner goes on, and are taken up
// by workers that become idle later.
TEST(ParallelForTest, ARunsTasksRunOnWorkersWhileItsOwnerGoesOn) {
  ParallelPool pool(1);
  ScopedPool use(&pool);
  Holder holder;
  ParallelRun first(1, &Holder::Task, &holder);
  ASSERT_TRUE(WaitUntil([&] { return holder.holding.load() == 1; }, 5000));
  Holder second;
  ParallelRun queued(1, &Holder::Task, &second);
  // The one worker is busy, so the second run waits for it.
  EXPECT_EQ(second.holding.load(), 0);
  holder.release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return second.holding.load() == 1; }, 5000));
  second.release.store(true);
  queued.Join();
  first.Join();
}

TEST(ParallelForTest, AStoppedPoolJoinsItsWorkersAndRunsLaterCallsOnTheCaller) {
  CountingStarter starter;
  ParallelPool pool(3);
  ScopedPool use(&pool);
  Recorder before(30);
  ParallelFor(30, &Recorder::Task, &before);
  ASSERT_GT(starter.started.load(), 0);
  pool.Stop();
  EXPECT_EQ(starter.ended.load(), starter.started.load());
  EXPECT_EQ(GenThread::ParallelWidth(), 1u);
  Recorder after(30);
  ParallelFor(30, &Recorder::Task, &after);
  EXPECT_EQ(after.Distinct(), std::set<uint32_t>{platform::CurrentThreadId()});
}

// At the program's exit a worker still busy (a loop its owner never ends)
// does not hold the exit up; the idle ones are joined.
TEST(ParallelForTest, StopForExitLeavesBusyWorkersAndJoinsTheIdleOnes) {
  CountingStarter starter;
  ParallelPool pool(2);
  ScopedPool use(&pool);
  Recorder warm(3);
  ParallelFor(3, &Recorder::Task, &warm);
  Holder holder;
  ParallelRun held(1, &Holder::Task, &holder);
  ASSERT_TRUE(WaitUntil([&] { return holder.holding.load() == 1; }, 5000));
  ASSERT_TRUE(WaitUntil([&] { return starter.started.load() == 2; }, 5000));
  pool.StopForExit();
  EXPECT_FALSE(holder.release.load());
  EXPECT_TRUE(WaitUntil([&] { return starter.ended.load() == 1; }, 5000));
  EXPECT_EQ(GenThread::ParallelWidth(), 1u);
  holder.release.store(true);
  held.Join();
  pool.Stop();
  EXPECT_EQ(starter.ended.load(), 2);
}

TEST(ParallelForTest, TheProgramsPoolIsAsWideAsTheProcessors) {
  EXPECT_EQ(GenThread::ParallelWidth(), platform::ProcessorCount());
}

}  // namespace
