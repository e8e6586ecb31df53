/*
 * Tests the space tracker's bookkeeping through ranges that are marked used, freed, searched and
 * peeked at. The helper With builds a tracker holding a chosen set of free ranges, a test then
 * makes its calls, and Blocks turns what is left into [begin, end) pairs for comparison with an
 * expected list. Since results are compared as whole lists, a stray, unmerged or misordered block
 * fails a test as surely as a missing one. No archive is needed: the trackers get a size and a
 * null pointer.
 */
#include "archive/space_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using YAV::INTERNAL::FreeBlock;
using YAV::INTERNAL::SpaceTrackerV5;

// Converts offset and size to a half-open range, so a block at 2080 of 20 bytes becomes {2080,
// 2100}. The tracker's own order is kept, so the comparisons check order too.
std::vector<std::pair<uint64_t, uint64_t>> Blocks(const SpaceTrackerV5& t) {
  std::vector<FreeBlock> blocks;
  t.GetFreeBlocks(&blocks);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const FreeBlock& b : blocks) out.emplace_back(b.offset, b.offset + b.size);
  return out;
}

// A tracker whose free space is exactly the given [begin, end) ranges.
std::unique_ptr<SpaceTrackerV5> With(std::vector<std::pair<uint64_t, uint64_t>> ranges,
                                     uint64_t size = 10000) {
  auto t = std::make_unique<SpaceTrackerV5>(size, nullptr);
  // A new tracker starts with its whole size free, so everything is taken first and the wanted
  // ranges are then given back.
  t->MarkUsed(0, size, true);
  for (auto& r : ranges) t->AddFreeBlock(r.first, r.second - r.first);
  return t;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// With true as the last argument an overlap with used space still counts as success; with false
// the same call returns false.
TEST(SpaceTracker, ReservedAreaOfNewArchive) {
  SpaceTrackerV5 t(512, nullptr);
  EXPECT_TRUE(t.MarkUsed(0, 36, false));
  EXPECT_TRUE(t.MarkUsed(0, 512, true));
  EXPECT_EQ(Blocks(t), Ranges{});

  SpaceTrackerV5 strict(1000, nullptr);
  EXPECT_TRUE(strict.MarkUsed(0, 36, false));
  EXPECT_FALSE(strict.MarkUsed(0, 512, false));      // overlap reported...
  EXPECT_EQ(Blocks(strict), (Ranges{{512, 1000}}));  // ...the free part taken all the same
}

// The result tells whether the whole range was free, while `after` shows that its free part is
// taken either way. Marking 550 to 650 with 600 to 900 free returns false and leaves 650 to 900.
TEST(SpaceTracker, MarkUsedAcrossAndInside) {
  struct Case {
    const char* what;
    Ranges free;
    uint64_t offset, length;
    bool ok;
    Ranges after;
  } cases[] = {
      {"spans a used gap", {{600, 700}, {800, 900}}, 600, 300, false, {}},
      {"inside one block", {{600, 900}}, 650, 100, true, {{600, 650}, {750, 900}}},
      {"front of a block", {{600, 900}}, 600, 100, true, {{700, 900}}},
      {"tail of a block", {{600, 900}}, 800, 100, true, {{600, 800}}},
      {"starts in use", {{600, 900}}, 550, 100, false, {{650, 900}}},
      {"wholly in use", {{600, 900}}, 100, 50, false, {{600, 900}}},
      {"length zero", {{600, 900}}, 100, 0, true, {{600, 900}}},
  };
  for (const Case& c : cases) {
    auto owned = With(c.free);
    SpaceTrackerV5& t = *owned;
    EXPECT_EQ(t.MarkUsed(c.offset, c.length, false), c.ok) << c.what;
    EXPECT_EQ(Blocks(t), c.after) << c.what;
  }
}

// A freed range joins a block that touches it on either side. Freeing 700 to 800 between 600-700
// and 800-900 leaves one block, 600 to 900.
TEST(SpaceTracker, FreeingMergesNeighbours) {
  struct Case {
    const char* what;
    Ranges free;
    uint64_t offset, length;
    Ranges after;
  } cases[] = {
      {"between two", {{600, 700}, {800, 900}}, 700, 100, {{600, 900}}},
      {"after one", {{600, 700}}, 700, 50, {{600, 750}}},
      {"before one", {{800, 900}}, 700, 100, {{700, 900}}},
      {"alone", {{600, 700}}, 750, 10, {{600, 700}, {750, 760}}},
      {"zero length is not recorded", {{600, 700}}, 5000, 0, {{600, 700}}},
  };
  for (const Case& c : cases) {
    auto owned = With(c.free);
    SpaceTrackerV5& t = *owned;
    uint64_t before = t.GetTotalFree();
    EXPECT_TRUE(t.AddFreeBlock(c.offset, c.length));
    EXPECT_EQ(Blocks(t), c.after) << c.what;
    // Merging must not change the sum: the total grows by exactly the freed length.
    EXPECT_EQ(t.GetTotalFree(), before + c.length) << c.what;
  }
}

TEST(SpaceTracker, BestFitAndFirstFit) {
  const Ranges free = {{1000, 1300}, {2000, 2100}, {5000, 5100}};
  {
    auto owned = With(free);
    SpaceTrackerV5& t = *owned;
    EXPECT_EQ(t.FindFreeBlock(80), 2000u);  // smallest fit, lowest of equal sizes
    EXPECT_EQ(Blocks(t), (Ranges{{1000, 1300}, {2080, 2100}, {5000, 5100}}));
  }
  {
    auto owned = With(free);
    SpaceTrackerV5& t = *owned;
    EXPECT_EQ(t.FindFirstFreeBlock(80), 1000u);
    EXPECT_EQ(Blocks(t), (Ranges{{1080, 1300}, {2000, 2100}, {5000, 5100}}));
  }
  {
    auto owned = With(free);
    SpaceTrackerV5& t = *owned;
    EXPECT_EQ(t.FindFreeBlock(100), 2000u);  // exact fit drops the block
    EXPECT_EQ(Blocks(t), (Ranges{{1000, 1300}, {5000, 5100}}));
  }
  {
    auto owned = With(free);
    SpaceTrackerV5& t = *owned;
    // 301 is one more than the largest block, 1000 to 1300, so both searches return 0 and must
    // leave the blocks alone.
    EXPECT_EQ(t.FindFreeBlock(301), 0u);
    EXPECT_EQ(t.FindFirstFreeBlock(301), 0u);
    EXPECT_EQ(Blocks(t), free);
    EXPECT_EQ(t.GetTotalFree(), 500u);
  }
}

TEST(SpaceTracker, EqualSizesStayApartAndTieOnOffset) {
  // Inserted high offset first: the size index must not keep insertion order.
  auto owned = With({{7000, 7100}, {3000, 3100}, {5000, 5100}});
  SpaceTrackerV5& t = *owned;
  EXPECT_EQ(t.FindFreeBlock(100), 3000u);
  EXPECT_EQ(t.FindFreeBlock(100), 5000u);
  EXPECT_EQ(t.FindFreeBlock(100), 7000u);
  EXPECT_EQ(t.FindFreeBlock(100), 0u);
}

TEST(SpaceTracker, PeekDoesNotTake) {
  auto owned = With({{900, 950}, {2000, 2500}});
  SpaceTrackerV5& t = *owned;
  FreeBlock b;
  ASSERT_TRUE(t.PeekFirstFreeBlock(&b, 0));
  EXPECT_EQ(b.offset, 900u);
  // The second argument is a minimum size: the 50-byte block at 900 is passed over for the one at
  // 2000.
  ASSERT_TRUE(t.PeekFirstFreeBlock(&b, 100));
  EXPECT_EQ(b.offset, 2000u);
  EXPECT_FALSE(t.PeekFirstFreeBlock(&b, 1000));
  EXPECT_EQ(Blocks(t), (Ranges{{900, 950}, {2000, 2500}}));
}

}  // namespace
