// Free-space tracking of an open archive: which byte ranges belong to no
// header, table or file block. Best fit for blocks, first fit for tables,
// merging on free. Used only by the thread that uses its archive.
#ifndef TRELVAN_ARCHIVE_SPACE_TRACKER_H_
#define TRELVAN_ARCHIVE_SPACE_TRACKER_H_

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Logger {
class iLogger;
}

namespace YAV {
namespace INTERNAL {

class iBaseArchive;

struct FreeBlock {
  uint64_t offset = 0;
  uint64_t size = 0;
};

class iSpaceTracker {
 public:
  virtual ~iSpaceTracker() = default;
  // Takes [offset, offset + length) out of the free space. Returns false
  // (and logs) when part of it was already in use and overlap is not
  // allowed; the free parts are taken either way.
  virtual bool MarkUsed(uint64_t offset, uint64_t length, bool overlap_allowed) = 0;
  // Gives back a range that is in use, merging it with free neighbours. A
  // range of length 0 is not recorded. Always true.
  virtual bool AddFreeBlock(uint64_t offset, uint64_t length) = 0;
  // Best fit: takes `length` bytes from the front of the smallest block that
  // holds them (lowest offset among equal sizes). 0 when none is large enough.
  virtual uint64_t FindFreeBlock(uint64_t length) = 0;
  // First fit: as FindFreeBlock, but from the lowest block large enough.
  virtual uint64_t FindFirstFreeBlock(uint64_t length) = 0;
  // Replaces `out` by every free block, ascending by offset.
  virtual void GetFreeBlocks(std::vector<FreeBlock>* out) const = 0;
  // The lowest block of at least `min_size` bytes, not taken; false if none.
  virtual bool PeekFirstFreeBlock(FreeBlock* out, uint64_t min_size) const = 0;
  // The lowest block that begins at or after `offset`; false if none.
  virtual bool PeekFreeBlockFrom(uint64_t offset, FreeBlock* out) const = 0;
  // The highest free block; false if none.
  virtual bool PeekLastFreeBlock(FreeBlock* out) const = 0;
  // Sum of the sizes of all free blocks.
  virtual uint64_t GetTotalFree() const = 0;
  // Forgets every block and starts again with the whole file, [0, size), free.
  virtual void Reset(uint64_t file_size) = 0;
};

class SpaceTrackerV5 : public iSpaceTracker {
 public:
  // The whole file, [0, file_size), starts as one free block.
  SpaceTrackerV5(uint64_t file_size, Logger::iLogger* logger);
  ~SpaceTrackerV5() override = default;
  SpaceTrackerV5(const SpaceTrackerV5&) = delete;
  SpaceTrackerV5& operator=(const SpaceTrackerV5&) = delete;

  bool MarkUsed(uint64_t offset, uint64_t length, bool overlap_allowed) override;
  bool AddFreeBlock(uint64_t offset, uint64_t length) override;
  uint64_t FindFreeBlock(uint64_t length) override;
  uint64_t FindFirstFreeBlock(uint64_t length) override;
  void GetFreeBlocks(std::vector<FreeBlock>* out) const override;
  bool PeekFirstFreeBlock(FreeBlock* out, uint64_t min_size) const override;
  bool PeekFreeBlockFrom(uint64_t offset, FreeBlock* out) const override;
  bool PeekLastFreeBlock(FreeBlock* out) const override;
  uint64_t GetTotalFree() const override { return total_free_; }
  void Reset(uint64_t file_size) override;

 private:
  void Insert(uint64_t offset, uint64_t size);
  void Erase(uint64_t offset, uint64_t size);
  // Takes `length` from the front of the block at `offset` of `size` bytes.
  uint64_t TakeFront(uint64_t offset, uint64_t size, uint64_t length, const char* op);

  Logger::iLogger* logger_;
  // (size, offset): best fit breaks ties by the lowest offset.
  std::set<std::pair<uint64_t, uint64_t>> by_size_;
  std::map<uint64_t, uint64_t> by_offset_;  // offset -> size
  uint64_t total_free_ = 0;
};

// Creates the tracker for an archive version; null (and a log line) for
// versions below 4. The caller owns the result and deletes it.
iSpaceTracker* CreateSpaceTracker(iBaseArchive* handler);

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_SPACE_TRACKER_H_
