// A YAV archive: one file holding many files known by 64-bit ids. This is
// the only archive type the rest of the system sees. An archive object has
// no lock and starts no thread: calls on one object must not overlap.
#ifndef TRELVAN_ARCHIVE_YAV_ARCHIVE_H_
#define TRELVAN_ARCHIVE_YAV_ARCHIVE_H_

#include <cstdint>
#include <vector>

#include "foundation/wide_string.h"

namespace DataIO {
class iFile64;
class iMemoryBuffer;
}  // namespace DataIO
namespace Logger {
class iLogger;
}

namespace YAV {

// What callers give and get per file; each field means the table entry
// field of that name.
struct BasicFileInfo {
  uint32_t idHigh = 0;
  uint32_t idLow = 0;
  uint32_t uncompressedSize = 0;
  uint16_t compressionType = 0;
  uint32_t storedSize = 0;
  uint32_t metadataSize = 0;
  uint32_t metadataHash = 0;
};

// One file of an AddRawFiles batch. The buffers are not owned. The call sets
// the status: 0 added, 2 already exists, 4 write failed, 10 size mismatch.
struct RawFileItem {
  uint32_t idHigh = 0;
  uint32_t idLow = 0;
  uint32_t uncompressedSize = 0;
  uint16_t compressionType = 0;
  uint32_t storedSize = 0;
  uint32_t metadataSize = 0;
  uint32_t metadataHash = 0;
  DataIO::iMemoryBuffer* metadata = nullptr;
  DataIO::iMemoryBuffer* storedData = nullptr;
  int status = 0;
};

// The metadata record key under which a file keeps its check data.
constexpr uint16_t kCheckDataKey = 4;

// Open flags.
constexpr uint32_t kOpenCreate = 1;
constexpr uint32_t kOpenWriteRestricted = 2;

// Last-error codes.
enum ArchiveError {
  kErrorNone = 0,
  kErrorNoSuchFile = 1,
  kErrorFileExists = 2,
  kErrorNotWritable = 3,
  kErrorWriteFailed = 4,
  kErrorReadFailed = 5,
  kErrorInvalidArchive = 6,
  kErrorNoHandler = 7,
  kErrorUnsupportedCompression = 8,
  kErrorDecompressionFailed = 9,
  kErrorSizeMismatch = 10,
  kErrorNoFileList = 11,
};

// Every operation that returns a buffer returns a new buffer the caller
// deletes, or null with the last-error code set. Every by-name operation
// hashes the UTF-8 name to the id and does what the by-id form does.
class iYavArchive {
 public:
  // Closes the archive: stores the header counts, confirms a writable
  // period and closes the file.
  virtual ~iYavArchive() = default;
  virtual bool IsOpen() const = 0;
  virtual const WideString& GetArchiveName() const = 0;
  // Appends one record per file, ascending by id; `list` is not emptied.
  virtual bool GetBasicFileList(std::vector<BasicFileInfo>* list) = 0;
  virtual bool GetBasicFileInfo(const char* name, BasicFileInfo* info) = 0;
  virtual bool GetBasicFileInfo(uint32_t id_high, uint32_t id_low, BasicFileInfo* info) = 0;
  // The file's data, decompressed.
  virtual DataIO::iMemoryBuffer* ReadFile(const char* name) = 0;
  virtual DataIO::iMemoryBuffer* ReadFile(uint32_t id_high, uint32_t id_low) = 0;
  // One metadata record's bytes, or the whole metadata for key 0xFFFF. A
  // key that is not present gives null with code 0.
  virtual DataIO::iMemoryBuffer* ReadMetaData(const char* name, uint16_t key) = 0;
  virtual DataIO::iMemoryBuffer* ReadMetaData(uint32_t id_high, uint32_t id_low, uint16_t key) = 0;
  // The whole block: metadata, then the stored data.
  virtual DataIO::iMemoryBuffer* ReadRawFileAndMetadata(const char* name) = 0;
  virtual DataIO::iMemoryBuffer* ReadRawFileAndMetadata(uint32_t id_high, uint32_t id_low) = 0;
  // Adds a file given as metadata followed by stored data in one buffer.
  // Fails with code 10 before anything is written when the size does not
  // match `info`, with 2 when the id exists.
  virtual bool AddRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined) = 0;
  virtual bool AddRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                          DataIO::iMemoryBuffer* metadata) = 0;
  // Writes the good items as one block and lists them. Requires a writable
  // archive (SetAccessMode(1) or an earlier write).
  virtual bool AddRawFiles(std::vector<RawFileItem>* items) = 0;
  // Adds the file, or gives a present one its new block: the old block
  // stays listed until the new one is on disk and is freed last. A failure
  // leaves the old file (code 4; 10 before anything is written).
  virtual bool ReplaceRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* combined) = 0;
  virtual bool ReplaceRawFile(const BasicFileInfo& info, DataIO::iMemoryBuffer* stored,
                              DataIO::iMemoryBuffer* metadata) = 0;
  // Moves a file to a new block with new metadata; `info.storedSize` must
  // be the file's stored size. The old block stays intact until the entry
  // points at the new one.
  virtual bool ReplaceRawMetaData(const BasicFileInfo& info, DataIO::iMemoryBuffer* metadata) = 0;
  virtual bool DeleteFile(const char* name) = 0;
  virtual bool DeleteFile(uint32_t id_high, uint32_t id_low) = 0;
  // The archive's own logger (not owned, may be null). The internal
  // components keep the logger they were created with.
  virtual void SetLogger(Logger::iLogger* logger) = 0;
  virtual Logger::iLogger* GetLogger() const = 0;
  virtual int GetLastError() const = 0;
  // 0 read-only, 1 writable; any other mode is refused.
  virtual bool SetAccessMode(int mode) = 0;
  // The bytes of the record with `key` in `metadata`, parsed in this
  // archive's byte order; null when absent or cut short.
  virtual DataIO::iMemoryBuffer* GetMetaDataEntry(DataIO::iMemoryBuffer* metadata,
                                                  uint16_t key) = 0;
  virtual DataIO::iMemoryBuffer* DecompressRawFile(DataIO::iMemoryBuffer* stored,
                                                   uint16_t compression_type,
                                                   uint32_t uncompressed_size) = 0;
  // The archive file's size; 0 when it cannot be read.
  virtual uint64_t GetArchiveSize() = 0;
  virtual uint64_t GetFreeSpace() = 0;
  // Prepares a step-wise repack; once per open archive.
  virtual bool StartRepack() = 0;
  // Moves files for about one second. False after an error or without
  // StartRepack.
  virtual bool StepRepack() = 0;
  virtual bool IsRepackComplete() = 0;
};

