/*
 * Keeps the free byte ranges of an archive in two indexes, one ordered by offset and one by size,
 * with a running total. Insert and Erase are the primitives that keep all three in step; the other
 * changes to blocks go through them. A tracker starts with the whole file free, so the ranges in
 * use must be marked before space is taken from it. Taking space splits a block, and giving it
 * back joins the range with the free blocks that touch it. The peek methods only read.
 */
#include "archive/space_tracker.h"

#include "foundation/logger.h"
#include "archive/base_archive.h"
#include "archive/format.h"

namespace YAV {
namespace INTERNAL {

SpaceTrackerV5::SpaceTrackerV5(uint64_t file_size, Logger::iLogger* logger) : logger_(logger) {
  Reset(file_size);
}

void SpaceTrackerV5::Reset(uint64_t file_size) {
  by_size_.clear();
  by_offset_.clear();
  total_free_ = 0;
  if (file_size > 0) Insert(0, file_size);
}

// No block may be recorded at `offset` yet: the map would overwrite its size while the old pair
// stayed in by_size_ and in the total.
void SpaceTrackerV5::Insert(uint64_t offset, uint64_t size) {
  by_size_.emplace(size, offset);
  by_offset_[offset] = size;
  total_free_ += size;
}

// `size` must be the recorded size, or the pair stays in by_size_ and the total drifts.
void SpaceTrackerV5::Erase(uint64_t offset, uint64_t size) {
  by_size_.erase({size, offset});
  by_offset_.erase(offset);
  total_free_ -= size;
}

// Walks the free blocks that meet the range, removing each and putting back what sticks out on
// either side. With [0, 100) free, marking offset 20, length 30 leaves [0, 20) and [50, 100).
bool SpaceTrackerV5::MarkUsed(uint64_t offset, uint64_t length, bool overlap_allowed) {
  if (length == 0) return true;
  uint64_t start = offset;
  // Ranges reaching past 2^64 are clamped; no file is that large.
  const uint64_t end = (offset + length < offset) ? UINT64_MAX : offset + length;
  bool overlapped = false;
  while (start < end) {
    // The block containing `start`, else the first one at or after it.
    auto it = by_offset_.upper_bound(start);
    // upper_bound skips a block that begins exactly at `start`, so the block before it is the only
    // one that can contain `start`.
    bool found = false;
    if (it != by_offset_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second > start) {
        it = prev;
        found = true;
      }
    }
    if (!found) {
      if (it == by_offset_.end() || it->first >= end) {
        overlapped = true;  // [start, end) lies wholly in used space
        break;
      }
    }
    // Copied out because Erase invalidates the iterator.
    const uint64_t b_off = it->first;
    const uint64_t b_size = it->second;
    const uint64_t b_end = b_off + b_size;
    Erase(b_off, b_size);
    if (b_off < start) {
      Insert(b_off, start - b_off);
    } else if (b_off > start) {
      // The bytes from `start` up to this block were not free.
      overlapped = true;
    }
    if (b_end > end) {
      Insert(end, b_end - end);
      start = end;
    } else {
      start = b_end;
    }
  }
  if (overlapped && !overlap_allowed) {
    Logger::Log(logger_, 0, "Used block Off:0x%I64x Len:0x%08x overlaps with existing data!",
                offset, static_cast<uint32_t>(length));
    return false;
  }
  return true;
}

// The range must not overlap free space; this is not checked. With [0, 10) and [30, 40) free,
// adding offset 10, length 20 leaves the single block [0, 40).
bool SpaceTrackerV5::AddFreeBlock(uint64_t offset, uint64_t length) {
  // An empty file's block occupies nothing; a zero-size block would only
  // mislead the lowest-hole lookup of the repacker.
  if (length == 0) return true;
  auto upper = by_offset_.find(offset + length);
  auto lower = by_offset_.end();
  auto it = by_offset_.lower_bound(offset);
  if (it != by_offset_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == offset) lower = prev;
  }
  const bool has_lower = lower != by_offset_.end();
  const bool has_upper = upper != by_offset_.end();
  if (has_lower && has_upper) {
    const uint64_t l_off = lower->first, l_size = lower->second;
    const uint64_t u_off = upper->first, u_size = upper->second;
    Erase(l_off, l_size);
    Erase(u_off, u_size);
    Insert(l_off, l_size + length + u_size);
    Logger::Log(logger_, 8, "Merged free block with 2 adjoining blocks.");
  } else if (has_lower) {
    const uint64_t l_off = lower->first, l_size = lower->second;
    Erase(l_off, l_size);
    Insert(l_off, l_size + length);
    Logger::Log(logger_, 8, "Merged free block with adjoining blocks.");
  } else if (has_upper) {
    const uint64_t u_size = upper->second;
    Erase(offset + length, u_size);
    Insert(offset, length + u_size);
    Logger::Log(logger_, 8, "Merged free block with adjoining blocks.");
  } else {
    Insert(offset, length);
    Logger::Log(logger_, 8, "Added free block at offset 0x%I64x.", offset);
    return true;
  }
  Logger::Log(logger_, 8, "Merged free block at offset 0x%I64x.", offset);
  return true;
}

