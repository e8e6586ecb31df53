/*
 * Checks that time goes through whichever source is installed, first with fakes and then against
 * the real platform clocks. The fake cases need no real waiting, while the system case sleeps for
 * 10 milliseconds. The first test expects the system source at its start and leaves it installed
 * at its end.
 */
#include "foundation/time_source.h"

#include <gtest/gtest.h>

#include "foundation/thread.h"
#include "platform/clock.h"
#include "tests/support/fake_time_source.h"

namespace {

using testing_support::FakeTimeSource;
using testing_support::ScopedTimeSource;

TEST(TimeSourceTest, SetterReturnsThePreviousSourceAndNullMeansSystem) {
  EXPECT_EQ(Clock::CurrentTimeSource(), Clock::SystemTimeSource());
  FakeTimeSource a, b;
  EXPECT_EQ(Clock::SetTimeSource(&a), Clock::SystemTimeSource());
  EXPECT_EQ(Clock::SetTimeSource(&b), &a);
  EXPECT_EQ(Clock::CurrentTimeSource(), &b);
  EXPECT_EQ(Clock::SetTimeSource(nullptr), &b);
  EXPECT_EQ(Clock::CurrentTimeSource(), Clock::SystemTimeSource());
}

TEST(TimeSourceTest, SleepsAndClocksGoThroughTheInstalledSource) {
  FakeTimeSource fake(86400 * 365);
  ScopedTimeSource installed(&fake);
  const int64_t start = Clock::MonotonicMs();
  GenThread::SleepMs(30000);  // returns at once
  EXPECT_EQ(Clock::MonotonicMs() - start, 30000);
  // The fake starts 365 days into 1970, which is 1 January 1971 at 00:00:00, and the sleep moves
  // it on 30 seconds.
  EXPECT_EQ(Clock::WallSeconds(), 86400 * 365 + 30);
  EXPECT_EQ(fake.sleep_count(), 1);

  // One hour of offset turns 00:00:30 into 01:00:30 on the same day.
  fake.set_local_offset_seconds(3600);
  Clock::LocalTime local;
  ASSERT_TRUE(Clock::LocalTimeAt(Clock::WallSeconds(), &local));
  EXPECT_EQ(local.year, 1971);
  EXPECT_EQ(local.month, 1);
  EXPECT_EQ(local.day, 1);
  EXPECT_EQ(local.hour, 1);
  EXPECT_EQ(local.second, 30);
}

TEST(TimeSourceTest, SystemSourceFollowsThePlatformClocks) {
  Clock::iTimeSource* system = Clock::SystemTimeSource();
  const int64_t wall = platform::WallClockSeconds();
  EXPECT_LE(wall, system->WallSeconds());
  // The second may tick over between the two reads, so a test for equality could fail.
  EXPECT_LE(system->WallSeconds() - wall, 2);

  const int64_t before = system->MonotonicMs();
  system->Sleep(10);
  EXPECT_GE(system->MonotonicMs() - before, 10);

  Clock::LocalTime local;
  ASSERT_TRUE(system->LocalTimeAt(wall, &local));
  EXPECT_GE(local.year, 2020);
  EXPECT_GE(local.month, 1);
  EXPECT_LE(local.month, 12);
  EXPECT_GE(local.day, 1);
  EXPECT_LE(local.day, 31);
}

}  // namespace
