#include "archive/repacker.h"

#include <algorithm>

#include "foundation/logger.h"
#include "archive/base_archive.h"
#include "archive/file_tracker.h"
#include "archive/space_tracker.h"
#include "foundation/timer.h"

namespace YAV {
namespace INTERNAL {

namespace {

constexpr int64_t kSliceMs = 1000;
// Blocks can be gigabytes; they are copied through one reused buffer.
constexpr uint64_t kCopyChunk = uint64_t{4} << 20;
// Files moved into one hole between two flushes. Each flush waits for the
// disk, so few large batches beat many small ones; the cap bounds the data
// a batch holds uncommitted.
constexpr uint64_t kMaxBatchBytes = uint64_t{256} << 20;
// Write-back is started up to a multiple of this, a multiple of any page size.
constexpr uint64_t kWriteBackAlign = uint64_t{64} << 10;
// The table lands at the region's start within three rounds (see
// ConsolidateFileTable); one more is slack.
constexpr int kMaxConsolidationRounds = 4;

const char kInitOp[] = "YAV::INTERNAL::RepackerV5::Initialize";
const char kTrimOp[] = "YAV::INTERNAL::RepackerV5::TrimFreeSpace";
const char kConsolidateOp[] = "YAV::INTERNAL::RepackerV5::ConsolidateFileTable";
const char kStepOp[] = "YAV::INTERNAL::RepackerV5::StepRepack";

}  // namespace

RepackerV5::RepackerV5(iBaseArchive* handler, iSpaceTracker* space, iFileTracker* files)
    : handler_(handler),
      space_(space),
      files_(files),
      logger_(handler->GetLogger()),
      timer_(Clock::CreateWin32Timer()) {}

RepackerV5::~RepackerV5() { delete timer_; }

bool RepackerV5::Initialize() {
  if (!handler_->MakeWritable()) {
    Logger::Log(logger_, 1, "%hs: Failed to reopen archive for write access.", kInitOp);
    return false;
  }
  std::vector<FileTableEntry> entries;
  files_->GetFileList(&entries);
  by_offset_.clear();
  for (const FileTableEntry& e : entries) by_offset_.emplace(OffsetKey{e.blockOffset, e.Id()}, e);
  // Space still held by unlisted blocks (a failed write, a duplicate id)
  // would stand between a hole and the files above it. The free space
  // before the rebuild matches the disk; a failed start falls back on it.
  std::vector<FreeBlock> free_before;
  space_->GetFreeBlocks(&free_before);
  const uint64_t size_before = handler_->GetFileSize();
  RebuildFreeSpace();
  if (!ConsolidateFileTable()) {
    KeepUsed(free_before, size_before);
    return false;
  }
  if (!TrimFreeSpace()) {
    Logger::Log(logger_, 1, "%hs: Failed to trim free space from archive.", kInitOp);
    KeepUsed(free_before, size_before);
    return false;
  }
  return true;
}

void RepackerV5::KeepUsed(const std::vector<FreeBlock>& free_before, uint64_t size_before) {
  uint64_t at = 0;
  for (const FreeBlock& b : free_before) {
    if (b.offset > at) space_->MarkUsed(at, b.offset - at, true);
    at = std::max(at, b.offset + b.size);
  }
  if (size_before > at) space_->MarkUsed(at, size_before - at, true);
}

void RepackerV5::RebuildFreeSpace() {
  space_->Reset(handler_->GetFileSize());
  space_->MarkUsed(0, kHeaderSize, false);
  space_->MarkUsed(0, kReservedSize, true);
  for (const TableExtent& t : files_->GetTables()) space_->MarkUsed(t.offset, t.byteSize, false);
  for (const auto& kv : by_offset_) {
    space_->MarkUsed(kv.second.blockOffset, kv.second.BlockLength(), false);
  }
}

bool RepackerV5::TrimFreeSpace() {
  FreeBlock last;
  if (!space_->PeekLastFreeBlock(&last)) return true;
  const uint64_t size = handler_->GetFileSize();
  if (last.offset + last.size != size) return true;
  // An empty file may sit inside the tail; its entry would be cleared at the
  // next open if its offset lay beyond the end.
  uint64_t cut = last.offset;
  for (auto it = by_offset_.lower_bound(OffsetKey{last.offset, 0}); it != by_offset_.end(); ++it) {
    cut = std::max(cut, it->second.blockOffset);
  }
  if (cut >= size) return true;
  if (!handler_->SetFileSize(cut)) {
    Logger::Log(logger_, 1, "%hs: Error truncating archive file.", kTrimOp);
    return false;
  }
  space_->MarkUsed(cut, size - cut, false);
  return true;
}

bool RepackerV5::CopyBlock(uint64_t from, uint64_t to, uint64_t length, const char* op,
                           uint64_t* written_back) {
  copy_buffer_.resize(static_cast<size_t>(std::min(length, kCopyChunk)));
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = std::min(length - done, kCopyChunk);
    if (!handler_->ReadRaw(copy_buffer_.data(), n, from + done)) {
      Logger::Log(logger_, 1, "%hs: Error reading file data at offset [%I64x] length [%08x].", op,
                  from, static_cast<uint32_t>(length));
      return false;
    }
    if (!handler_->WriteRaw(copy_buffer_.data(), n, to + done)) return false;
    done += n;
    // The disk writes what is done while the rest is copied, so the flush
    // that commits the moves has little left to wait for. Only whole
    // pages: one the next write lands in would make that write wait.
    const uint64_t ready = (to + done) & ~(kWriteBackAlign - 1);
    if (ready >= *written_back + kCopyChunk) {
      handler_->StartWriteBack(*written_back, ready - *written_back);
      *written_back = ready;
    }
  }
  return true;
}

bool RepackerV5::MoveFile(const FileTableEntry& entry, uint64_t to, bool to_end_of_file,
                          const char* op, uint64_t at_least) {
  const uint64_t length = entry.BlockLength();
  const uint64_t old_end = handler_->GetAppendOffset();
  if (to_end_of_file) to = std::max(old_end, at_least);
  // Data first, then the entry, then the old block may be reused: a crash
  // at any point leaves the entry pointing at a whole copy.
  uint64_t written_back = to;
  if (!CopyBlock(entry.blockOffset, to, length, op, &written_back) || !handler_->Flush()) {
    if (to_end_of_file) {
      Logger::Log(logger_, 1, "%hs: Error writing file data at end of archive.", op);
    } else {
      Logger::Log(logger_, 1, "%hs: Error writing file data at offset [%I64x] length [%08x].", op,
                  to, static_cast<uint32_t>(length));
    }
    return false;
  }
  FileTableEntry moved = entry;
  moved.blockOffset = to;
  if (!files_->Replace(entry.idHigh, entry.idLow, moved) || !handler_->Flush()) {
    Logger::Log(logger_, 1, "%hs: Error updating file entry.", op);
    return false;
  }
  if (!to_end_of_file) space_->MarkUsed(to, length, false);
  // The gap a move past the end leaves is free space of the grown file.
  if (to_end_of_file && to > old_end) space_->AddFreeBlock(old_end, to - old_end);
  space_->AddFreeBlock(entry.blockOffset, length);
  by_offset_.erase(OffsetKey{entry.blockOffset, entry.Id()});
  by_offset_.emplace(OffsetKey{to, entry.Id()}, moved);
  return true;
}

bool RepackerV5::FillHole(const FreeBlock& hole,
                          std::map<OffsetKey, FileTableEntry>::iterator first) {
  std::vector<FileTableEntry> batch;
  std::vector<uint64_t> targets;
  uint64_t at = hole.offset;
  const uint64_t end = hole.offset + hole.size;
  uint64_t bytes = 0;
  uint64_t written_back = hole.offset;
  // Every target lies in space that was free before the batch began, so no
  // file's only copy is overwritten.
  for (auto it = first; it != by_offset_.end(); ++it) {
    const FileTableEntry& e = it->second;
    const uint64_t length = e.BlockLength();
    if (length > end - at || (!batch.empty() && bytes + length > kMaxBatchBytes)) break;
    // A batch may take far longer than the slice; it ends when the slice does.
    if (!batch.empty() && timer_->Elapsed() >= kSliceMs) break;
    Logger::Log(logger_, 4, "%hs: Moving file data from offset [%I64x] to free block", kStepOp,
                e.blockOffset);
    if (!CopyBlock(e.blockOffset, at, length, kStepOp, &written_back)) {
      Logger::Log(logger_, 1, "%hs: Error writing file data at offset [%I64x] length [%08x].",
                  kStepOp, at, static_cast<uint32_t>(length));
      return false;
    }
    batch.push_back(e);
    targets.push_back(at);
    at += length;
    bytes += length;
  }
  if (!handler_->Flush()) {
    Logger::Log(logger_, 1, "%hs: Error writing file data at offset [%I64x] length [%08x].",
                kStepOp, hole.offset, static_cast<uint32_t>(bytes));
    return false;
  }
  size_t listed = 0;
  while (listed < batch.size()) {
    FileTableEntry moved = batch[listed];
    moved.blockOffset = targets[listed];
    if (!files_->Replace(moved.idHigh, moved.idLow, moved)) break;
    ++listed;
  }
  const bool ok = listed == batch.size() && handler_->Flush();
  for (size_t i = 0; i < listed; ++i) {
    const FileTableEntry& old = batch[i];
    FileTableEntry moved = old;
    moved.blockOffset = targets[i];
    space_->MarkUsed(targets[i], old.BlockLength(), false);
    // Until the entries are known to be on the disk the old copies stay.
    if (ok) space_->AddFreeBlock(old.blockOffset, old.BlockLength());
    by_offset_.erase(OffsetKey{old.blockOffset, old.Id()});
    by_offset_.emplace(OffsetKey{moved.blockOffset, moved.Id()}, moved);
  }
  if (!ok) Logger::Log(logger_, 1, "%hs: Error updating file entry.", kStepOp);
  return ok;
}

bool RepackerV5::ConsolidateOnce(uint64_t* region_start) {
  FreeBlock lowest;
  if (!space_->PeekFirstFreeBlock(&lowest, 0)) {
    *region_start = 0;
    return true;
  }
  uint64_t start = std::min(handler_->GetFileSize(), lowest.offset);
  const FileTableEntry* first_file = nullptr;
  for (const auto& kv : by_offset_) {
    if (kv.second.BlockLength() > 0) {
      first_file = &kv.second;
      break;
    }
  }
  if (first_file != nullptr) start = std::min(start, first_file->blockOffset);
  const uint64_t lowest_table = files_->GetLowestTableOffset();
  if (lowest_table != 0) start = std::min(start, lowest_table);
  start = std::max(start, kReservedSize);
  const uint64_t region_end = start + files_->GetConsolidatedTableSize();
  // Empty files occupy nothing and stay where they are.
  for (;;) {
    auto it = std::find_if(by_offset_.begin(), by_offset_.end(),
                           [](const auto& kv) { return kv.second.BlockLength() > 0; });
    if (it == by_offset_.end() || it->second.blockOffset >= region_end) break;
    const FileTableEntry entry = it->second;
    Logger::Log(logger_, 4, "%hs: Moving data at offset [%I64x] to end.", kConsolidateOp,
                entry.blockOffset);
    // Straight past the region: moving to an end that lies inside it would
    // move the same file again and again, a few bytes further each time.
    if (!MoveFile(entry, 0, true, kConsolidateOp, region_end)) return false;
  }
  std::vector<FileTableEntry> entries;
  if (!files_->ReleaseAllTables(&entries)) {
    Logger::Log(logger_, 1, "%hs: Error preparing archive for table consolidation.",
                kConsolidateOp);
    return false;
  }
  if (!files_->WriteFileList(entries)) {
    Logger::Log(logger_, 1, "%hs: Error storing consolidated table.", kConsolidateOp);
    return false;
  }
  *region_start = start;
  return true;
}

bool RepackerV5::ConsolidateFileTable() {
  // The new table may not overwrite a live one, so it lands at the region's
  // start only once no old table lies in the way. A table placed higher is
  // freed by the next round, which then finds the region empty.
  for (int round = 0; round < kMaxConsolidationRounds; ++round) {
    uint64_t start = 0;
    if (!ConsolidateOnce(&start)) return false;
    if (start == 0 || files_->GetLowestTableOffset() == start) return true;
    RebuildFreeSpace();
  }
  return true;
}

bool RepackerV5::StepRepack() {
  timer_->Reset();
  if (timer_->Elapsed() >= kSliceMs) return true;
  for (;;) {
    FreeBlock hole;
    if (!space_->PeekFreeBlockFrom(floor_, &hole)) {
      Logger::Log(logger_, 4, "%hs: No free list entries. Repack complete.", kStepOp);
      complete_ = true;
      return true;
    }
    auto next = by_offset_.upper_bound(OffsetKey{hole.offset, UINT64_MAX});
    if (next == by_offset_.end()) {
      Logger::Log(logger_, 4, "%hs: No files afer offset [%I64x]. Repack complete.", kStepOp,
                  hole.offset);
      TrimFreeSpace();
      complete_ = true;
      return true;
    }
    const uint64_t hole_end = hole.offset + hole.size;
    auto pick = next;
    bool to_end = false;
    if (next->second.BlockLength() > hole.size) {
      if (next->second.blockOffset == hole_end) {
        // Its old block joins the hole, which so grows towards the files.
        to_end = true;
      } else {
        // Something that is no listed file lies between the hole and the
        // next file; sending files past it to the end would never close the
        // hole. Fill it with the lowest file that fits, else leave it.
        pick = std::find_if(next, by_offset_.end(),
                            [&](const auto& kv) { return kv.second.BlockLength() <= hole.size; });
        if (pick == by_offset_.end()) {
          floor_ = hole_end;
          continue;
        }
      }
    }
    if (to_end) {
      const FileTableEntry entry = pick->second;
      Logger::Log(logger_, 4, "%hs: Moving file data from offset [%I64x] to end of archive",
                  kStepOp, entry.blockOffset);
      if (!MoveFile(entry, 0, true, kStepOp)) return false;
    } else if (!FillHole(hole, pick)) {
      return false;
    }
    if (timer_->Elapsed() >= kSliceMs) return true;
  }
}

iRepacker* CreateRepacker(iBaseArchive* handler, iSpaceTracker* space, iFileTracker* files) {
  if (handler->GetVersion() < kCurrentVersion) {
    Logger::Log(handler->GetLogger(), 1,
                "Failed to create repacker for archive version %u. Unsupported version.",
                handler->GetVersion());
    return nullptr;
  }
  return new RepackerV5(handler, space, files);
}

}  // namespace INTERNAL
}  // namespace YAV
