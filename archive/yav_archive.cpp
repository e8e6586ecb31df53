/*
 * Implements the archive object that reads, adds, replaces, deletes and repacks files held in one
 * archive file, and the functions that open it. Opening checks the header against the file, then
 * builds a base handler for the bytes, a space tracker for free ranges and a file tracker for the
 * table entries, upgrading an older version if writing is allowed. Reads look up an entry and
 * fetch its block, which holds metadata followed by stored data. Writes place and flush a block
 * before an entry points at it, and free an old block only after the entry change is flushed.
 * Calls report details through a shared last error.
 */
#include "archive/yav_archive.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "archive/archive_buffer.h"
#include "foundation/logger.h"
#include "archive/base_archive.h"
#include "archive/byte_order.h"
#include "archive/file_id.h"
#include "archive/file_io.h"
#include "archive/file_tracker.h"
#include "archive/format.h"
#include "archive/repacker.h"
#include "archive/space_tracker.h"
#include "archive/stored_data.h"
#include "foundation/file64.h"
#include "foundation/memory_buffer.h"

namespace YAV {

using INTERNAL::ArchiveBuffer;
using INTERNAL::iBaseArchive;
using INTERNAL::iFileTracker;
using INTERNAL::iRepacker;
using INTERNAL::iSpaceTracker;

namespace {

// Replaces the normal way of opening archive files while it is not null. It is atomic because
// SetFileOpener may swap it while another thread opens an archive.
std::atomic<INTERNAL::iFileOpener*> file_opener{nullptr};

// The pointer is loaded once into a local, so a swap between the null test and the call cannot
// change which opener is used.
DataIO::iFile64* OpenArchiveFile(const WideString& path, int mode) {
  INTERNAL::iFileOpener* opener = file_opener.load();
  return opener != nullptr ? opener->Open(path, mode) : DataIO::OpenFile64(path, mode);
}

// How the header's table fields sit against the file.
enum class HeaderFit { kFits, kContradicts, kReadFailed };

// Joins the two halves of an id for log lines that print it as one number: high 1 and low 2 give
// 0x0000000100000002. The widening comes before the shift, because shifting a 32-bit value by 32
// is undefined.
uint64_t IdOf(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }

// A null buffer or a negative size counts as 0 bytes. The size checks therefore accept a null
// buffer where the caller declares a size of 0, as for a file without metadata.
uint64_t SizeOf(DataIO::iMemoryBuffer* buffer) {
  if (buffer == nullptr) return 0;
  const int64_t size = buffer->GetSize();
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

const void* DataOf(DataIO::iMemoryBuffer* buffer) {
  return buffer == nullptr ? nullptr : buffer->GetData();
}

// Builds the table entry for a block already placed at `offset`. The caller's sizes are copied as
// given, so they must have been checked against the buffers first, or later reads would use wrong
// lengths.
FileTableEntry EntryOf(const BasicFileInfo& info, uint64_t offset) {
  FileTableEntry e;
  e.blockOffset = offset;
  e.metadataSize = info.metadataSize;
  e.storedSize = info.storedSize;
  e.uncompressedSize = info.uncompressedSize;
  e.idHigh = info.idHigh;
  e.idLow = info.idLow;
  e.metadataHash = info.metadataHash;
  e.compressionType = info.compressionType;
  return e;
}

// The reverse of EntryOf, except that the block offset is dropped: callers of the public interface
// see a file's description but not its place in the archive.
BasicFileInfo InfoOf(const FileTableEntry& e) {
  BasicFileInfo info;
  info.idHigh = e.idHigh;
  info.idLow = e.idLow;
  info.uncompressedSize = e.uncompressedSize;
  info.compressionType = e.compressionType;
  info.storedSize = e.storedSize;
  info.metadataSize = e.metadataSize;
  info.metadataHash = e.metadataHash;
  return info;
}

// Owns the open file and the components built on it. The trackers and the repacker are given plain
// pointers to one another and to the handler, so the order in which they are built and destroyed
// matters. A public read or write of a file clears last_error_ first, then works through the
// private helpers, which set it on failure.
class YavArchive : public iYavArchive {
 public:
  // Takes ownership of `file` but does no I/O. Initialize must succeed before IsOpen returns true.
  YavArchive(DataIO::iFile64* file, const WideString& path, Logger::iLogger* logger)
      : file_(file), path_(path), logger_(logger) {}
  ~YavArchive() override { Close(); }
  YavArchive(const YavArchive&) = delete;
  YavArchive& operator=(const YavArchive&) = delete;

  bool Initialize();
  void SetWriteRestricted(bool restricted);
  // The file was created empty by this open, so its header is written even
  // when the archive is write-restricted.
  void SetCreated() { created_ = true; }
  void Close();

  // What the last failed Initialize found.
  OpenFailure failure() const { return failure_; }

  // Both parts are needed: during Initialize the file is there but its tables may not be read yet,
  // and after Close the file is gone.
  bool IsOpen() const override { return file_ != nullptr && initialized_; }
  const WideString& GetArchiveName() const override { return path_; }
  bool GetBasicFileList(std::vector<BasicFileInfo>* list) override;
  bool GetBasicFileInfo(const char* name, BasicFileInfo* info) override;
  bool GetBasicFileInfo(uint32_t id_high, uint32_t id_low, BasicFileInfo* info) override;
  DataIO::iMemoryBuffer* ReadFile(const char* name) override;
  DataIO::iMemoryBuffer* ReadFile(uint32_t id_high, uint32_t id_low) override;
  DataIO::iMemoryBuffer* ReadMetaData(const char* name, uint16_t key) override;
  DataIO::iMemoryBuffer* ReadMetaData(uint32_t id_high, uint32_t id_low, uint16_t key) override;
  DataIO::iMemoryBuffer* ReadRawFileAndMetadata(const char* name) override;
  DataIO::iMemoryBuffer* ReadRawFileAndMetadata(uint32_t id_high, uint32_t id_low) override;
  bool AddRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined) override;
  bool AddRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                  DataIO::iMemoryBuffer* metadata) override;
  bool AddRawFiles(std::vector<RawFileItem>* items) override;
  bool ReplaceRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined) override;
  bool ReplaceRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                      DataIO::iMemoryBuffer* metadata) override;
  bool ReplaceRawMetaData(const BasicFileInfo& info, DataIO::iMemoryBuffer* metadata) override;
  bool DeleteFile(const char* name) override;
  bool DeleteFile(uint32_t id_high, uint32_t id_low) override;
  void SetLogger(Logger::iLogger* logger) override { logger_ = logger; }
  Logger::iLogger* GetLogger() const override { return logger_; }
  int GetLastError() const override { return last_error_; }
  bool SetAccessMode(int mode) override;
  DataIO::iMemoryBuffer* GetMetaDataEntry(DataIO::iMemoryBuffer* metadata, uint16_t key) override;
  DataIO::iMemoryBuffer* DecompressRawFile(DataIO::iMemoryBuffer* stored, uint16_t type,
                                           uint32_t uncompressed_size) override;
  // Without a handler, before a successful Initialize or after Close, this reports 0 rather than
  // failing; GetFreeSpace does the same without a space tracker.
  uint64_t GetArchiveSize() override { return handler_ ? handler_->GetFileSize() : 0; }
  uint64_t GetFreeSpace() override { return space_ ? space_->GetTotalFree() : 0; }
  bool StartRepack() override;
  bool StepRepack() override;
  bool IsRepackComplete() override { return repacker_ != nullptr && repacker_->IsComplete(); }

 private:
  bool CreateInitialStructure();
  // Closes, logs `message`, sets `code` and reports a file error.
  bool InitFail(const char* message, int code);
  // As InitFail, for content that is no archive.
  bool DamageFail(const char* message, int code);
  // The header's table fields against a file of `size` bytes: the first
  // table must lie inside the file above the reserved area with all its
  // entries, the default table size within range, and the file count no
  // more than the file could list.
  HeaderFit CheckHeaderAgainstFile(uint64_t size, bool big_endian);
  bool CreateComponents(uint32_t version, bool native);
  // The space tracker, with the header and reserved area taken, and the
  // file tracker on the handler; the tables are not read yet.
  bool CreateTrackers(uint32_t version);
  bool UpgradeArchive();
  // Writes a block where best fit or the end of the file puts it; no entry.
  bool AddRawFileWithoutTableEntry(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                                   DataIO::iMemoryBuffer* metadata, uint64_t* offset,
                                   const char* op);
  bool AddRawFileWithoutTableEntry(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined,
                                   uint64_t* offset, const char* op);
  bool CheckSeparateSizes(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                          DataIO::iMemoryBuffer* metadata, const char* op);
  bool CheckCombinedSize(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined,
                         const char* op);
  // Lists a block written at `offset`; `written` false only logs the failed addition.
  bool AddListed(const BasicFileInfo& info, bool written, uint64_t offset, const char* op);
  // A missing entry is logged with `format` (op, id high, id low) and
  // leaves no-such-file as the last error.
  bool FindOrLog(uint32_t id_high, uint32_t id_low, FileTableEntry* out, int level,
                 const char* format, const char* op);
  // A failed read is logged with `format` (op, id high, id low) and leaves
  // read-failed as the last error.
  ArchiveBuffer* ReadOrLog(uint64_t offset, uint64_t length, const char* format, const char* op,
                           uint32_t id_high, uint32_t id_low);
  bool OpenForWrite(const char* op);
  // Best fit, else the end of the file.
  uint64_t PlaceBlock(uint64_t length);
  // True (logged, file-exists) when the id is already listed.
  bool RejectExisting(const BasicFileInfo& info, const char* op);
  // Makes the archive writable for replacing a listed file; a failure
  // reports write-failed, as a failed delete of the old file does.
  bool OpenForReplace(const BasicFileInfo& info);
  // Points the listed file at the block written at `offset` (`written`
  // false: the block write failed) and frees `old`'s block.
  bool SwitchBlock(const BasicFileInfo& info, const FileTableEntry& old, bool written,
                   uint64_t offset);
  // Flushes, rewrites the entry in its slot, flushes, frees the old block.
  bool Relocate(const FileTableEntry& old, const FileTableEntry& moved, const char* op);
  // Returns false when there is no file tracker, so lookups on a closed archive end as no such
  // file. A true result also means handler_ is set, since the file tracker is built on it and
  // destroyed before it; the read helpers rely on that.
  bool Find(uint32_t id_high, uint32_t id_low, FileTableEntry* out) const {
    return files_ != nullptr && files_->FindEntry(id_high, id_low, out);
  }
  ArchiveBuffer* ReadBytes(uint64_t offset, uint64_t length);
  // Always returns false, so a failing function can set its code and leave in one statement.
  bool Fail(int code) {
    last_error_ = code;
    return false;
  }

  // The members from here down are destroyed in reverse order, so the file outlives the handler,
  // the handler outlives the trackers, and the repacker goes first. Close follows the same order
  // by hand; keep the two in step.
  std::unique_ptr<DataIO::iFile64> file_;
  WideString path_;
  bool initialized_ = false;
  // Remembered here because it can be set before there is a handler; CreateComponents passes it on
  // once the handler exists.
  bool write_restricted_ = false;
  bool created_ = false;
  // The header as decoded at open. Adding and deleting files does not update this copy; after
  // opening, the counts are the file tracker's business.
  ArchiveHeader header_;
  // Borrowed, not owned: this class does not delete it.
  Logger::iLogger* logger_;
  std::unique_ptr<iBaseArchive> handler_;
  std::unique_ptr<iSpaceTracker> space_;
  std::unique_ptr<iFileTracker> files_;
  // Cleared at the start of the file reads and writes, but not by SetAccessMode, the repack calls
  // or a successful DecompressRawFile, after which an older code may still stand here.
  int last_error_ = kErrorNone;
  std::unique_ptr<iRepacker> repacker_;
  OpenFailure failure_ = OpenFailure::kNone;
};

