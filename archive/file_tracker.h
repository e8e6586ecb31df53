// The file tables of an open archive: reads and repairs the table chain at
// open, keeps every file's entry in memory by id, adds, removes and rewrites
// entries, and writes one consolidated table for the upgrade and the repack.
// Used only by the thread that uses its archive.
#ifndef TRELVAN_ARCHIVE_FILE_TRACKER_H_
#define TRELVAN_ARCHIVE_FILE_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "archive/format.h"

namespace Logger {
class iLogger;
}

namespace YAV {
namespace INTERNAL {

class iBaseArchive;
class iSpaceTracker;

struct TableExtent {
  uint64_t offset = 0;
  uint64_t byteSize = 0;
};

class iFileTracker {
 public:
  // Frees the in-memory state; writes nothing.
  virtual ~iFileTracker() = default;
  // Walks the table chain, cutting it at a bad table and clearing bad
  // entries on disk. False when the chain cannot be read or a repair fails
  // (always so when the archive is write-restricted and damaged).
  virtual bool Initialize() = 0;
  // Writes the default table size and the file count into the header when
  // they changed. Does not make the archive writable.
  virtual bool StoreHeaderCounts() = 0;
  // Lists an entry whose id is not yet present, creating a table when no
  // slot is free. The slot taken stays taken after a failure.
  virtual bool AddEntry(const FileTableEntry& entry) = 0;
  // Clears a file's slot on disk and forgets it. The slot is reused only
  // after the archive is opened again.
  virtual bool RemoveEntry(uint32_t id_high, uint32_t id_low) = 0;
  virtual bool FindEntry(uint32_t id_high, uint32_t id_low, FileTableEntry* out) const = 0;
  // Overwrites a present entry in memory and on disk (key and slot stay).
  virtual bool Replace(uint32_t id_high, uint32_t id_low, const FileTableEntry& entry) = 0;
  // Replaces `out` by every entry, ascending by id. Always true.
  virtual bool GetFileList(std::vector<FileTableEntry>* out) const = 0;
  // The first half of a consolidation: replaces `out` by every entry in
  // ascending id order. Nothing is written; the tables stay live until
  // WriteFileList has switched to the new one.
  virtual bool ReleaseAllTables(std::vector<FileTableEntry>* out) = 0;
  // Writes `entries` as one new table placed where no live table lies,
  // flushes, points the header at it with one write, flushes, and only then
  // frees the old tables. On failure the old tables stay the listing.
  virtual bool WriteFileList(const std::vector<FileTableEntry>& entries) = 0;
  // Bytes of the table WriteFileList would write for the present files.
  virtual uint64_t GetConsolidatedTableSize() const = 0;
  // Smallest table offset; 0 when there is no table.
  virtual uint64_t GetLowestTableOffset() const = 0;
  // Every live table, in chain order.
  virtual std::vector<TableExtent> GetTables() const = 0;
  virtual size_t GetFileCount() const = 0;
};

class FileTrackerV4 : public iFileTracker {
 public:
  FileTrackerV4(iBaseArchive* handler, iSpaceTracker* space);
  ~FileTrackerV4() override = default;
  FileTrackerV4(const FileTrackerV4&) = delete;
  FileTrackerV4& operator=(const FileTrackerV4&) = delete;

  bool Initialize() override;
  bool StoreHeaderCounts() override;
  bool AddEntry(const FileTableEntry& entry) override;
  bool RemoveEntry(uint32_t id_high, uint32_t id_low) override;
  bool FindEntry(uint32_t id_high, uint32_t id_low, FileTableEntry* out) const override;
  bool Replace(uint32_t id_high, uint32_t id_low, const FileTableEntry& entry) override;
  bool GetFileList(std::vector<FileTableEntry>* out) const override;
  bool ReleaseAllTables(std::vector<FileTableEntry>* out) override;
  bool WriteFileList(const std::vector<FileTableEntry>& entries) override;
  uint64_t GetConsolidatedTableSize() const override;
  uint64_t GetLowestTableOffset() const override;
  std::vector<TableExtent> GetTables() const override { return tables_; }
  size_t GetFileCount() const override { return entries_.size(); }

 private:
  struct Listed {
    uint64_t position;
    FileTableEntry entry;
  };

  bool ReadTableEntries(uint64_t table_offset, uint32_t count);
  // Cuts the chain after the last good table (or at the header). False
  // when the cut cannot be written.
  bool TruncateTableList();
  bool CreateFileTable(uint32_t count);
  bool WriteFileTableEntry(const FileTableEntry& entry, uint64_t position);
  uint64_t ConsolidatedCount(size_t n) const;
  void Clear();

  iBaseArchive* handler_;
  iSpaceTracker* space_;
  Logger::iLogger* logger_;
  std::deque<uint64_t> free_slots_;
  std::vector<TableExtent> tables_;
  uint64_t last_table_ = 0;
  uint32_t default_table_size_ = kDefaultTableSize;
  std::map<uint64_t, Listed> entries_;
  // Slots of later entries with an id already listed, by id: a delete must
  // clear them too, or the next open would bring the stale file back.
  std::multimap<uint64_t, uint64_t> shadowed_;
  bool counts_changed_ = false;
};

// A tracker for versions 4 and up; null (and a log line) below. The caller
// owns the result and deletes it; neither argument is owned.
iFileTracker* CreateFileTracker(iBaseArchive* handler, iSpaceTracker* space);

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_FILE_TRACKER_H_
