/*
 * Keeps one process-wide allocation limit in atomics, which the guard object sets and clears and
 * LimitedAllocate checks on each call.
 */
#include "tests/support/allocation_limit.h"

#include <atomic>
#include <cstdlib>

namespace testing_support {

namespace {

std::atomic<size_t> g_limit{0};  // 0: no limit
std::atomic<int> g_allowed{0};
std::atomic<int> g_refused{0};

}  // namespace

ScopedAllocationLimit::ScopedAllocationLimit(size_t bytes, int allowed) {
  g_allowed = allowed;
  g_refused = 0;
  // Set last, so that a thread which sees the new limit also finds both counters ready.
  g_limit = bytes;
}

ScopedAllocationLimit::~ScopedAllocationLimit() { g_limit = 0; }

int ScopedAllocationLimit::refused() const { return g_refused; }

void* LimitedAllocate(size_t bytes) {
  const size_t limit = g_limit;
  // Only requests that reach the limit use up the allowance: with allowed 2, fetch_sub returns 2,
  // 1, then 0, so the third is refused.
  if (limit != 0 && bytes >= limit && g_allowed.fetch_sub(1) <= 0) {
    ++g_refused;
    return nullptr;
  }
  // malloc(0) may return null, which callers would take for a refusal.
  return std::malloc(bytes > 0 ? bytes : 1);
}

void LimitedFree(void* block) { std::free(block); }

}  // namespace testing_support
