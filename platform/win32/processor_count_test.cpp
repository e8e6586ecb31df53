// The processor count follows the process's affinity mask, which a player
// may narrow ("start /affinity", the task manager), not the machine's count.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/thread.h"

namespace {

TEST(ProcessorCountTest, FollowsTheAffinityMask) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  uint32_t allowed = 0;
  for (DWORD_PTR m = process; m != 0; m &= m - 1) ++allowed;
  EXPECT_EQ(platform::ProcessorCount(), allowed);
  const DWORD_PTR lowest = process & (~process + 1);
  if (!SetProcessAffinityMask(GetCurrentProcess(), lowest)) {
    GTEST_SKIP() << "SetProcessAffinityMask is refused here (Wine may not narrow a process's "
                    "mask; Windows lets a process narrow its own)";
  }
  const uint32_t narrowed = platform::ProcessorCount();
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
