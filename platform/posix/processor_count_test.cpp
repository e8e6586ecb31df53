// The processor count follows the affinity mask a process was started with
// (taskset, a container's CPU set), not the machine's count.
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/thread.h"

namespace {

TEST(ProcessorCountTest, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  const int allowed = CPU_COUNT(&saved);
  EXPECT_EQ(platform::ProcessorCount(), static_cast<uint32_t>(allowed));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const uint32_t narrowed = platform::ProcessorCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