// Also runs on failed opens and from the destructor, so any component may be null. A second call
// finds nothing left to do. last_error_ and failure_ are left alone, so they can still be read
// afterwards.
void YavArchive::Close() {
  // The counts have to be stored while the handler and the file are still there, before the first
  // reset below.
  if (files_ != nullptr) files_->StoreHeaderCounts();
  // Each component uses the ones deleted after it.
  repacker_.reset();
  files_.reset();
  space_.reset();
  handler_.reset();  // confirms a writable period and flushes
  file_.reset();
  initialized_ = false;
}

// Before Initialize there is no handler, so the flag is just remembered. On an open archive a
// running write period is ended first; if that fails it is logged and the restriction is still set
// on the handler.
void YavArchive::SetWriteRestricted(bool restricted) {
  write_restricted_ = restricted;
  if (handler_ == nullptr) return;
  if (initialized_ && restricted && handler_->IsWritable() && !handler_->MakeReadOnly()) {
    Logger::Log(logger_, 1, "Failed to clear writable state on archive.");
  }
  handler_->SetWriteRestricted(restricted);
}

// Close comes first, so the code and failure kind set here are the last word on the open.
// DamageFail builds on this and then replaces the kind.
bool YavArchive::InitFail(const char* message, int code) {
  Close();
  Logger::Log(logger_, 0, "%hs", message);
  failure_ = OpenFailure::kFileError;
  return Fail(code);
}

// Separates content that is not a usable archive from trouble reading or writing the file, so that
// the caller of an open can treat the two differently. InitFail sets its own kind, so kDamaged has
// to be stored after it.
bool YavArchive::DamageFail(const char* message, int code) {
  InitFail(message, code);
  failure_ = OpenFailure::kDamaged;
  return false;
}

// Works from header_, already decoded, and reads only the head of the first table. A field that
// cannot be true gives kContradicts, while a failed seek or read gives kReadFailed, which
// Initialize does not treat as damage. `size` is the file's size when the open began.
HeaderFit YavArchive::CheckHeaderAgainstFile(uint64_t size, bool big_endian) {
  if (header_.defaultTableSize > kMaxDefaultTableSize) {
    Logger::Log(logger_, 1, "Default file table size %u in archive header is out of range.",
                header_.defaultTableSize);
    return HeaderFit::kContradicts;
  }
  // Every listed file has a slot of its own in a table inside the file.
  if (uint64_t{header_.fileCount} * kEntrySize > size) {
    Logger::Log(logger_, 1, "File count %u in archive header is more than the file can list.",
                header_.fileCount);
    return HeaderFit::kContradicts;
  }
  const uint64_t first = header_.firstTableOffset;
  // A first table offset of 0 means there is no table yet, as in a new archive, so there is
  // nothing more to check.
  if (first == 0) return HeaderFit::kFits;
  // The order of these tests matters because the sizes are unsigned. With a file of 600 bytes and
  // an offset of 1000, size - first would wrap to a huge number and pass; first > size stops it
  // before the subtraction. The same tests keep the subtraction in the entry count check below
  // from wrapping.
  if (first < kReservedSize || first > size || size - first < kTableHeadSize) {
    Logger::Log(logger_, 1,
                "First file table offset %I64x in archive header lies outside the file.", first);
    return HeaderFit::kContradicts;
  }
  uint8_t head_bytes[kTableHeadSize];
  if (!file_->Seek(static_cast<int64_t>(first), 0) ||
      !INTERNAL::ReadFully(file_.get(), head_bytes, kTableHeadSize)) {
    Logger::Log(logger_, 1, "Failed to read file table at offset %I64x.", first);
    return HeaderFit::kReadFailed;
  }
  FileTableHeader head;
  // The head is decoded in the archive's own byte order, as the marker gave it, not in the host's.
  DecodeTableHeader(head_bytes, big_endian, &head);
  if (uint64_t{kEntrySize} * head.entryCount > size - first - kTableHeadSize) {
    Logger::Log(logger_, 1, "File table at offset %I64x contains invalid table entry count %I64u.",
                first, static_cast<uint64_t>(head.entryCount));
    return HeaderFit::kContradicts;
  }
  return HeaderFit::kFits;
}

