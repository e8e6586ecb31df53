/*
 * Runs real threads and checks the monotonic clock. A probe thread publishes its id, sleeps in
 * short steps until released, then marks itself done, so the test decides when it may end.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/clock.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::WaitUntil;

struct Probe {
  std::atomic<uint32_t> id{0};
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
};

void ProbeRoutine(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  probe->id = platform::CurrentThreadId();
  while (!probe->release) platform::Sleep(1);
  probe->done = true;
}

TEST(PlatformThreadTest, StartReportsTheNewThreadsIdAndJoinWaitsForIt) {
  Probe probe;
  std::unique_ptr<platform::Thread> thread(platform::StartThread(&ProbeRoutine, &probe));
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->Id(), 0u);
  EXPECT_NE(thread->Id(), platform::CurrentThreadId());
  // The id starts at 0, which no thread has, so non-zero means the routine has stored its own.
  ASSERT_TRUE(WaitUntil([&] { return probe.id.load() != 0; }));
  EXPECT_EQ(probe.id, thread->Id());

  // Must precede Join, which has no time-out and would otherwise wait forever.
  probe.release = true;
  EXPECT_TRUE(thread->Join());
  EXPECT_TRUE(probe.done);
  EXPECT_TRUE(thread->Join());  // again: still true
}

TEST(PlatformThreadTest, ClosingTheHandleLeavesTheThreadRunning) {
  Probe probe;
  platform::Thread* thread = platform::StartThread(&ProbeRoutine, &probe);
  ASSERT_NE(thread, nullptr);
  delete thread;
  // The routine cannot finish before this, so done turning true shows that the thread outlived its
  // handle.
  probe.release = true;
  EXPECT_TRUE(WaitUntil([&] { return probe.done.load(); }));
}

TEST(PlatformThreadTest, MonotonicClockAdvancesAcrossASleep) {
  const int64_t before = platform::MonotonicMilliseconds();
  platform::Sleep(15);
  EXPECT_GE(platform::MonotonicMilliseconds() - before, 15);
}

}  // namespace
