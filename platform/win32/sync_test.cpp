// What only the Win32 side has: a wait in UnlockAndWait is alertable, and an
// alert ends it with its own result, the mutex released all the same; a
// thread that ends holding the mutex leaves it abandoned, and no later
// thread takes that for a hold of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/wait_until.h"

#include <windows.h>

namespace {

using testing_support::WaitUntil;

void CALLBACK Nothing(ULONG_PTR) {}

// A thread that ends holding `mutex` (twice over), and its id.
DWORD LockAndEnd(platform::Mutex* mutex) {
  DWORD id = 0;
  std::thread holder([&] {
    mutex->Lock();
    mutex->Lock();
    id = GetCurrentThreadId();
  });
  holder.join();
  return id;
}

// Another thread that waits for `mutex`, takes it and lets it go. Whoever
// destroys it must let the mutex go first.
struct Contender {
  explicit Contender(platform::Mutex* mutex)
      : thread([this, mutex] {
          mutex->Lock();
          taken = true;
          mutex->Unlock();
        }) {}
  ~Contender() { thread.join(); }
  bool TakesItWithin(int ms) {
    return WaitUntil([&] { return taken.load(); }, ms);
  }

  std::atomic<bool> taken{false};
  std::thread thread;
};

TEST(Win32SyncTest, AThreadGivenADeadHoldersIdWaitsForTheMutexAndHoldsItOnceOver) {
  std::unique_ptr<platform::Mutex> mutex(platform::NewMutex());
  std::unique_ptr<platform::Event> event(platform::NewManualResetEvent(false));
  const DWORD deadId = LockAndEnd(mutex.get());
  ASSERT_NE(deadId, 0u);
  // Threads come and go until the system hands one the dead holder's id.
  // That one takes the mutex, locks and unlocks it once more and holds it
  // until told to wait on the event, which must let it go: the dead
  // holder's two levels are none of its own.
  std::atomic<bool> locked{false};
  std::atomic<bool> release{false};
  std::atomic<platform::WaitResult> waited{platform::WaitResult::kFailed};
  std::thread reuser;
  int attempts = 0;
  for (; attempts < 5000 && !reuser.joinable(); ++attempts) {
    std::atomic<int> seen{0};  // 1: another id, 2: the dead holder's
    std::thread candidate([&] {
      if (GetCurrentThreadId() != deadId) {
        seen = 1;
        return;
      }
      seen = 2;
      mutex->Lock();
      mutex->Lock();
      mutex->Unlock();
      locked = true;
      WaitUntil([&] { return release.load(); }, 20000);
      waited = platform::UnlockAndWait(mutex.get(), event.get());
    });
    ASSERT_TRUE(WaitUntil([&] { return seen.load() != 0; }, 10000));
    if (seen == 2) {
      reuser = std::move(candidate);
    } else {
      candidate.join();
    }
  }
  if (!reuser.joinable()) {
    GTEST_SKIP() << "no new thread got the dead holder's id in " << attempts
                 << " thread starts (Wine hands out ended threads' ids late, Windows soon)";
  }
  if (!WaitUntil([&] { return locked.load(); }, 10000)) {
    release = true;
    event->Set();
    reuser.join();
    FAIL() << "the reusing thread never got it";
  }
  // The reusing thread holds the mutex for real: nobody else gets it.
  Contender other(mutex.get());
  EXPECT_FALSE(other.TakesItWithin(300)) << "a second thread took the mutex while the one with "
                                            "the dead holder's id believed it held it";
  // Its wait lets the mutex go while it waits, not when its thread ends.
  release = true;
  EXPECT_TRUE(other.TakesItWithin(10000)) << "the wait left the mutex held";
  event->Set();
  reuser.join();
  EXPECT_EQ(waited.load(), platform::WaitResult::kSignalled);
}

TEST(Win32SyncTest, AnAlertEndsTheWaitAndTheMutexStaysReleased) {
  std::unique_ptr<platform::Mutex> mutex(platform::NewMutex());
  std::unique_ptr<platform::Event> event(platform::NewManualResetEvent(false));
  std::atomic<DWORD> id{0};
  std::atomic<bool> waiting{false};
  std::atomic<platform::WaitResult> result{platform::WaitResult::kFailed};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    id = GetCurrentThreadId();
    mutex->Lock();
    waiting = true;
    result = platform::UnlockAndWait(mutex.get(), event.get());
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  // Taking the mutex means the waiter has released it and waits.
  ASSERT_TRUE(mutex->Lock());
  mutex->Unlock();
  HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, id);
  ASSERT_NE(thread, nullptr);
  ASSERT_NE(QueueUserAPC(Nothing, thread, 0), 0u);
  CloseHandle(thread);
  bool ended = WaitUntil([&] { return done.load(); }, 5000);
  if (!ended) event->Set();
  waiter.join();
  EXPECT_TRUE(ended) << "the alert did not end the wait";
  ASSERT_TRUE(mutex->Lock()) << "the mutex was left held";
  mutex->Unlock();
  if (testing_support::RunningUnderWine()) {
    GTEST_SKIP() << "Wine repeats the mutex release after the alert and reports ERROR_NOT_OWNER "
                    "(a failed wait) where Windows reports WAIT_IO_COMPLETION";
  }
  EXPECT_EQ(result, platform::WaitResult::kAlerted);
}

TEST(Win32SyncTest, TheMutexIsRecursiveAndReleasedOneLevelPerWait) {
  std::unique_ptr<platform::Mutex> mutex(platform::NewMutex());
  std::unique_ptr<platform::Event> event(platform::NewManualResetEvent(true));
  ASSERT_TRUE(mutex->Lock());
  ASSERT_TRUE(mutex->Lock());
  EXPECT_EQ(platform::UnlockAndWait(mutex.get(), event.get()), platform::WaitResult::kSignalled);
  // One level is still held: another thread cannot take it yet.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    mutex->Lock();
    taken = true;
    mutex->Unlock();
  });
  platform::Sleep(50);
  EXPECT_FALSE(taken);
  mutex->Unlock();
  EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
  other.join();
}

}  // namespace