// Turns an empty file into an archive without files, leaving header_ equal to what was written. A
// write-restricted open may do this only when it created the file itself.
bool YavArchive::CreateInitialStructure() {
  // An empty file is what a crash between creating a pack and writing its
  // header leaves; it gets the header rather than failing every later run.
  if ((write_restricted_ && !created_) || !file_->Reopen(1)) return false;
  ArchiveHeader h;
  // Zero-filled, so that after EncodeHeader has filled the front the rest serves as the padding of
  // the reserved area. The two parts are written one after the other, the second continuing where
  // the first stopped.
  uint8_t bytes[kReservedSize] = {};
  EncodeHeader(h, INTERNAL::HostIsBigEndian(), bytes);
  if (!file_->Seek(0, 0) || !INTERNAL::WriteFully(file_.get(), bytes, kHeaderSize)) {
    Logger::Log(logger_, 0, "Failed to write initial archive header.");
    return false;
  }
  if (!INTERNAL::WriteFully(file_.get(), bytes + kHeaderSize, kReservedSize - kHeaderSize)) {
    Logger::Log(logger_, 0, "Failed to write initial archive header padding.");
    return false;
  }
  // The file stays open for writing, as a newly created one is, so the
  // header counts can be stored at close; the first write period still
  // starts with MakeWritable.
  if (!file_->Flush()) return false;
  // Set after the flush, so header_ is replaced only when the new header was written without an
  // error.
  header_ = h;
  return true;
}

// Builds the handler, then the trackers, then reads the tables, since each step uses the one
// before. `native` says whether the archive has the host's byte order. On failure it sets
// last_error_ and leaves the parts built so far for Initialize to close.
bool YavArchive::CreateComponents(uint32_t version, bool native) {
  handler_.reset(INTERNAL::CreateBaseArchive(file_.get(), version, logger_));
  if (handler_ == nullptr) {
    Logger::Log(logger_, 0,
                "Could not create a base archive handler for archive version %d. Init failed.",
                static_cast<int>(version));
    // The one failure here with a kind of its own: Initialize fills in kFileError only if failure_
    // is still kNone, so this value reaches the caller.
    failure_ = OpenFailure::kUnknownVersion;
    return Fail(kErrorNoHandler);
  }
  // Set before the handler's Initialize, so that the byte order is known when it first reads from
  // the archive.
  handler_->SetNativeByteOrder(native);
  if (!handler_->Initialize()) {
    Logger::Log(logger_, 0, "Could not initialize base archive handler. Init failed.");
    return Fail(kErrorInvalidArchive);
  }
  // Applied before the file tracker reads the tables, so the restriction already holds during that
  // step.
  if (write_restricted_) handler_->SetWriteRestricted(true);
  if (!CreateTrackers(version)) return false;
  if (!files_->Initialize()) {
    Logger::Log(logger_, 0, "Could not read file list from archive. Init failed.");
    return Fail(kErrorInvalidArchive);
  }
  return true;
}

bool YavArchive::CreateTrackers(uint32_t version) {
  space_.reset(INTERNAL::CreateSpaceTracker(handler_.get()));
  if (space_ == nullptr) {
    Logger::Log(logger_, 0, "Could not create a space tracker for archive version %d. Init failed.",
                static_cast<int>(version));
    return Fail(kErrorNoHandler);
  }
  // The first call takes the header, the second the whole reserved area. The second overlaps the
  // first and so passes true, which accepts space already in use. With the start of the file
  // taken, no block can be placed at offset 0, and PlaceBlock can read 0 as no fit.
  space_->MarkUsed(0, kHeaderSize, false);
  space_->MarkUsed(0, kReservedSize, true);
  files_.reset(INTERNAL::CreateFileTracker(handler_.get(), space_.get()));
  if (files_ == nullptr) {
    Logger::Log(logger_, 0, "Could not create a file handler for archive version %d. Init failed.",
                static_cast<int>(version));
    return Fail(kErrorNoHandler);
  }
  return true;
}

// The steps run from cheap to deep: size, marker, byte order, header fields, components, upgrade.
// Each one relies on those before it, as the header cannot be decoded until its byte order is
// known. A failure leaves both a result code and a failure kind.
bool YavArchive::Initialize() {
  last_error_ = kErrorNone;
  failure_ = OpenFailure::kNone;
  int64_t size = 0;
  if (file_ == nullptr || !INTERNAL::FileSize(file_.get(), &size)) {
    return InitFail("Cannot retrieve file size for archive file. Init failed.", kErrorNoFileList);
  }
  uint8_t bytes[kHeaderSize] = {};
  if (size == 0) {
    if (!CreateInitialStructure()) {
      return InitFail("Cannot create initial archive structure. Init failed.", kErrorWriteFailed);
    }
    // Puts the header just written into `bytes`, so a new archive passes through the same checks
    // below as one read from disk.
    EncodeHeader(header_, INTERNAL::HostIsBigEndian(), bytes);
  } else if (size < kHeaderSize) {
    // Too short for a header is a matter of content, so it counts as damage. A file that is long
    // enough but fails to read counts as a file error in the next branch.
    return DamageFail("Cannot read header from archive. Init failed.", kErrorReadFailed);
  } else if (!file_->Seek(0, 0) || !INTERNAL::ReadFully(file_.get(), bytes, kHeaderSize)) {
    return InitFail("Cannot read header from archive. Init failed.", kErrorReadFailed);
  }
  if (!HasArchiveMagic(bytes)) {
    return DamageFail("Archive marker invalid. Init failed.", kErrorInvalidArchive);
  }
  const MarkerOrder order = MarkerOrderOf(bytes);
  if (order == MarkerOrder::kInvalid) {
    return DamageFail("Byte order marker invalid. Init failed.", kErrorInvalidArchive);
  }
  const bool big = order == MarkerOrder::kBigEndian;
  DecodeHeader(bytes, big, &header_);
  // Checked before anything can write: a header that contradicts the file
  // is damage to set aside whole, not a table chain to cut down to nothing
  // while its other fields (a huge default table size) stay in use. The
  // fields of a version that cannot be read mean nothing.
  if (IsReadableVersion(header_.version)) {
    switch (CheckHeaderAgainstFile(static_cast<uint64_t>(size), big)) {
      case HeaderFit::kFits: break;
      case HeaderFit::kContradicts:
        return DamageFail("Archive header contradicts the file. Init failed.",
                          kErrorInvalidArchive);
      case HeaderFit::kReadFailed:
        return InitFail("Could not read file list from archive. Init failed.",
                        kErrorInvalidArchive);
    }
  }
  // True when archive and host agree: a little-endian archive on a little-endian host compares
  // false == false and is native.
  const bool native = big == INTERNAL::HostIsBigEndian();
  if (!CreateComponents(header_.version, native)) {
    // Saved across Close, so the code reported is the one CreateComponents set.
    const int code = last_error_;
    Close();
    if (failure_ == OpenFailure::kNone) failure_ = OpenFailure::kFileError;
    return Fail(code);
  }
  if (!UpgradeArchive()) {
    Logger::Log(logger_, 0, "Could not upgrade archive to latest version. Init failed.");
    failure_ = OpenFailure::kFileError;
    return false;
  }
  // Set last, so IsOpen stays false until the tables are read and any upgrade is finished.
  initialized_ = true;
  return true;
}

