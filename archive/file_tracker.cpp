/*
 * Loads the chain of file tables into memory and keeps that picture in step with the disk.
 * Initialize must run first: it claims tables and file blocks in the space tracker and fills the
 * entry map, the free slots and the table list that the other methods work from. AddEntry takes a
 * free slot and extends the chain when none is left, while WriteFileList swaps the whole chain for
 * one table; both put a new table on disk before anything points at it. Adding, removing and
 * consolidating only mark the header counts as stale, and StoreHeaderCounts writes them later.
 */
#include "archive/file_tracker.h"

#include <algorithm>

#include "foundation/logger.h"
#include "archive/base_archive.h"
#include "archive/space_tracker.h"

namespace YAV {
namespace INTERNAL {

namespace {

// Entries read from disk per read call: a default table is one read, and a
// damaged count cannot make one huge allocation.
constexpr uint32_t kEntriesPerRead = 32768;

// The 64-bit count keeps the product from wrapping for every 32-bit entry count. Six entries take
// 12 + 34 * 6 = 216 bytes.
uint64_t TableBytes(uint64_t count) { return kTableHeadSize + kEntrySize * count; }

}  // namespace

// Both pointers are borrowed and must outlive the tracker; the handler is used at once to fetch
// the logger, so it cannot be null.
FileTrackerV4::FileTrackerV4(iBaseArchive* handler, iSpaceTracker* space)
    : handler_(handler), space_(space), logger_(handler->GetLogger()) {}

// Leaves tables_ and last_table_ alone; both callers set those themselves.
void FileTrackerV4::Clear() {
  entries_.clear();
  free_slots_.clear();
  shadowed_.clear();
}

// Follows the links from the header until one is 0. Each table is checked for size, claimed as
// used and read before its link is followed. A bad table ends the walk through TruncateTableList,
// whose result becomes the result here, so a repaired archive opens with the tables read so far.
bool FileTrackerV4::Initialize() {
  Clear();
  tables_.clear();
  last_table_ = 0;
  uint64_t offset = 0;
  if (!handler_->Read(&offset, 8, kHeaderFirstTableOffset)) {
    Logger::Log(logger_, 0, "Failed to read initial file table offset from archive header.");
    return false;
  }
  uint32_t stored_size = 0;
  if (!handler_->Read(&stored_size, 4, kHeaderDefaultTableSizeOffset)) {
    Logger::Log(logger_, 0, "Failed to read default file table size from archive header.");
    return false;
  }
  default_table_size_ = EffectiveDefaultTableSize(stored_size);
  // A stored size that had to be replaced is written back by the next StoreHeaderCounts, not here,
  // since opening need not make the archive writable.
  if (default_table_size_ != stored_size) counts_changed_ = true;

  const uint64_t file_size = handler_->GetFileSize();
  while (offset != 0) {
    uint8_t head_bytes[kTableHeadSize];
    // Comparing before subtracting keeps the unsigned difference from wrapping. With a file of
    // 7000 bytes, a head at 6990 has only 10 bytes left and counts as outside.
    const bool inside = offset <= file_size && file_size - offset >= kTableHeadSize;
    if (!inside || !handler_->ReadRaw(head_bytes, kTableHeadSize, offset)) {
      Logger::Log(logger_, 1, "Failed to read file table at offset %I64x.", offset);
      // A head inside the file that does not read is a device error, not
      // damage: cutting there would lose the good tables behind it.
      return inside ? false : TruncateTableList();
    }
    FileTableHeader head;
    DecodeTableHeader(head_bytes, handler_->IsBigEndian(), &head);
    // The count comes from disk, so the size it implies is tested against the rest of the file
    // before any entry is read.
    const uint64_t bytes = TableBytes(head.entryCount);
    if (offset > file_size || bytes > file_size - offset ||
        !space_->MarkUsed(offset, bytes, false)) {
      Logger::Log(logger_, 1,
                  "File table at offset %I64x contains invalid table entry count %I64u.", offset,
                  static_cast<uint64_t>(head.entryCount));
      return TruncateTableList();
    }
    if (!ReadTableEntries(offset, head.entryCount)) {
      Logger::Log(logger_, 0, "Failed to read file table entries from table at offset %I64x.",
                  offset);
      return false;
    }
    // Recorded only after its entries were read, so last_table_ names the last good table, the one
    // whose link is cut if the next proves bad.
    tables_.push_back({offset, bytes});
    last_table_ = offset;
    offset = head.nextTableOffset;
  }
  return true;
}

// Sorts the slots of one table into listed files, shadowed duplicates and free slots. An entry
// whose block runs past the end of the file, or which the space tracker refuses, is zeroed on disk
// and its slot becomes free. False means a read or a repair failed, and Initialize then fails too.
bool FileTrackerV4::ReadTableEntries(uint64_t table_offset, uint32_t count) {
  const uint64_t file_size = handler_->GetFileSize();
  const bool big = handler_->IsBigEndian();
  std::vector<uint8_t> chunk;
  for (uint32_t first = 0; first < count;) {
    // Taking the minimum with what is left also keeps `first` from passing `count` or wrapping.
    const uint32_t n = std::min(count - first, kEntriesPerRead);
    chunk.resize(static_cast<size_t>(n) * kEntrySize);
    // Widened before multiplying, as a large table exceeds 32 bits. In a table at 2000, entry 2
    // lies at 2000 + 12 + 34 * 2 = 2080.
    const uint64_t chunk_pos = table_offset + kTableHeadSize + uint64_t{kEntrySize} * first;
    if (!handler_->ReadRaw(chunk.data(), chunk.size(), chunk_pos)) {
      Logger::Log(logger_, 0, "Failed to read file table entry %d in table at offset %I64x.",
                  static_cast<int>(first), table_offset);
      return false;
    }
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t i = first + k;
      const uint64_t position = chunk_pos + uint64_t{kEntrySize} * k;
      FileTableEntry e;
      DecodeEntry(&chunk[static_cast<size_t>(k) * kEntrySize], big, &e);
      if (e.IsFreeSlot()) {
        free_slots_.push_back(position);
        continue;
      }
      const uint64_t length = e.BlockLength();
      // Written as a subtraction because blockOffset + length could wrap for a damaged offset and
      // then seem to fit.
      const bool fits = e.blockOffset <= file_size && length <= file_size - e.blockOffset;
      if (fits && space_->MarkUsed(e.blockOffset, length, false)) {
        // The first entry of an id in chain order is the file; a later one
        // keeps its block in use until the tables are rewritten.
        if (!entries_.emplace(e.Id(), Listed{position, e}).second) {
          shadowed_.emplace(e.Id(), position);
        }
        continue;
      }
      Logger::Log(logger_, 1,
                  "File table entry %d in table at offset %I64x refers to invalid file data at "
                  "offset %I64x length %u.",
                  static_cast<int>(i), table_offset, e.blockOffset, static_cast<uint32_t>(length));
      // Repair needs write access, so an archive that cannot be made writable fails to open here
      // rather than opening with the bad entry skipped.
      if (!handler_->MakeWritable()) {
        Logger::Log(logger_, 0,
                    "Archive could not be made writable. Failed to clear invalid file entry %d in "
                    "table at offset %I64x.",
                    static_cast<int>(i), table_offset);
        return false;
      }
      const uint8_t zeros[kEntrySize] = {};
      if (!handler_->WriteRaw(zeros, kEntrySize, position)) {
        Logger::Log(logger_, 0,
                    "Could not write empty file table entry. Failed to clear invalid file entry %d "
                    "in table at offset %I64x.",
                    static_cast<int>(i), table_offset);
        return false;
      }
      // This slot can be reused at once, whereas RemoveEntry does not put its slot back on the
      // list.
      free_slots_.push_back(position);
    }
    first += n;
  }
  return true;
}

// Ends the chain by zeroing the link that led to the bad table: the next offset of the last good
// table, or the header's first offset when no table was good. Tables behind the cut are no longer
// reachable. True means the cut was written and the open may go on.
bool FileTrackerV4::TruncateTableList() {
  bool ok = handler_->MakeWritable();
  if (!ok) {
    Logger::Log(logger_, 0,
                "Cannot truncate archive file table list. Cannot make archive writable.");
  } else if (last_table_ != 0) {
    uint8_t head_bytes[kTableHeadSize];
    // The head is read back so that its entry count, bytes 0 to 3, is written again unchanged;
    // only the 8-byte link at bytes 4 to 11 becomes zero.
    ok = handler_->ReadRaw(head_bytes, kTableHeadSize, last_table_);
    if (ok) {
      // Zero reads the same in both byte orders.
      for (int i = 4; i < 12; ++i) head_bytes[i] = 0;
      ok = handler_->WriteRaw(head_bytes, kTableHeadSize, last_table_);
    }
    if (!ok) {
      Logger::Log(logger_, 0, "Failed to truncate file table list at table offset %I64x.",
                  last_table_);
    }
  } else {
    // The very first table was bad, so the archive is left with no tables and lists no files.
    const uint64_t zero = 0;
    ok = handler_->Write(&zero, 8, kHeaderFirstTableOffset);
    if (!ok)
      Logger::Log(logger_, 0, "Failed to write initial file table offset to archive header.");
  }
  if (!ok) {
    Logger::Log(logger_, 0, "Failed to truncate file table list at table starting at offset %I64x.",
                last_table_);
  }
  return ok;
}

bool FileTrackerV4::StoreHeaderCounts() {
  if (!counts_changed_) return true;
  if (!handler_->Write(&default_table_size_, 4, kHeaderDefaultTableSizeOffset)) {
    Logger::Log(logger_, 0, "Failed to write default file table size to archive header.");
    return false;
  }
  // Counts distinct ids; shadowed duplicates are not included.
  const uint32_t count = static_cast<uint32_t>(entries_.size());
  if (!handler_->Write(&count, 4, kHeaderFileCountOffset)) {
    Logger::Log(logger_, 0, "Failed to write total file count to archive header.");
    return false;
  }
  // Cleared only after both writes, so a failure leaves the flag set and the next call writes both
  // fields again.
  counts_changed_ = false;
  return true;
}

// Adds an empty table of `count` slots at the end of the chain. The order is write, flush, link,
// then update memory, so a failed step leaves the free slots and the table list as they were.
bool FileTrackerV4::CreateFileTable(uint32_t count) {
  const uint64_t bytes = TableBytes(count);
  uint64_t offset = space_->FindFirstFreeBlock(bytes);
  // Offset 0 belongs to the archive header, so it can stand for no free block; the table is then
  // appended.
  if (offset == 0) offset = handler_->GetAppendOffset();
  // The whole table goes out in one write, then is linked: a crash before
  // the link leaves only unreferenced bytes.
  std::vector<uint8_t> image(static_cast<size_t>(bytes), 0);
  EncodeTableHeader({count, 0}, handler_->IsBigEndian(), image.data());
  if (!handler_->WriteRaw(image.data(), image.size(), offset)) {
    Logger::Log(logger_, 0, "Failed to write new file table header at offset %I64x.", offset);
    return false;
  }
  // Without this flush the link could reach the disk before the table it points to.
  if (!handler_->Flush()) {
    Logger::Log(logger_, 0, "Failed to write new file table header at offset %I64x.", offset);
    return false;
  }
  if (last_table_ != 0) {
    // The link follows the 4-byte entry count, so a last table at 5000 has it at 5004. An archive
    // without tables is linked from the header instead.
    if (!handler_->Write(&offset, 8, last_table_ + 4)) {
      Logger::Log(logger_, 0, "Failed to update table header at %I64x with new file table offset.",
                  last_table_);
      return false;
    }
  } else if (!handler_->Write(&offset, 8, kHeaderFirstTableOffset)) {
    Logger::Log(logger_, 0, "Failed to update archive header with new file table offset.");
    return false;
  }
  last_table_ = offset;
  for (uint32_t i = 0; i < count; ++i) {
    free_slots_.push_back(offset + kTableHeadSize + uint64_t{kEntrySize} * i);
  }
  tables_.push_back({offset, bytes});
  Logger::Log(logger_, 7, "Created a new file table at offset %I64x with %u entries.", offset,
              count);
  return true;
}

// Only the disk is changed; callers update entries_ after this succeeds.
bool FileTrackerV4::WriteFileTableEntry(const FileTableEntry& entry, uint64_t position) {
  uint8_t bytes[kEntrySize];
  EncodeEntry(entry, handler_->IsBigEndian(), bytes);
  if (!handler_->WriteRaw(bytes, kEntrySize, position)) {
    Logger::Log(logger_, 0, "%hs: Failed to write file table entry at offset [%I64x]",
                "YAV::INTERNAL::FileTrackerV4::WriteFileTableEntry", position);
    return false;
  }
  return true;
}

// The id must not be listed yet. Assigning over a present id would lose track of its old slot,
// which would still hold an entry on disk and could win at the next open.
bool FileTrackerV4::AddEntry(const FileTableEntry& entry) {
  if (!handler_->MakeWritable()) {
    Logger::Log(logger_, 0,
                "Archive cannot be made writable. Failed to add file entry for [%08X:%08X]",
                entry.idHigh, entry.idLow);
    return false;
  }
  if (free_slots_.empty() && !CreateFileTable(default_table_size_)) {
    Logger::Log(
        logger_, 0,
        "Could not add a new file table to archive. Failed to add file entry for [%08X:%08X]",
        entry.idHigh, entry.idLow);
    return false;
  }
  const uint64_t position = free_slots_.front();
  free_slots_.pop_front();
  // No real slot can be at 0, since each lies past a table head; writing there would overwrite the
  // archive header.
  if (position == 0) {
    Logger::Log(logger_, 0,
                "Critical Error! Zero offset file entry returned from available entry list.");
    return false;
  }
  if (!WriteFileTableEntry(entry, position)) {
    Logger::Log(logger_, 0,
                "Failed to write file entry at offset %I64x. Failed to add file [%08X:%08X]",
                position, entry.idHigh, entry.idLow);
    return false;
  }
  // Listed only after the slot was written, so a failed add is not found by FindEntry.
  entries_[entry.Id()] = Listed{position, entry};
  counts_changed_ = true;
  Logger::Log(logger_, 7, "Added file entry for [%08X:%08X] to archive at offset [%I64x].",
              entry.idHigh, entry.idLow, position);
  return true;
}

bool FileTrackerV4::RemoveEntry(uint32_t id_high, uint32_t id_low) {
  if (!handler_->MakeWritable()) {
    Logger::Log(logger_, 0,
                "Archive cannot be made writable. Failed to remove file entry for [%08X:%08X]",
                id_high, id_low);
    return false;
  }
  // The high half fills the upper 32 bits: high 1 and low 2 give 0x100000002. Map order is
  // therefore by high half, then low.
  auto it = entries_.find((uint64_t{id_high} << 32) | id_low);
  if (it == entries_.end()) {
    Logger::Log(logger_, 0,
                "Cannot find file in archive. Failed to remove file entry for [%08X:%08X]", id_high,
                id_low);
    return false;
  }
  const uint64_t position = it->second.position;
  entries_.erase(it);
  const uint8_t zeros[kEntrySize] = {};
  if (!handler_->WriteRaw(zeros, kEntrySize, position)) {
    Logger::Log(logger_, 0,
                "Failed to write file table entry at offset %I64x. Failed to remove file entry for "
                "[%08X:%08X]",
                position, id_high, id_low);
    return false;
  }
  // Set before the duplicates are cleared, so the header count is still refreshed if one of those
  // writes fails.
  counts_changed_ = true;
  // Their blocks stay in use until the next open finds them unreferenced.
  const auto shadows = shadowed_.equal_range((uint64_t{id_high} << 32) | id_low);
  for (auto s = shadows.first; s != shadows.second;) {
    if (!handler_->WriteRaw(zeros, kEntrySize, s->second)) {
      Logger::Log(
          logger_, 0,
          "Failed to write file table entry at offset %I64x. Failed to remove file entry for "
          "[%08X:%08X]",
          s->second, id_high, id_low);
      return false;
    }
    // Dropped one at a time, so after a failed write the slots not yet cleared remain recorded;
    // erase also yields the next valid iterator.
    s = shadowed_.erase(s);
  }
  Logger::Log(logger_, 7, "Removed file entry for [%08X:%08X] from archive at offset [%I64x].",
              id_high, id_low, position);
  return true;
}

// Leaves `out` untouched when the id is absent.
bool FileTrackerV4::FindEntry(uint32_t id_high, uint32_t id_low, FileTableEntry* out) const {
  auto it = entries_.find((uint64_t{id_high} << 32) | id_low);
  if (it == entries_.end()) return false;
  *out = it->second.entry;
  return true;
}

// The lookup uses the id arguments, while the slot receives the id inside `entry`, so the two must
// agree or memory and disk would list different files.
bool FileTrackerV4::Replace(uint32_t id_high, uint32_t id_low, const FileTableEntry& entry) {
  auto it = entries_.find((uint64_t{id_high} << 32) | id_low);
  if (it == entries_.end()) return false;
  // The map changes only once the disk does, so that a caller that keeps the
  // old block after a failure still finds the entry pointing at it.
  if (!WriteFileTableEntry(entry, it->second.position)) {
    Logger::Log(logger_, 0, "%hs: Failed to replace table entry [%08X:%08X] at offset [%I64x]",
                "YAV::INTERNAL::FileTrackerV4::Replace", entry.idHigh, entry.idLow,
                it->second.position);
    return false;
  }
  it->second.entry = entry;
  return true;
}

bool FileTrackerV4::GetFileList(std::vector<FileTableEntry>* out) const {
  out->clear();
  out->reserve(entries_.size());
  for (const auto& kv : entries_) out->push_back(kv.second.entry);
  return true;
}

bool FileTrackerV4::ReleaseAllTables(std::vector<FileTableEntry>* out) { return GetFileList(out); }

// Leaves a tenth spare, rounded down, and never goes below the default size. With a default of 4,
// 2 files get 4 slots, 6 get 6 and 25 get 27.
uint64_t FileTrackerV4::ConsolidatedCount(size_t n) const {
  const uint64_t grown = uint64_t{n} + n / 10;
  return std::max<uint64_t>(grown, default_table_size_);
}

uint64_t FileTrackerV4::GetConsolidatedTableSize() const {
  return TableBytes(ConsolidatedCount(entries_.size()));
}

uint64_t FileTrackerV4::GetLowestTableOffset() const {
  uint64_t lowest = 0;
  for (const TableExtent& t : tables_) {
    // Zero can mean none seen yet because offset 0 ends the chain and so is never a table's
    // offset.
    if (lowest == 0 || t.offset < lowest) lowest = t.offset;
  }
  return lowest;
}

// Builds the whole table in memory, writes it, then switches the header with a single 8-byte
// write. Entries are stored in the order given, and each id should appear once, as in the list
// from ReleaseAllTables.
bool FileTrackerV4::WriteFileList(const std::vector<FileTableEntry>& entries) {
  const uint64_t count64 = ConsolidatedCount(entries.size());
  // The table head holds the count in 32 bits, so a larger one cannot be stored.
  if (count64 > UINT32_MAX) {
    Logger::Log(logger_, 0,
                "Cannot create file table of size %u. Failed to upgrade file table tracking.",
                static_cast<uint32_t>(count64));
    return false;
  }
  const uint32_t count = static_cast<uint32_t>(count64);
  const uint64_t bytes = TableBytes(count);
  const bool big = handler_->IsBigEndian();
  std::vector<uint8_t> image(static_cast<size_t>(bytes), 0);
  EncodeTableHeader({count, 0}, big, image.data());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The count is never below entries.size(), so this stays inside the image; the slots after the
    // last entry remain zero.
    EncodeEntry(entries[i], big, &image[kTableHeadSize + kEntrySize * i]);
  }
  // The live tables are in use in the space tracker, so the new table cannot
  // land on them: until the header points at it, the old listing stands.
  const uint64_t free_offset = space_->FindFirstFreeBlock(bytes);
  const uint64_t offset = free_offset != 0 ? free_offset : handler_->GetAppendOffset();
  if (!handler_->WriteRaw(image.data(), image.size(), offset) || !handler_->Flush()) {
    Logger::Log(logger_, 0,
                "Cannot create file table of size %u. Failed to upgrade file table tracking.",
                count);
    // Only space that came from a free block is given back; an appended table took none.
    if (free_offset != 0) space_->AddFreeBlock(free_offset, bytes);
    return false;
  }
  if (!handler_->Write(&offset, 8, kHeaderFirstTableOffset)) {
    Logger::Log(logger_, 0,
                "Failed to clear first file table offset in archive header. Failed to prepare file "
                "list for upgrade.");
    if (free_offset != 0) space_->AddFreeBlock(free_offset, bytes);
    return false;
  }
  // From here on the new table is the listing.
  const std::vector<TableExtent> old_tables = tables_;
  // The old extents were copied first because tables_ is replaced next. Shadowed slots can be
  // forgotten, as they lie in tables the header no longer reaches.
  Clear();
  tables_.assign(1, TableExtent{offset, bytes});
  last_table_ = offset;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t position = offset + kTableHeadSize + uint64_t{kEntrySize} * i;
    if (i < entries.size()) {
      entries_.emplace(entries[i].Id(), Listed{position, entries[i]});
    } else {
      free_slots_.push_back(position);
    }
  }
  counts_changed_ = true;
  if (!handler_->Flush()) {
    // The old tables may still be what the disk lists; keep them in use.
    Logger::Log(logger_, 0, "Failed to update archive header with new file table offset.");
    return false;
  }
  // Freed only after the header is flushed. Earlier, new data could land on a table that the disk
  // still lists.
  for (const TableExtent& t : old_tables) space_->AddFreeBlock(t.offset, t.byteSize);
  Logger::Log(logger_, 7, "Created a new file table at offset %I64x with %u entries.", offset,
              count);
  return true;
}

// The version is tested before anything is built, so null means an unsupported version.
iFileTracker* CreateFileTracker(iBaseArchive* handler, iSpaceTracker* space) {
  if (handler->GetVersion() < kOldestVersion) {
    Logger::Log(handler->GetLogger(), 1,
                "Failed to create file tracker for archive version %u. Unsupported version.",
                handler->GetVersion());
    return nullptr;
  }
  return new FileTrackerV4(handler, space);
}

}  // namespace INTERNAL
}  // namespace YAV
