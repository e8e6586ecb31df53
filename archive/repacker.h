// The step-wise repack: moves files down into the holes of an archive so
// that its free space collects at the end and can be cut off. Each step
// returns after about a second of work. Used only by the thread that uses
// its archive; nothing else may change the archive while a repack runs.
#ifndef TRELVAN_ARCHIVE_REPACKER_H_
#define TRELVAN_ARCHIVE_REPACKER_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "archive/format.h"
#include "archive/space_tracker.h"

namespace Clock {
class iTimer;
}
namespace Logger {
class iLogger;
}

namespace YAV {
namespace INTERNAL {

class iBaseArchive;
class iFileTracker;

class iRepacker {
 public:
  virtual ~iRepacker() = default;
  // Makes the archive writable, consolidates the tables low in the file,
  // rebuilds the free space from what is listed and trims the tail. False
  // (and a log line) when any step fails; the archive stays consistent and
  // no space that was in use before is left free.
  virtual bool Initialize() = 0;
  // Moves files until about 1000 ms have passed or nothing is left to move.
  // True while all is well, finished or not; false after an error, which
  // leaves every file readable.
  virtual bool StepRepack() = 0;
  virtual bool IsComplete() const = 0;
};

class RepackerV5 : public iRepacker {
 public:
  RepackerV5(iBaseArchive* handler, iSpaceTracker* space, iFileTracker* files);
  ~RepackerV5() override;
  RepackerV5(const RepackerV5&) = delete;
  RepackerV5& operator=(const RepackerV5&) = delete;

  bool Initialize() override;
  bool StepRepack() override;
  bool IsComplete() const override { return complete_; }

 private:
  using OffsetKey = std::pair<uint64_t, uint64_t>;  // (block offset, id)

  bool TrimFreeSpace();
  bool ConsolidateFileTable();
  // One consolidation; `region_start` gets where the table was meant to go
  // (0 when there was no free space and nothing was done).
  bool ConsolidateOnce(uint64_t* region_start);
  void RebuildFreeSpace();
  // After a failed start: takes back out of the free space whatever was in
  // use before the rebuild. Until the consolidated table is the listing the
  // old tables still list a duplicate id's block, and a failed final flush
  // may leave them the listing; only space free both before and now is
  // surely unreferenced.
  void KeepUsed(const std::vector<FreeBlock>& free_before, uint64_t size_before);
  // Copies a block, flushes, points the entry at the copy, flushes, and
  // only then gives the old block back.
  // A move to the end of the file goes no lower than `at_least`.
  bool MoveFile(const FileTableEntry& entry, uint64_t to, bool to_end_of_file, const char* op,
                uint64_t at_least = 0);
  // `written_back` is where the run being written starts its unflushed
  // part; it moves up as write-back is started behind the copy.
  bool CopyBlock(uint64_t from, uint64_t to, uint64_t length, const char* op,
                 uint64_t* written_back);
  // Moves the files from `first` on, in offset order, into `hole` for as
  // long as they fit one after another and the slice lasts, with one flush
  // for their data and one for their entries before any old block is
  // given back.
  bool FillHole(const FreeBlock& hole, std::map<OffsetKey, FileTableEntry>::iterator first);

  iBaseArchive* handler_;
  iSpaceTracker* space_;
  iFileTracker* files_;
  Logger::iLogger* logger_;
  bool complete_ = false;
  // Holes below this offset can take no file that lies above them.
  uint64_t floor_ = 0;
  // Two entries may share an offset (empty files), so the id is part of the key.
  std::map<OffsetKey, FileTableEntry> by_offset_;
  Clock::iTimer* timer_;
  std::vector<uint8_t> copy_buffer_;
};

// A repacker for versions 5 and up; null (and a log line) below. The caller
// owns the result and deletes it; the arguments are not owned.
iRepacker* CreateRepacker(iBaseArchive* handler, iSpaceTracker* space, iFileTracker* files);

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_REPACKER_H_