// Moves an older archive to kCurrentVersion in place: it collects the entries, writes them as one
// list, then rebuilds the handler and trackers for the new version and updates the header. File
// blocks are not moved. It returns true with nothing changed when the version is current or
// writing is restricted, so a restricted archive stays open in its old version.
bool YavArchive::UpgradeArchive() {
  last_error_ = kErrorNone;
  const uint32_t version = handler_->GetVersion();
  if (version == kCurrentVersion) return true;
  if (write_restricted_) {
    Logger::Log(logger_, 2,
                "Skipping upgrade of archive %ls from version %u to version %u. Upgrades disabled.",
                path_, version, kCurrentVersion);
    return true;
  }
  Logger::Log(logger_, 3, "Upgrading archive %ls from version %u to version %u.", path_, version,
              kCurrentVersion);
  if (!handler_->MakeWritable()) {
    Logger::Log(logger_, 0, "Archive is not writable. Upgrade failed.");
    return Fail(kErrorNotWritable);
  }
  // Holds the complete listing while the old tables are given up; WriteFileList writes it back
  // from here.
  std::vector<FileTableEntry> entries;
  if (!files_->ReleaseAllTables(&entries)) {
    Logger::Log(logger_, 0, "Could not remove existing file tracking. Upgrade of archive failed.");
    return Fail(kErrorWriteFailed);
  }
  // The consolidated table is live before anything else changes, so a crash
  // at any point leaves either the old listing or the new one.
  if (!files_->WriteFileList(entries)) {
    Logger::Log(logger_, 0, "Failed to write file list in upgraded archive format!");
    return Fail(kErrorWriteFailed);
  }
  // The byte order belongs to the archive and does not change with the version. It is saved
  // because the old handler is about to be destroyed and the new one has to be told.
  const bool native = handler_->IsNativeByteOrder();
  // The trackers go before the handler they point to, as in Close.
  files_.reset();
  space_.reset();
  handler_.reset();  // confirms its write period before the new one reads it
  handler_.reset(INTERNAL::CreateBaseArchive(file_.get(), kCurrentVersion, logger_));
  handler_->SetNativeByteOrder(native);
  if (!handler_->Initialize()) {
    Logger::Log(logger_, 0,
                "Failed to re-initialize base archive handler during upgrade of archive %ls",
                path_);
    return Fail(kErrorInvalidArchive);
  }
  // The file is still open for writing from the old handler's period; this tells the new handler
  // to take that over. It comes before the trackers and header writes, which work through this
  // handler.
  handler_->AdoptWritableFile();
  if (!CreateTrackers(kCurrentVersion)) return false;
  if (!files_->Initialize()) {
    Logger::Log(logger_, 0, "Failed to write file list in upgraded archive format!");
    return Fail(kErrorWriteFailed);
  }
  const uint32_t five = kCurrentVersion, zero = 0, one = 1;
  // The header gets the new version only after the new components have read the file list back, so
  // an archive whose list fails that test is not marked as upgraded.
  if (!handler_->Write(&five, 4, kHeaderVersionOffset)) {
    Logger::Log(logger_, 0, "Failed to write updated version to archive header!");
    return Fail(kErrorWriteFailed);
  }
  if (!handler_->Write(&zero, 4, kHeaderConfirmSeqOffset)) {
    Logger::Log(logger_, 0, "Failed to write last confirm seq to archive header!");
    return Fail(kErrorWriteFailed);
  }
  if (!handler_->Write(&one, 4, kHeaderWriteSeqOffset)) {
    Logger::Log(logger_, 0, "Failed to write last write seq to archive header!");
    return Fail(kErrorWriteFailed);
  }
  // Keeps the handler's own count equal to the 1 just written to the header. The confirm field was
  // set to 0, so the two header fields differ at this point.
  handler_->SetWriteSequence(1);
  header_.version = kCurrentVersion;
  return true;
}

// Mode 0 is reading and mode 1 writing; anything else is refused. Asking for the present mode
// succeeds without further work. last_error_ is not touched, so the returned value and the log are
// the report.
bool YavArchive::SetAccessMode(int mode) {
  static const char kOp[] = "YAV::YavArchive::SetAccessMode";
  if (mode != 0 && mode != 1) {
    Logger::Log(logger_, 1, "%hs: Attempt to set invalid mode [%d]", kOp, mode);
    return false;
  }
  if (file_ == nullptr || handler_ == nullptr) return false;
  // For mode 1 the file's mode alone is not enough: a newly created archive has its file open for
  // writing before any write period has begun, and must still go through MakeWritable.
  if (file_->GetMode() == mode && (mode == 0 || handler_->IsWritable())) return true;
  bool ok = true;
  if (mode == 0) {
    if (handler_->IsWritable()) {
      // The counts are stored before MakeReadOnly ends the write period, while the header can
      // still be written.
      files_->StoreHeaderCounts();
      ok = handler_->MakeReadOnly();
    }
  } else {
    ok = handler_->MakeWritable();
  }
  if (!ok) {
    Logger::Log(logger_, 1, "%hs: Failed attempt to reopen archive [%ls] in mode [%d]", kOp, path_,
                mode);
  }
  return ok;
}

// Appends to `list` without clearing it, so a caller who reuses a vector must empty it first. On
// failure nothing is added, because the entries are gathered in a local vector.
bool YavArchive::GetBasicFileList(std::vector<BasicFileInfo>* list) {
  last_error_ = kErrorNone;
  std::vector<FileTableEntry> entries;
  if (files_ == nullptr || !files_->GetFileList(&entries)) {
    Logger::Log(logger_, 0, "%hs Failed to retrieve file list.",
                "YAV::YavArchive::GetBasicFileList");
    return Fail(kErrorNoFileList);
  }
  for (const FileTableEntry& e : entries) list->push_back(InfoOf(e));
  return true;
}

// As in the other overloads that take a name, the name is turned into an id and the id version
// does the work, including the clearing of last_error_.
bool YavArchive::GetBasicFileInfo(const char* name, BasicFileInfo* info) {
  uint32_t hi, lo;
  ComputeFileId(name, &hi, &lo);
  return GetBasicFileInfo(hi, lo, info);
}

bool YavArchive::GetBasicFileInfo(uint32_t id_high, uint32_t id_low, BasicFileInfo* info) {
  last_error_ = kErrorNone;
  FileTableEntry e;
  // Logged at level 7, while the reads log a missing file at level 0: asking whether a file exists
  // is an ordinary question. *info is left as it was when there is no entry.
  if (!FindOrLog(id_high, id_low, &e, 7,
                 "%hs Attempted to retrieve file information for non-existent file [%08x%08x].",
                 "YAV::YavArchive::GetBasicFileInfo")) {
    return false;
  }
  *info = InfoOf(e);
  return true;
}

// Returns a new buffer that the caller owns, or null if the buffer could not be made or the read
// failed. It sets no error code, so callers add their own. handler_ must not be null, which a
// successful Find ensures.
ArchiveBuffer* YavArchive::ReadBytes(uint64_t offset, uint64_t length) {
  ArchiveBuffer* buffer = ArchiveBuffer::Create(length);
  if (buffer == nullptr) return nullptr;
  if (!handler_->ReadRaw(buffer->Bytes(), length, offset)) {
    delete buffer;
    return nullptr;
  }
  return buffer;
}

bool YavArchive::FindOrLog(uint32_t id_high, uint32_t id_low, FileTableEntry* out, int level,
                           const char* format, const char* op) {
  if (Find(id_high, id_low, out)) return true;
  Logger::Log(logger_, level, format, op, id_high, id_low);
  return Fail(kErrorNoSuchFile);
}

