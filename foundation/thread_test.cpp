/*
 * Checks the life of a thread started by CreateWin32Thread: its running state, its id, joining and
 * a failed start. A runnable records, from inside Run, what the new thread sees of itself, and the
 * test thread compares those records once the thread has ended. Two replacement starters,
 * installed for one test's scope, force a start that fails and a start whose routine is held back.
 * A test that started a thread joins it before deleting the thread object, since the runnable and
 * the starter live on its stack.
 */
#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::WaitUntil;

using GenThread::CreateWin32Thread;
using GenThread::iRunnable;
using GenThread::iThread;

class RecordingRunnable : public iRunnable {
 public:
  void Run() override {
    ran_id = platform::CurrentThreadId();
    iThread* self = GetThread();
    // Join compares the caller's id with the stored one before it reads the handle, so it returns
    // false here instead of waiting for itself.
    seen_thread = self;
    seen_id = self->GetThreadId();
    join_self = self->Join();
    while (hold) platform::Sleep(1);
    runs++;
  }

  // Set before the start, it keeps Run from returning until the test clears it.
  std::atomic<bool> hold{false};
  std::atomic<int> runs{0};
  std::atomic<uint32_t> ran_id{0};
  std::atomic<uint32_t> seen_id{0};
  std::atomic<iThread*> seen_thread{nullptr};
  // Starts as true, so that a false afterwards proves that Run made the call and was refused.
  std::atomic<bool> join_self{true};
};

// Installs a starter for the length of a scope.
class ScopedStarter {
 public:
  explicit ScopedStarter(platform::ThreadStarter* starter)
      : previous_(platform::SetThreadStarter(starter)) {}
  ~ScopedStarter() { platform::SetThreadStarter(previous_); }

 private:
  platform::ThreadStarter* previous_;
};

class FailingStarter : public platform::ThreadStarter {
 public:
  platform::Thread* Start(platform::ThreadRoutine, void*) override { return nullptr; }
};

// Starts real threads that do not enter the routine until released, to open
// the window between the start call and the thread's first step.
class HoldingStarter : public platform::ThreadStarter {
 public:
  platform::Thread* Start(platform::ThreadRoutine routine, void* arg) override {
    // Both fields are stored before the real thread starts, because Held reads them on that
    // thread.
    routine_ = routine;
    arg_ = arg;
    return platform::SystemThreadStarter()->Start(&Held, this);
  }
  std::atomic<bool> released{false};
  std::atomic<bool> entered{false};

 private:
  static void Held(void* self) {
    auto* starter = static_cast<HoldingStarter*>(self);
    while (!starter->released) platform::Sleep(1);
    starter->entered = true;
    starter->routine_(starter->arg_);
  }
  platform::ThreadRoutine routine_ = nullptr;
  void* arg_ = nullptr;
};

TEST(Win32ThreadTest, RunsTheRunnableOnANewThreadAndEnds) {
  RecordingRunnable runnable;
  iThread* thread = CreateWin32Thread(&runnable);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(runnable.GetThread(), thread);
  EXPECT_EQ(thread->GetRunnable(), &runnable);

  EXPECT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }));
  EXPECT_TRUE(thread->Join());
  // A second Join on an ended thread must succeed as well.
  EXPECT_TRUE(thread->Join());
  EXPECT_EQ(runnable.runs, 1);
  EXPECT_EQ(runnable.seen_thread, thread);
  EXPECT_NE(runnable.ran_id, 0u);
  EXPECT_NE(runnable.ran_id, platform::CurrentThreadId());
  EXPECT_EQ(thread->GetThreadId(), runnable.ran_id);
  EXPECT_EQ(runnable.seen_id, runnable.ran_id) << "Run saw no id of its own";
  EXPECT_FALSE(runnable.join_self) << "a thread joined itself";
  delete thread;
}

TEST(Win32ThreadTest, CountsAsRunningBeforeTheNewThreadBegins) {
  HoldingStarter starter;
  // Declared after the starter, so it is destroyed first and the previous starter is back before
  // this one goes.
  ScopedStarter installed(&starter);
  RecordingRunnable runnable;
  iThread* thread = CreateWin32Thread(&runnable);
  ASSERT_NE(thread, nullptr);

  // The owner's stop poll must not mistake a thread that has not begun for
  // one that has ended.
  EXPECT_TRUE(thread->IsRunning());
  platform::Sleep(20);
  EXPECT_FALSE(starter.entered);
  EXPECT_TRUE(thread->IsRunning());

  starter.released = true;
  EXPECT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }));
  EXPECT_EQ(runnable.runs, 1);
  EXPECT_TRUE(thread->Join());
  delete thread;
}

TEST(Win32ThreadTest, RunningWhileRunExecutes) {
  RecordingRunnable runnable;
  runnable.hold = true;
  iThread* thread = CreateWin32Thread(&runnable);
  ASSERT_NE(thread, nullptr);
  // Run stores its id before it enters the hold loop, so a nonzero id shows that Run is executing.
  ASSERT_TRUE(WaitUntil([&] { return runnable.ran_id != 0; }));
  EXPECT_TRUE(thread->IsRunning());
  runnable.hold = false;
  EXPECT_TRUE(thread->Join());
  // The running flag is cleared before the thread's routine returns, so after Join no polling is
  // needed.
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(runnable.runs, 1);
  delete thread;
}

TEST(Win32ThreadTest, FailedStartReturnsNullAndForgetsTheThread) {
  FailingStarter starter;
  ScopedStarter installed(&starter);
  RecordingRunnable runnable;
  EXPECT_EQ(CreateWin32Thread(&runnable), nullptr);
  EXPECT_EQ(runnable.GetThread(), nullptr);
  EXPECT_EQ(runnable.runs, 0);
}

}  // namespace