// Taking 30 bytes from a block of 100 at offset 4096 returns 4096 and leaves 70 free at 4126. An
// exact fit leaves no remainder.
uint64_t SpaceTrackerV5::TakeFront(uint64_t offset, uint64_t size, uint64_t length,
                                   const char* op) {
  Erase(offset, size);
  if (size > length) {
    Insert(offset + length, size - length);
    Logger::Log(logger_, 8, "Tracking partial free block remainder at offset 0x%I64x.",
                offset + length);
  }
  Logger::Log(logger_, 8, "%hs: Returned free block at offset 0x%I64x.", op, offset);
  return offset;
}

uint64_t SpaceTrackerV5::FindFreeBlock(uint64_t length) {
  // Pairs compare by size first. For length 60 among (50, 900), (80, 100) and (80, 200) this finds
  // (80, 100).
  auto it = by_size_.lower_bound({length, 0});
  if (it == by_size_.end() || length == 0) return 0;
  return TakeFront(it->second, it->first, length, "YAV::INTERNAL::SpaceTrackerV5::FindFreeBlock");
}

// Scans upwards by offset, so the cost grows with the number of blocks passed over. As 0 also
// means no fit, offset 0 must already be marked used.
uint64_t SpaceTrackerV5::FindFirstFreeBlock(uint64_t length) {
  if (length == 0) return 0;
  for (const auto& b : by_offset_) {
    if (b.second >= length) {
      return TakeFront(b.first, b.second, length,
                       "YAV::INTERNAL::SpaceTrackerV5::FindFirstFreeBlock");
    }
  }
  return 0;
}

void SpaceTrackerV5::GetFreeBlocks(std::vector<FreeBlock>* out) const {
  out->clear();
  out->reserve(by_offset_.size());
  for (const auto& b : by_offset_) out->push_back({b.first, b.second});
}

bool SpaceTrackerV5::PeekFirstFreeBlock(FreeBlock* out, uint64_t min_size) const {
  for (const auto& b : by_offset_) {
    if (b.second >= min_size) {
      *out = {b.first, b.second};
      return true;
    }
  }
  return false;
}

// A block that begins below `offset` is skipped even if it reaches past it.
bool SpaceTrackerV5::PeekFreeBlockFrom(uint64_t offset, FreeBlock* out) const {
  auto it = by_offset_.lower_bound(offset);
  if (it == by_offset_.end()) return false;
  *out = {it->first, it->second};
  return true;
}

bool SpaceTrackerV5::PeekLastFreeBlock(FreeBlock* out) const {
  if (by_offset_.empty()) return false;
  auto it = std::prev(by_offset_.end());
  *out = {it->first, it->second};
  return true;
}

iSpaceTracker* CreateSpaceTracker(iBaseArchive* handler) {
  if (handler->GetVersion() < kOldestVersion) {
    Logger::Log(handler->GetLogger(), 1,
                "Failed to create space tracker for archive version %u. Unsupported version.",
                handler->GetVersion());
    return nullptr;
  }
  return new SpaceTrackerV5(handler->GetFileSize(), handler->GetLogger());
}

}  // namespace INTERNAL
}  // namespace YAV