// Any null from ReadBytes is reported as a failed read, including a buffer that could not be made
// for the length in the entry.
ArchiveBuffer* YavArchive::ReadOrLog(uint64_t offset, uint64_t length, const char* format,
                                     const char* op, uint32_t id_high, uint32_t id_low) {
  ArchiveBuffer* buffer = ReadBytes(offset, length);
  if (buffer == nullptr) {
    Logger::Log(logger_, 0, format, op, id_high, id_low);
    last_error_ = kErrorReadFailed;
  }
  return buffer;
}

DataIO::iMemoryBuffer* YavArchive::ReadFile(const char* name) {
  uint32_t hi, lo;
  ComputeFileId(name, &hi, &lo);
  return ReadFile(hi, lo);
}

// The caller owns the returned buffer. Null means a missing entry, a failed read or a failed
// decompression, and last_error_ tells which.
DataIO::iMemoryBuffer* YavArchive::ReadFile(uint32_t id_high, uint32_t id_low) {
  static const char kOp[] = "YAV::YavArchive::ReadFile";
  last_error_ = kErrorNone;
  FileTableEntry e;
  if (!FindOrLog(id_high, id_low, &e, 0,
                 "%hs Attempted to read data for non-existent file [%08x%08x].", kOp)) {
    return nullptr;
  }
  // The block starts with the metadata, so the stored data begins metadataSize bytes in. A block
  // at 5000 with 40 bytes of metadata is read from 5040.
  ArchiveBuffer* stored = ReadOrLog(e.blockOffset + e.metadataSize, e.storedSize,
                                    "%hs Failed data read for [%08x%08x].", kOp, id_high, id_low);
  if (stored == nullptr) return nullptr;
  // Type 0 data is returned as stored, handing the buffer itself to the caller. Other types are
  // decoded into a new buffer, and the stored one is deleted whether that works or not.
  if (e.compressionType == 0) return stored;
  DataIO::iMemoryBuffer* data = DecompressRawFile(stored, e.compressionType, e.uncompressedSize);
  delete stored;
  if (data == nullptr) {
    Logger::Log(logger_, 1, "%hs Failed decompression for [%08x%08x].", kOp, id_high, id_low);
  }
  return data;
}

// Does not take ownership of `stored`. The error from DecodeStoredData is copied to last_error_ on
// failure, but success does not clear an earlier code. Only an unsupported type is logged here;
// ReadFile adds its own line with the file's id for any failure.
DataIO::iMemoryBuffer* YavArchive::DecompressRawFile(DataIO::iMemoryBuffer* stored, uint16_t type,
                                                     uint32_t uncompressed_size) {
  static const char kOp[] = "YAV::YavArchive::DecompressRawFile";
  int error = kErrorNone;
  DataIO::iMemoryBuffer* out =
      DecodeStoredData(DataOf(stored), SizeOf(stored), type, uncompressed_size, &error);
  if (out != nullptr) return out;
  if (error == kErrorUnsupportedCompression) {
    Logger::Log(logger_, 1, "%hs Unsupported compression type [%d].", kOp, static_cast<int>(type));
  }
  last_error_ = error;
  return nullptr;
}

DataIO::iMemoryBuffer* YavArchive::ReadMetaData(const char* name, uint16_t key) {
  uint32_t hi, lo;
  ComputeFileId(name, &hi, &lo);
  return ReadMetaData(hi, lo, key);
}

DataIO::iMemoryBuffer* YavArchive::ReadMetaData(uint32_t id_high, uint32_t id_low, uint16_t key) {
  static const char kOp[] = "YAV::YavArchive::ReadMetaData";
  last_error_ = kErrorNone;
  FileTableEntry e;
  if (!FindOrLog(id_high, id_low, &e, 0,
                 "%hs Attempted to read metadata for non-existent file [%08x%08x].", kOp)) {
    return nullptr;
  }
  ArchiveBuffer* metadata =
      ReadOrLog(e.blockOffset, e.metadataSize, "%hs Failed metadata read for [%08x%08x].", kOp,
                id_high, id_low);
  if (metadata == nullptr) return nullptr;
  // The special key asks for the metadata as a whole, so the buffer read is returned instead of
  // being searched and deleted.
  if (key == kWholeMetadataKey) return metadata;
  // A null record leaves last_error_ at kErrorNone, which tells it apart from a missing file or a
  // failed read.
  DataIO::iMemoryBuffer* record = GetMetaDataEntry(metadata, key);
  delete metadata;
  return record;
}

// Walks records made of a 2-byte key, a 2-byte length and that many bytes, and returns a copy of
// the first with a matching key. A null result means no match, a length that runs past the end, or
// a copy that could not be made. Without a handler the host's byte order is assumed.
DataIO::iMemoryBuffer* YavArchive::GetMetaDataEntry(DataIO::iMemoryBuffer* metadata, uint16_t key) {
  const uint64_t size = SizeOf(metadata);
  const uint8_t* bytes = static_cast<const uint8_t*>(DataOf(metadata));
  const bool big = handler_ != nullptr ? handler_->IsBigEndian() : INTERNAL::HostIsBigEndian();
  uint64_t pos = 0;
  // pos never passes size, so the subtraction cannot wrap. In 11 bytes of metadata, a record of
  // length 3 at 0 moves pos to 4 + 3 = 7, where the 4 bytes left can hold one more record of
  // length 0. Fewer than 4 bytes at the end are ignored.
  while (bytes != nullptr && size - pos >= 4) {
    const uint16_t k = static_cast<uint16_t>(INTERNAL::LoadUnsigned(bytes + pos, 2, big));
    const uint16_t length = static_cast<uint16_t>(INTERNAL::LoadUnsigned(bytes + pos + 2, 2, big));
    // At pos 7 of 11 nothing remains after the 4 bytes of key and length, so a length of 1 is
    // refused before any byte past the buffer is read.
    if (length > size - pos - 4) return nullptr;
    if (k == key) {
      ArchiveBuffer* record = ArchiveBuffer::Create(length);
      if (record != nullptr && length > 0) std::memcpy(record->Bytes(), bytes + pos + 4, length);
      return record;
    }
    pos += 4 + uint64_t{length};
  }
  return nullptr;
}

DataIO::iMemoryBuffer* YavArchive::ReadRawFileAndMetadata(const char* name) {
  uint32_t hi, lo;
  ComputeFileId(name, &hi, &lo);
  return ReadRawFileAndMetadata(hi, lo);
}

DataIO::iMemoryBuffer* YavArchive::ReadRawFileAndMetadata(uint32_t id_high, uint32_t id_low) {
  static const char kOp[] = "YAV::YavArchive::ReadRawFileAndMetadata";
  last_error_ = kErrorNone;
  FileTableEntry e;
  if (!FindOrLog(id_high, id_low, &e, 0,
                 "%hs Attempted to read data for non-existent file [%08x%08x].", kOp)) {
    return nullptr;
  }
  // One read covers metadata and stored data together, without decompression. This is the layout
  // the combined form of AddRawFile takes.
  return ReadOrLog(e.blockOffset, e.BlockLength(), "%hs Failed data read for [%08x%08x].", kOp,
                   id_high, id_low);
}

// The entry is later built from the sizes in `info`, so they must match the buffers exactly. The
// comparison uses full 64-bit sizes; the casts to 32 bits affect the log text alone.
bool YavArchive::CheckSeparateSizes(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                                    DataIO::iMemoryBuffer* metadata, const char* op) {
  const uint64_t id = IdOf(info.idHigh, info.idLow);
  if (SizeOf(stored) != info.storedSize) {
    Logger::Log(logger_, 0,
                "%hs Data buffer size [%u] does not match expected size [%u] for [%I64x].", op,
                static_cast<uint32_t>(SizeOf(stored)), info.storedSize, id);
    return Fail(kErrorSizeMismatch);
  }
  if (SizeOf(metadata) != info.metadataSize) {
    Logger::Log(logger_, 0,
                "%hs Metadata buffer size [%u] does not match expected size [%u] for [%I64x].", op,
                static_cast<uint32_t>(SizeOf(metadata)), info.metadataSize, id);
    return Fail(kErrorSizeMismatch);
  }
  return true;
}

