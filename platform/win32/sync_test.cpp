// What only the Win32 side has: a wait in UnlockAndWait is alertable, and an
// alert ends it with its own result, the mutex released all the same.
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

void CALLBACK Nothing(ULONG_PTR) {}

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
