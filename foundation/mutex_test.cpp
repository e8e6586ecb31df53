/*
 * Checks from a second thread that the mutex stays held until its last level is released, and that
 * AutoMutex covers exactly its scope.
 */
#include "foundation/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::WaitUntil;

using GenThread::AutoMutex;
using GenThread::Win32Mutex;

TEST(Win32MutexTest, OtherThreadGetsItOnlyAfterEveryLevelIsReleased) {
  Win32Mutex mutex;
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock());  // recursive on the holder

  std::atomic<bool> acquired{false};
  std::thread other([&] {
    if (mutex.Lock()) {
      acquired = true;
      mutex.Unlock();
    }
  });

  mutex.Unlock();
  // Gives the other thread time to take the mutex if one unlock had wrongly freed it.
  platform::Sleep(50);
  EXPECT_FALSE(acquired) << "one unlock released a mutex locked twice";
  mutex.Unlock();
  EXPECT_TRUE(WaitUntil([&] { return acquired.load(); }));
  other.join();
}

TEST(Win32MutexTest, AutoMutexHoldsForItsScope) {
  Win32Mutex mutex;
  std::atomic<int> phase{0};
  // Declared outside the locked scope because joining inside it would deadlock: the thread needs
  // the mutex to finish.
  std::thread other;
  {
    AutoMutex lock(&mutex);
    other = std::thread([&] {
      AutoMutex inner(&mutex);
      phase = 2;
    });
    platform::Sleep(30);
    EXPECT_EQ(phase, 0);
    phase = 1;
  }
  EXPECT_TRUE(WaitUntil([&] { return phase.load() == 2; }));
  other.join();
}

}  // namespace