bool YavArchive::CheckCombinedSize(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined,
                                   const char* op) {
  // Added in 64 bits so that large sizes cannot wrap: 0xFFFFFFFF and 1 give 0x100000000 here,
  // where a 32-bit sum would be 0 and match an empty buffer.
  const uint64_t expected = uint64_t{info.metadataSize} + info.storedSize;
  if (SizeOf(combined) != expected) {
    Logger::Log(logger_, 0,
                "%hs Combined data buffer size [%u] does not match expected size [%u] for [%I64x].",
                op, static_cast<uint32_t>(SizeOf(combined)), static_cast<uint32_t>(expected),
                IdOf(info.idHigh, info.idLow));
    return Fail(kErrorSizeMismatch);
  }
  return true;
}

// Opens the archive for writing, places the block, then writes metadata and data. Nothing is
// listed yet, so the block stays unreachable until the caller flushes and sets an entry. *offset
// is set on success only. The sizes are checked again here because ReplaceRawMetaData comes
// without a check of the stored size.
bool YavArchive::AddRawFileWithoutTableEntry(const BasicFileInfo& info,
                                             DataIO::iMemoryBuffer* stored,
                                             DataIO::iMemoryBuffer* metadata, uint64_t* offset,
                                             const char* op) {
  const uint64_t id = IdOf(info.idHigh, info.idLow);
  if (!OpenForWrite(op)) return false;
  if (!CheckSeparateSizes(info, stored, metadata, op)) return false;
  const uint64_t length = uint64_t{info.metadataSize} + info.storedSize;
  const uint64_t at = PlaceBlock(length);
  if (!handler_->WriteRaw(DataOf(metadata), info.metadataSize, at)) {
    Logger::Log(logger_, 0, "%hs Failed metadata write for archive entry [%I64x].", op, id);
    return Fail(kErrorWriteFailed);
  }
  // Continues right behind the metadata, so no other read or write on the handler may come between
  // the two calls.
  if (!handler_->WriteRaw(DataOf(stored), info.storedSize, INTERNAL::kCurrentPosition)) {
    Logger::Log(logger_, 0, "%hs Failed data write for archive entry [%I64x].", op, id);
    return Fail(kErrorWriteFailed);
  }
  *offset = at;
  return true;
}

bool YavArchive::AddRawFileWithoutTableEntry(const BasicFileInfo& info,
                                             DataIO::iMemoryBuffer* combined, uint64_t* offset,
                                             const char* op) {
  const uint64_t id = IdOf(info.idHigh, info.idLow);
  if (!OpenForWrite(op)) return false;
  if (!CheckCombinedSize(info, combined, op)) return false;
  const uint64_t length = uint64_t{info.metadataSize} + info.storedSize;
  const uint64_t at = PlaceBlock(length);
  if (!handler_->WriteRaw(DataOf(combined), length, at)) {
    Logger::Log(logger_, 0, "%hs Failed combined write for archive entry [%I64x].", op, id);
    return Fail(kErrorWriteFailed);
  }
  *offset = at;
  return true;
}

// Callers can use this before any write, as MakeWritable is also called when a write period is
// already running. A closed archive, with no handler, is reported as not writable.
bool YavArchive::OpenForWrite(const char* op) {
  if (handler_ == nullptr || !handler_->MakeWritable()) {
    Logger::Log(logger_, 0, "%hs Failed to open archive for write access.", op);
    return Fail(kErrorNotWritable);
  }
  return true;
}

// FindFreeBlock also takes the range it returns, so calling this commits the space; it is not a
// mere query. Length 0 skips the search and gets the append offset.
uint64_t YavArchive::PlaceBlock(uint64_t length) {
  const uint64_t at = length == 0 ? 0 : space_->FindFreeBlock(length);
  return at != 0 ? at : handler_->GetAppendOffset();
}

// True means reject, the opposite sense to the size checks, so callers join it with || to leave
// early. The error is set here.
bool YavArchive::RejectExisting(const BasicFileInfo& info, const char* op) {
  FileTableEntry existing;
  if (!Find(info.idHigh, info.idLow, &existing)) return false;
  Logger::Log(logger_, 0, "%hs File entry [%I64x] already exists in archive.", op,
              IdOf(info.idHigh, info.idLow));
  Fail(kErrorFileExists);
  return true;
}

bool YavArchive::AddListed(const BasicFileInfo& info, bool written, uint64_t offset,
                           const char* op) {
  const uint64_t id = IdOf(info.idHigh, info.idLow);
  // The block writer has already set last_error_, so this branch leaves the more exact code in
  // place.
  if (!written) {
    Logger::Log(logger_, 0, "%hs Failed data block addition for [%I64x].", op, id);
    return false;
  }
  // The block must be on the disk before an entry can point at it.
  if (!handler_->Flush()) {
    Logger::Log(logger_, 0, "%hs Failed data block addition for [%I64x].", op, id);
    return Fail(kErrorWriteFailed);
  }
  if (!files_->AddEntry(EntryOf(info, offset))) {
    Logger::Log(logger_, 0, "%hs Failed to add file entry for [%I64x].", op, id);
    return Fail(kErrorWriteFailed);
  }
  return true;
}

bool YavArchive::AddRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined) {
  static const char kOp[] = "YAV::YavArchive::AddRawFile";
  last_error_ = kErrorNone;
  // Both checks run before the archive is opened for writing, so a refused file changes nothing on
  // disk. The size check comes first, so a mismatch is what gets reported when both apply.
  if (!CheckCombinedSize(info, combined, kOp) || RejectExisting(info, kOp)) return false;
  uint64_t offset = 0;
  const bool written = AddRawFileWithoutTableEntry(info, combined, &offset, kOp);
  return AddListed(info, written, offset, kOp);
}

bool YavArchive::AddRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                            DataIO::iMemoryBuffer* metadata) {
  static const char kOp[] = "YAV::YavArchive::AddRawFile";
  last_error_ = kErrorNone;
  if (!CheckSeparateSizes(info, stored, metadata, kOp) || RejectExisting(info, kOp)) {
    return false;
  }
  uint64_t offset = 0;
  const bool written = AddRawFileWithoutTableEntry(info, stored, metadata, &offset, kOp);
  return AddListed(info, written, offset, kOp);
}

