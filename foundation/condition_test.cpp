#include "foundation/condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::WaitUntil;

using GenThread::AutoMutex;
using GenThread::Win32Condition;
using GenThread::Win32Mutex;

// A thread that waits once on a condition and records the result.
class Waiter {
 public:
  Waiter(Win32Mutex* mutex, Win32Condition* condition)
      : mutex_(mutex), thread_([this, condition] {
          AutoMutex lock(mutex_);
          waiting_ = true;
          result_ = condition->Wait() ? 1 : 0;
          done_ = true;
        }) {}
  ~Waiter() { thread_.join(); }

  // True once the thread is inside Wait: it set the flag under the mutex,
  // and the mutex is free again only once the wait released it.
  bool InWait() {
    AutoMutex lock(mutex_);
    return waiting_;
  }
  bool done() const { return done_; }
  int result() const { return result_; }

 private:
  Win32Mutex* mutex_;
  bool waiting_ = false;  // under mutex_
  std::atomic<bool> done_{false};
  std::atomic<int> result_{-1};
  std::thread thread_;
};

TEST(Win32ConditionTest, SignalWithNoWaiterIsLost) {
  Win32Mutex mutex;
  Win32Condition condition(&mutex);
  condition.Signal();  // nobody waits: lost

  Waiter waiter(&mutex, &condition);
  ASSERT_TRUE(WaitUntil([&] { return waiter.InWait(); }));
  platform::Sleep(50);
  EXPECT_FALSE(waiter.done()) << "an earlier signal woke a later waiter";

  condition.Signal();
  ASSERT_TRUE(WaitUntil([&] { return waiter.done(); }));
  EXPECT_EQ(waiter.result(), 1);
}

TEST(Win32ConditionTest, OneSignalWakesEveryWaiter) {
  Win32Mutex mutex;
  Win32Condition condition(&mutex);
  Waiter first(&mutex, &condition);
  Waiter second(&mutex, &condition);
  ASSERT_TRUE(WaitUntil([&] { return first.InWait() && second.InWait(); }));

  condition.Signal();
  ASSERT_TRUE(WaitUntil([&] { return first.done() && second.done(); }));
  EXPECT_EQ(first.result(), 1);
  EXPECT_EQ(second.result(), 1);
}

TEST(Win32ConditionTest, SignalWhileHoldingTheMutexWakesAfterRelease) {
  Win32Mutex mutex;
  Win32Condition condition(&mutex);
  Waiter waiter(&mutex, &condition);
  ASSERT_TRUE(WaitUntil([&] { return waiter.InWait(); }));
  {
    AutoMutex lock(&mutex);
    condition.Signal();  // takes the mutex recursively
    platform::Sleep(20);
    EXPECT_FALSE(waiter.done());  // it needs the mutex back first
  }
  ASSERT_TRUE(WaitUntil([&] { return waiter.done(); }));
  EXPECT_EQ(waiter.result(), 1);
}

TEST(Win32ConditionTest, ShutdownReleasesBlockedWaiterWithFalse) {
  Win32Mutex mutex;
  Win32Condition condition(&mutex);
  {
    Waiter waiter(&mutex, &condition);
    ASSERT_TRUE(WaitUntil([&] { return waiter.InWait(); }));
    condition.Shutdown();
    ASSERT_TRUE(WaitUntil([&] { return waiter.done(); }));
    EXPECT_EQ(waiter.result(), 0);
  }
  // Later waits return false at once, the mutex still held.
  ASSERT_TRUE(mutex.Lock());
  EXPECT_FALSE(condition.Wait());
  mutex.Unlock();
}

TEST(Win32ConditionDeathTest, DestroyingWhileAThreadWaitsIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is a debug-build assertion";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Win32Mutex mutex;
        auto* condition = new Win32Condition(&mutex);
        bool waiting = false;  // under mutex
        std::thread([&] {
          AutoMutex lock(&mutex);
          waiting = true;
          condition->Wait();
        }).detach();
        for (bool in_wait = false; !in_wait; platform::Sleep(1)) {
          AutoMutex lock(&mutex);
          in_wait = waiting;
        }
        delete condition;
      },
      "waits on it");
}

}  // namespace
