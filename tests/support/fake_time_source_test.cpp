/*
 * Checks the calendar arithmetic against known dates, then the way sleeping and setting the time
 * move the two clocks. Nothing here waits for real, as the real sleep cap stays at its default of
 * 0.
 */
#include "tests/support/fake_time_source.h"

#include <gtest/gtest.h>

namespace {

using testing_support::BreakDownUtc;
using testing_support::FakeTimeSource;

TEST(FakeTimeSourceTest, BreaksDownUtcDates) {
  struct Case {
    int64_t seconds;
    int year, month, day, hour, minute, second;
  };
  // The last row is the one with a negative time: it needs the borrowed day in BreakDownUtc.
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},      // leap day of a 400-year
      {1709251199, 2024, 2, 29, 23, 59, 59},  // just before midnight
      {1709251200, 2024, 3, 1, 0, 0, 0},
      {1735689599, 2024, 12, 31, 23, 59, 59},
      {-1, 1969, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    Clock::LocalTime t;
    BreakDownUtc(c.seconds, &t);
    EXPECT_EQ(t.year, c.year) << c.seconds;
    EXPECT_EQ(t.month, c.month) << c.seconds;
    EXPECT_EQ(t.day, c.day) << c.seconds;
    EXPECT_EQ(t.hour, c.hour) << c.seconds;
    EXPECT_EQ(t.minute, c.minute) << c.seconds;
    EXPECT_EQ(t.second, c.second) << c.seconds;
  }
}

TEST(FakeTimeSourceTest, SleepAdvancesBothClocksAndRunsTheHook) {
  FakeTimeSource fake(100);
  int64_t hook_saw = -1;
  // Reading the clock inside the hook proves two things: the clocks move before the hook runs, and
  // the lock is free by then, or this call would hang.
  fake.set_sleep_hook([&](uint32_t) { hook_saw = fake.MonotonicMs(); });
  const int64_t start = fake.MonotonicMs();
  fake.Sleep(1500);
  EXPECT_EQ(hook_saw, start + 1500);
  fake.Sleep(600);
  // 100000 + 1500 + 600 = 102100 ms, which rounds down to 102 s.
  EXPECT_EQ(fake.WallSeconds(), 102);  // 2.1 s later
  EXPECT_EQ(fake.sleep_count(), 2);
  EXPECT_EQ(fake.slept_ms(), 2100);
  fake.SetWallSeconds(50);
  EXPECT_EQ(fake.WallSeconds(), 50);
  // Setting the wall clock back must leave the monotonic clock where the sleeps put it.
  EXPECT_EQ(fake.MonotonicMs(), start + 2100);
}

}  // namespace