// Adds many files with one placement and one flush for all the blocks. The first pass sets a
// status per item and sums the accepted sizes, the second writes the blocks back to back, and the
// third adds the entries. A refused item does not stop the others.
bool YavArchive::AddRawFiles(std::vector<RawFileItem>* items) {
  static const char kOp[] = "YAV::YavArchive::AddRawFiles";
  last_error_ = kErrorNone;
  if (handler_ == nullptr) return false;
  uint64_t total = 0;
  for (RawFileItem& item : *items) {
    const uint64_t id = IdOf(item.idHigh, item.idLow);
    FileTableEntry existing;
    if (SizeOf(item.storedData) != item.storedSize) {
      Logger::Log(logger_, 0,
                  "%hs Data buffer size [%u] does not match expected size [%u] for [%I64x].", kOp,
                  static_cast<uint32_t>(SizeOf(item.storedData)), item.storedSize, id);
      item.status = kErrorSizeMismatch;
    } else if (SizeOf(item.metadata) != item.metadataSize) {
      Logger::Log(logger_, 0,
                  "%hs Metadata buffer size [%u] does not match expected size [%u] for [%I64x].",
                  kOp, static_cast<uint32_t>(SizeOf(item.metadata)), item.metadataSize, id);
      item.status = kErrorSizeMismatch;
    } else if (Find(item.idHigh, item.idLow, &existing)) {
      Logger::Log(logger_, 0, "%hs File entry [%I64x] already exists in archive.", kOp, id);
      item.status = kErrorFileExists;
    } else {
      item.status = kErrorNone;
      // Counts accepted items alone, so the range requested below is exactly as long as what will
      // be written.
      total += uint64_t{item.metadataSize} + item.storedSize;
    }
  }
  if (total == 0) return false;
  const uint64_t at = PlaceBlock(total);
  // Runs parallel to *items, so the last loop can find a block's offset by index. Refused items
  // keep 0, which is not used. With at = 1000 and items of 100 bytes, refused, and 50 bytes, the
  // offsets are 1000, 0 and 1100.
  std::vector<uint64_t> offsets(items->size(), 0);
  uint64_t running = at;
  bool first = true;
  // After a failed write no entry is added: no item may still read as added.
  auto fail_rest = [items]() {
    for (RawFileItem& item : *items) {
      if (item.status == kErrorNone) item.status = kErrorWriteFailed;
    }
    return false;
  };
  for (size_t i = 0; i < items->size(); ++i) {
    RawFileItem& item = (*items)[i];
    if (item.status != kErrorNone) continue;
    const uint64_t id = IdOf(item.idHigh, item.idLow);
    offsets[i] = running;
    // Only the first accepted item gives a position; the rest continue where the previous write
    // ended, which matches `running` as long as nothing else moves the file position.
    if (!handler_->WriteRaw(DataOf(item.metadata), item.metadataSize,
                            first ? at : INTERNAL::kCurrentPosition)) {
      Logger::Log(logger_, 0, "%hs Failed metadata write for archive entry [%I64x].", kOp, id);
      return fail_rest();
    }
    first = false;
    if (!handler_->WriteRaw(DataOf(item.storedData), item.storedSize, INTERNAL::kCurrentPosition)) {
      Logger::Log(logger_, 0, "%hs Failed data write for archive entry [%I64x].", kOp, id);
      return fail_rest();
    }
    running += uint64_t{item.metadataSize} + item.storedSize;
  }
  // One flush puts all the blocks on disk before the first entry can point at any of them.
  if (!handler_->Flush()) return fail_rest();
  for (size_t i = 0; i < items->size(); ++i) {
    RawFileItem& item = (*items)[i];
    if (item.status != kErrorNone) continue;
    BasicFileInfo info;
    info.idHigh = item.idHigh;
    info.idLow = item.idLow;
    info.uncompressedSize = item.uncompressedSize;
    info.compressionType = item.compressionType;
    info.storedSize = item.storedSize;
    info.metadataSize = item.metadataSize;
    info.metadataHash = item.metadataHash;
    if (!files_->AddEntry(EntryOf(info, offsets[i]))) {
      Logger::Log(logger_, 0, "%hs Failed to add file entry for [%I64x].", kOp,
                  IdOf(item.idHigh, item.idLow));
      item.status = kErrorWriteFailed;
    }
  }
  // True means the blocks were written and flushed, not that every file was listed. Refused items
  // and failed entries show up in their own status, which the caller has to read.
  return true;
}

// A replace writes the new block beside the old one and then points the
// entry at it, so that a crash at any write leaves the old file or the new
// one; the old block is freed last. The result codes are those of deleting
// the old file and adding the new one.
bool YavArchive::ReplaceRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined) {
  static const char kOp[] = "YAV::YavArchive::AddRawFile";
  last_error_ = kErrorNone;
  FileTableEntry old;
  // With nothing to replace this is a plain add, and AddRawFile does its own checks.
  if (!Find(info.idHigh, info.idLow, &old)) return AddRawFile(info, combined);
  if (!CheckCombinedSize(info, combined, kOp) || !OpenForReplace(info)) return false;
  uint64_t offset = 0;
  const bool written = AddRawFileWithoutTableEntry(info, combined, &offset, kOp);
  // `old` was copied before the write and still names the old block, which SwitchBlock needs in
  // order to free it.
  return SwitchBlock(info, old, written, offset);
}

bool YavArchive::ReplaceRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                                DataIO::iMemoryBuffer* metadata) {
  static const char kOp[] = "YAV::YavArchive::AddRawFile";
  last_error_ = kErrorNone;
  FileTableEntry old;
  if (!Find(info.idHigh, info.idLow, &old)) return AddRawFile(info, stored, metadata);
  // Sizes are checked before the archive is made writable, so a mismatch leaves the old file and
  // the file mode as they were.
  if (!CheckSeparateSizes(info, stored, metadata, kOp) || !OpenForReplace(info)) return false;
  uint64_t offset = 0;
  const bool written = AddRawFileWithoutTableEntry(info, stored, metadata, &offset, kOp);
  return SwitchBlock(info, old, written, offset);
}

bool YavArchive::OpenForReplace(const BasicFileInfo& info) {
  if (OpenForWrite("YAV::YavArchive::DeleteFile")) return true;
  Logger::Log(logger_, 0, "%hs Failed to delete existing entry [%I64x].",
              "YAV::YavArchive::ReplaceRawFile", IdOf(info.idHigh, info.idLow));
  // Replaces the not-writable code that OpenForWrite has just set.
  return Fail(kErrorWriteFailed);
}

// Overrides whatever code the block writer left, so a failed replace is reported as write-failed.
// The old entry has not been touched at that point and still lists the old file.
bool YavArchive::SwitchBlock(const BasicFileInfo& info, const FileTableEntry& old, bool written,
                             uint64_t offset) {
  static const char kOp[] = "YAV::YavArchive::ReplaceRawFile";
  const uint64_t id = IdOf(info.idHigh, info.idLow);
  if (!written) {
    Logger::Log(logger_, 0, "%hs Failed data block addition for [%I64x].", kOp, id);
    return Fail(kErrorWriteFailed);
  }
  return Relocate(old, EntryOf(info, offset), kOp);
}

// `old` must be the entry as now listed and `moved` must point at a block already written. On
// success the old block becomes free space; on failure it stays taken, because the entry on disk
// may still point at it and a later write there would destroy the listed data.
bool YavArchive::Relocate(const FileTableEntry& old, const FileTableEntry& moved, const char* op) {
  // New block on disk, then the entry, then the old block may be reused.
  if (!handler_->Flush() || !files_->Replace(old.idHigh, old.idLow, moved) || !handler_->Flush()) {
    Logger::Log(logger_, 0, "%hs Failed file entry replace for archive entry [%I64x].", op,
                IdOf(old.idHigh, old.idLow));
    return Fail(kErrorWriteFailed);
  }
  // Reached only after the second flush. Had the old range been freed earlier, another file could
  // be written over it while the entry on disk still named it.
  space_->AddFreeBlock(old.blockOffset, old.BlockLength());
  return true;
}

