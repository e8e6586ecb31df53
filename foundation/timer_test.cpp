/*
 * Drives stopwatches on a fake clock moved by hand or by sleeping, so that exact totals can be
 * checked, with one last test on the real clock. The fake is installed before the stopwatch is
 * made, because a stopwatch keeps the source it finds at creation. Declared after the fake, the
 * stopwatch is destroyed before it.
 */
#include "foundation/timer.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/thread.h"
#include "tests/support/fake_time_source.h"

namespace {

using testing_support::FakeTimeSource;
using testing_support::ScopedTimeSource;

TEST(TimerTest, CountsOnlyWhileRunning) {
  FakeTimeSource fake;
  ScopedTimeSource installed(&fake);
  std::unique_ptr<Clock::iTimer> timer(Clock::CreateWin32Timer());
  EXPECT_TRUE(timer->IsRunning());
  EXPECT_EQ(timer->Elapsed(), 0);

  fake.Advance(1500);
  EXPECT_EQ(timer->Elapsed(), 1500);
  EXPECT_EQ(timer->Stop(), 1500);
  EXPECT_FALSE(timer->IsRunning());

  fake.Advance(10000);  // the pause is not counted
  EXPECT_EQ(timer->Elapsed(), 1500);
  timer->Start();
  fake.Advance(250);
  // 1500 from before the stop plus 250 after the restart.
  EXPECT_EQ(timer->Elapsed(), 1750);
}

TEST(TimerTest, ResetRestartsFromZeroAndKeepsState) {
  FakeTimeSource fake;
  ScopedTimeSource installed(&fake);
  std::unique_ptr<Clock::iTimer> timer(Clock::CreateWin32Timer());
  fake.Advance(700);
  timer->Reset();
  EXPECT_TRUE(timer->IsRunning());
  EXPECT_EQ(timer->Elapsed(), 0);
  fake.Advance(40);
  EXPECT_EQ(timer->Elapsed(), 40);

  timer->Stop();
  timer->Reset();
  // Reset left the stopwatch stopped, so these 40 milliseconds do not count.
  fake.Advance(40);
  EXPECT_FALSE(timer->IsRunning());
  EXPECT_EQ(timer->Elapsed(), 0);
}

TEST(TimerTest, ChangingTheWallClockDoesNotMoveAStopwatch) {
  FakeTimeSource fake;
  ScopedTimeSource installed(&fake);
  std::unique_ptr<Clock::iTimer> timer(Clock::CreateWin32Timer());
  fake.Advance(100);
  fake.SetWallSeconds(fake.WallSeconds() - 3600);  // clock set back an hour
  fake.Advance(100);
  EXPECT_EQ(timer->Elapsed(), 200);
  fake.SetWallSeconds(fake.WallSeconds() + 86400);
  EXPECT_EQ(timer->Elapsed(), 200);
}

// The polling shape every owner uses for a bounded stop wait.
TEST(TimerTest, WaitLoopOfFiveSecondsRunsOnTheFakeClock) {
  FakeTimeSource fake;
  ScopedTimeSource installed(&fake);
  std::unique_ptr<Clock::iTimer> timer(Clock::CreateWin32Timer());
  int polls = 0;
  while (timer->Elapsed() < 5000) {
    ++polls;
    GenThread::SleepMs(50);
  }
  // 5000 / 50 gives 100 rounds; the next check reads 5000 and ends the loop.
  EXPECT_EQ(polls, 100);
  EXPECT_EQ(fake.slept_ms(), 5000);
}

TEST(TimerTest, SystemStopwatchAdvances) {
  std::unique_ptr<Clock::iTimer> timer(Clock::CreateWin32Timer());
  GenThread::SleepMs(20);
  // A real sleep may overrun, so there is a lower bound only.
  EXPECT_GE(timer->Elapsed(), 19);
}

}  // namespace
