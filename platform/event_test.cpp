/*
 * Checks that UnlockAndWait gives up the mutex and starts waiting on a manual-reset event as one
 * step, so that a Set made under that mutex wakes the waiter even when a Reset follows at once.
 * The waiter runs on its own thread and raises a flag under the mutex; the test sees the flag,
 * takes the mutex and then signals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::WaitUntil;

struct Waiting {
  std::unique_ptr<platform::Mutex> mutex{platform::NewMutex()};
  std::unique_ptr<platform::Event> event{platform::NewManualResetEvent(false)};
  bool in_wait = false;  // under mutex
  std::atomic<bool> woke{false};
  std::atomic<platform::WaitResult> result{platform::WaitResult::kFailed};

  std::thread Start() {
    return std::thread([this] {
      mutex->Lock();
      // Set under the mutex, which is given up only inside UnlockAndWait; so once InWait has seen
      // it, the waiter has already reached the release.
      in_wait = true;
      result = platform::UnlockAndWait(mutex.get(), event.get());
      woke = true;
    });
  }
  bool InWait() {
    mutex->Lock();
    bool in = in_wait;
    mutex->Unlock();
    return in;
  }
};

TEST(EventTest, WaiterWakesEvenWhenTheEventIsResetBeforeItRuns) {
  Waiting w;
  std::thread t = w.Start();
  ASSERT_TRUE(WaitUntil([&] { return w.InWait(); }));
  w.mutex->Lock();
  w.event->Set();
  w.event->Reset();
  w.mutex->Unlock();
  EXPECT_TRUE(WaitUntil([&] { return w.woke.load(); }));
  // Wakes a waiter that missed the Set, so that the join below does not hang after a failure.
  if (!w.woke) w.event->Set();
  t.join();
  EXPECT_EQ(w.result, platform::WaitResult::kSignalled);
}

TEST(EventTest, WaitOnASetEventReturnsAtOnceAndReleasesTheMutex) {
  std::unique_ptr<platform::Mutex> mutex(platform::NewMutex());
  std::unique_ptr<platform::Event> event(platform::NewManualResetEvent(true));
  ASSERT_TRUE(mutex->Lock());
  EXPECT_EQ(platform::UnlockAndWait(mutex.get(), event.get()), platform::WaitResult::kSignalled);
  // Released: another thread can take it.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    mutex->Lock();
    taken = true;
    mutex->Unlock();
  });
  EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
  other.join();
}

TEST(EventTest, ASetRightAfterTheWaiterReleasedTheMutexIsNeverMissed) {
  // The setter sets as soon as it gets the mutex the waiter gives up, and
  // resets at once: a waiter that was not yet waiting would sleep forever.
  std::unique_ptr<platform::Mutex> mutex(platform::NewMutex());
  std::unique_ptr<platform::Event> event(platform::NewManualResetEvent(false));
  const int kRounds = 300;
  std::atomic<int> woken{0};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      mutex->Lock();
      waiting = true;
      if (platform::UnlockAndWait(mutex.get(), event.get()) != platform::WaitResult::kSignalled) {
        break;
      }
      ++woken;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return waiting.load(); })) << "round " << i;
    mutex->Lock();
    // Cleared while the waiter cannot lock the mutex, so the next true belongs to the next round,
    // and that round's wait cannot start before this Reset.
    waiting = false;
    event->Set();
    event->Reset();
    mutex->Unlock();
    // Rounds count from 0, so round 0 is done when woken reaches 1.
    if (!WaitUntil([&] { return woken.load() > i; }, 5000)) {
      // Free the waiter so that it can be joined.
      event->Set();
      waiter.join();
      FAIL() << "the Set of round " << i << " was missed";
    }
  }
  waiter.join();
  EXPECT_EQ(woken, kRounds);
}

TEST(EventTest, ResetEventBlocksUntilSet) {
  Waiting w;
  std::thread t = w.Start();
  ASSERT_TRUE(WaitUntil([&] { return w.InWait(); }));
  // Time for a wrongly woken waiter to show itself before the check.
  platform::Sleep(30);
  EXPECT_FALSE(w.woke);
  w.event->Set();
  EXPECT_TRUE(WaitUntil([&] { return w.woke.load(); }));
  t.join();
}

}  // namespace