// Metadata and data share one block, so new metadata means a new block: the stored bytes are read,
// written again behind the new metadata, and the entry is moved. The stored data is copied as it
// is, without decompression.
bool YavArchive::ReplaceRawMetaData(const BasicFileInfo& info, DataIO::iMemoryBuffer* metadata) {
  static const char kOp[] = "YAV::YavArchive::ReplaceRawMetaData";
  last_error_ = kErrorNone;
  const uint64_t id = IdOf(info.idHigh, info.idLow);
  if (SizeOf(metadata) != info.metadataSize) {
    Logger::Log(logger_, 0, "%hs Buffer size [%u] does not match expected size [%u] for [%I64x].",
                kOp, static_cast<uint32_t>(SizeOf(metadata)), info.metadataSize, id);
    return Fail(kErrorSizeMismatch);
  }
  FileTableEntry old;
  if (!Find(info.idHigh, info.idLow, &old)) {
    Logger::Log(logger_, 0, "%hs File entry [%I64x] does not exist in archive.", kOp, id);
    return Fail(kErrorNoSuchFile);
  }
  ArchiveBuffer* stored = ReadBytes(old.blockOffset + old.metadataSize, old.storedSize);
  if (stored == nullptr) {
    Logger::Log(logger_, 0, "%hs Failed data read for archive [%I64x].", kOp, id);
    return Fail(kErrorReadFailed);
  }
  uint64_t offset = 0;
  // This also checks info.storedSize against the bytes just read, so the caller must pass the
  // file's present stored size or get a size mismatch.
  const bool written = AddRawFileWithoutTableEntry(info, stored, metadata, &offset, kOp);
  delete stored;
  if (!written) {
    Logger::Log(logger_, 0, "%hs Failed file add for archive [%I64x].", kOp, id);
    return false;
  }
  // Starts from the old entry, so the id, compression type and data sizes stay as listed. Only the
  // offset and the metadata fields change; other differences in `info` are ignored.
  FileTableEntry moved = old;
  moved.blockOffset = offset;
  moved.metadataSize = info.metadataSize;
  moved.metadataHash = info.metadataHash;
  return Relocate(old, moved, kOp);
}

bool YavArchive::DeleteFile(const char* name) {
  uint32_t hi, lo;
  ComputeFileId(name, &hi, &lo);
  return DeleteFile(hi, lo);
}

// Clears the entry first and frees the block last. `e` is a copy, so the block's place is still
// known once the entry is gone.
bool YavArchive::DeleteFile(uint32_t id_high, uint32_t id_low) {
  static const char kOp[] = "YAV::YavArchive::DeleteFile";
  last_error_ = kErrorNone;
  if (!OpenForWrite(kOp)) return false;
  FileTableEntry e;
  if (!Find(id_high, id_low, &e)) {
    Logger::Log(logger_, 0, "%hs Attempt to delete non-existent entry [%08x%08x]", kOp, id_high,
                id_low);
    return Fail(kErrorNoSuchFile);
  }
  if (!files_->RemoveEntry(id_high, id_low)) {
    Logger::Log(logger_, 0, "%hs Failed to delete entry [%08x%08x]", kOp, id_high, id_low);
    return Fail(kErrorWriteFailed);
  }
  // The cleared slot must be on the disk before the block can be reused,
  // or a crash could leave the old entry pointing at another file's bytes.
  if (handler_->Flush()) {
    space_->AddFreeBlock(e.blockOffset, e.BlockLength());
  } else {
    Logger::Log(logger_, 0, "%hs Failed to add free block for entry [%08x%08x]", kOp, id_high,
                id_low);
  }
  Logger::Log(logger_, 7, "%hs Deleted file data at offset [0x%I64x] length [0x%x]", kOp,
              e.blockOffset, static_cast<uint32_t>(e.BlockLength()));
  return true;
}

// Sets up a repack without moving anything by a StepRepack call; the caller then drives it with
// StepRepack until IsRepackComplete. The repacker works on the same handler and trackers as the
// other operations.
bool YavArchive::StartRepack() {
  static const char kOp[] = "YAV::YavArchive::StartRepack";
  if (repacker_ != nullptr) {
    Logger::Log(logger_, 0, "%hs: Repack already in progress.", kOp);
    return false;
  }
  if (handler_ == nullptr) return false;
  repacker_.reset(INTERNAL::CreateRepacker(handler_.get(), space_.get(), files_.get()));
  if (repacker_ == nullptr) {
    Logger::Log(logger_, 0, "%hs: Failed to create repacker.", kOp);
    return false;
  }
  if (!repacker_->Initialize()) {
    Logger::Log(logger_, 0, "%hs: Failed to initialize repacker.", kOp);
    // Dropped so that a later StartRepack can try again instead of finding a repack in progress.
    repacker_.reset();
    return false;
  }
  return true;
}

bool YavArchive::StepRepack() {
  if (repacker_ == nullptr) {
    Logger::Log(logger_, 0, "%hs: Attempt to repack without initialization.",
                "YAV::YavArchive::StepRepack");
    return false;
  }
  return repacker_->StepRepack();
}

// Takes ownership of `file` from the start: if the open fails, destroying the archive closes it.
// On success the caller owns the returned archive.
iYavArchive* OpenOn(DataIO::iFile64* file, const WideString& path, uint32_t flags,
                    Logger::iLogger* logger, int* error, OpenFailure* failure, bool created) {
  std::unique_ptr<YavArchive> archive(new YavArchive(file, path, logger));
  // Both flags must be set before Initialize, which consults them when it writes a first header or
  // decides on an upgrade.
  if (created) archive->SetCreated();
  if ((flags & kOpenWriteRestricted) != 0) archive->SetWriteRestricted(true);
  if (failure != nullptr) *failure = OpenFailure::kNone;
  if (!archive->Initialize()) {
    // The code and failure kind are copied out here because the archive object is destroyed on
    // return.
    if (error != nullptr) *error = archive->GetLastError();
    if (failure != nullptr) *failure = archive->failure();
    Logger::Log(logger, 0, "%hs Failed to initialize archive [%ls]", "YAV::OpenYavArchive", path);
    return nullptr;
  }
  Logger::Log(logger, 6, "YavArchive: Opened archive [%ls].", path);
  return archive.release();
}

}  // namespace

namespace INTERNAL {
// Opens an archive on a file the caller has already opened and gives up to the archive. It passes
// false for `created`, so an empty file combined with the write-restricted flag fails instead of
// getting a header.
iYavArchive* OpenYavArchiveOnFile(DataIO::iFile64* file, const WideString& path, uint32_t flags,
                                  Logger::iLogger* logger, int* error, OpenFailure* failure) {
  return OpenOn(file, path, flags, logger, error, failure, false);
}

// Returns the previous opener so that the caller can put it back. The opener is borrowed and must
// stay alive while it is set.
iFileOpener* SetFileOpener(iFileOpener* opener) { return file_opener.exchange(opener); }
}  // namespace INTERNAL

// Opens the file for reading first and creates it only if that fails and kOpenCreate is given.
// `error` and `failure` may be null. On failure the result is null and both, where given, say why.
iYavArchive* OpenYavArchive(const WideString& path, uint32_t flags, Logger::iLogger* logger,
                            int* error, OpenFailure* failure) {
  static const char kOp[] = "YAV::OpenYavArchive";
  if (error != nullptr) *error = kErrorNone;
  if (failure != nullptr) *failure = OpenFailure::kNone;
  DataIO::iFile64* file = OpenArchiveFile(path, 0);
  bool created = false;
  if (file == nullptr) {
    // Holds for both returns below. If creation succeeds, OpenOn sets the kind back to kNone
    // before it initializes the archive.
    if (failure != nullptr) *failure = OpenFailure::kNoFile;
    if ((flags & kOpenCreate) == 0) {
      Logger::Log(logger, 2, "%hs: Failed to open archive [%ls].", kOp, path);
      if (error != nullptr) *error = kErrorNoSuchFile;
      return nullptr;
    }
    // Exclusive creation: an existing file that merely could not be opened
    // is never replaced by an empty archive.
    if (!INTERNAL::CreateNewFile(path) || (file = OpenArchiveFile(path, 0)) == nullptr) {
      Logger::Log(logger, 0, "%hs Failed to create file [%ls].", kOp, path);
      if (error != nullptr) *error = kErrorNoSuchFile;
      return nullptr;
    }
    created = true;
  }
  return OpenOn(file, path, flags, logger, error, failure, created);
}

}  // namespace YAV