// What a failed open found, so that a caller can tell a file whose content
// is damaged from one it must leave alone.
enum class OpenFailure {
  kNone,  // the archive opened
  // The file could not be opened or created: missing, held by another
  // program, closed to this user.
  kNoFile,
  // Reading, writing or sizing the file failed (a device error, a lock, no
  // rights), or a repair the archive needed could not be written.
  kFileError,
  // An archive of a version this library cannot read (0 to 3).
  kUnknownVersion,
  // The content is no archive: cut short inside its header, a wrong magic or
  // byte-order marker, or a header (or the table it names) that contradicts
  // the file.
  kDamaged,
};

// Opens (or with kOpenCreate creates) the archive at `path` and brings it to
// the current version. Returns null when it cannot be opened; a created file
// whose setup fails stays on disk. The caller owns the result and deletes it.
// `error` (when not null) gets 0 on success, else the last-error code of the
// failed open, or kErrorNoSuchFile when the file itself could not be opened
// or created (missing, held by another program, closed to this user).
// `failure` (when not null) gets what the failed open found, kNone on
// success.
iYavArchive* OpenYavArchive(const WideString& path, uint32_t flags, Logger::iLogger* logger,
                            int* error = nullptr, OpenFailure* failure = nullptr);

namespace INTERNAL {
// Opens an archive on a file the caller has already opened (in mode 0 or 1)
// at `path`; the archive takes ownership of `file` whether or not it opens.
// This is the seam tests use to put a fault-injecting file under an archive;
// `error` and `failure` (when not null) get what OpenYavArchive gives.
iYavArchive* OpenYavArchiveOnFile(DataIO::iFile64* file, const WideString& path, uint32_t flags,
                                  Logger::iLogger* logger, int* error = nullptr,
                                  OpenFailure* failure = nullptr);

// Opens the file under an archive that OpenYavArchive opens by path. Tests
// install one to put a fault-injecting file under the archives a whole run
// opens. Must be safe to call from any thread.
class iFileOpener {
 public:
  virtual ~iFileOpener() = default;
  // As DataIO::OpenFile64: null when the file cannot be opened.
  virtual DataIO::iFile64* Open(const WideString& path, int mode) = 0;
};

// Installs `opener` (null: DataIO::OpenFile64) and returns the previous one
// (null for the default). The caller keeps ownership and keeps `opener`
// alive while it is installed. Install only while no archive is opened.
iFileOpener* SetFileOpener(iFileOpener* opener);
}  // namespace INTERNAL

}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_YAV_ARCHIVE_H_
