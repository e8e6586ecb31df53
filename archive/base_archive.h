// The version handler: the one way the archive library touches an archive
// file once its header is accepted. Reads and writes fields in the archive's
// byte order and keeps the write and confirm sequence numbers. Used only by
// the thread that uses its archive.
#ifndef TRELVAN_ARCHIVE_BASE_ARCHIVE_H_
#define TRELVAN_ARCHIVE_BASE_ARCHIVE_H_

#include <cstdint>

namespace DataIO {
class iFile64;
}
namespace Logger {
class iLogger;
}

namespace YAV {
namespace INTERNAL {

// Offsets that are not absolute.
constexpr uint64_t kCurrentPosition = ~static_cast<uint64_t>(0);  // -1
constexpr uint64_t kEndOfFile = ~static_cast<uint64_t>(0) - 1;    // -2

class iBaseArchive {
 public:
  // Confirms the writes of a writable period, then flushes the file. The
  // file stays open; its owner closes it.
  virtual ~iBaseArchive() = default;
  // Reads WSEQ and CSEQ. False (and a log line) when either read fails.
  virtual bool Initialize() = 0;
  // When writable, stores WSEQ as CSEQ. False when that write fails.
  virtual bool ConfirmWrites() = 0;
  virtual uint32_t GetVersion() const = 0;
  virtual Logger::iLogger* GetLogger() const = 0;
  virtual void SetNativeByteOrder(bool native) = 0;
  virtual bool IsNativeByteOrder() const = 0;
  // Reads `length` bytes at `offset` (or kCurrentPosition, kEndOfFile).
  // False unless every byte was read.
  virtual bool ReadRaw(void* buffer, uint64_t length, uint64_t offset) = 0;
  // Reads a number of width 1, 2, 4 or 8 into `value` (an object of that
  // width) in the archive's byte order. False for other widths, unread.
  virtual bool Read(void* value, uint64_t width, uint64_t offset) = 0;
  // Writes `length` bytes at `offset`. False unless every byte was written.
  virtual bool WriteRaw(const void* buffer, uint64_t length, uint64_t offset) = 0;
  // Writes a number of width 1, 2, 4 or 8 in the archive's byte order; the
  // caller's value is left unchanged.
  virtual bool Write(const void* value, uint64_t width, uint64_t offset) = 0;
  // The file's size; 0 when it cannot be obtained.
  virtual uint64_t GetFileSize() = 0;
  // Makes the archive writable, then sets the file's end at `size`.
  virtual bool SetFileSize(uint64_t size) = 0;
  // Reopens the file for writing and starts a write period (WSEQ + 1,
  // stored and flushed). True at once when already writable; false when
  // write-restricted or when the reopen or the WSEQ write fails.
  virtual bool MakeWritable() = 0;
  // Confirms the writes and reopens the file for reading. False when the
  // reopen fails; the handler then stays writable.
  virtual bool MakeReadOnly() = 0;
  virtual bool IsWritable() const = 0;
  virtual void SetWriteRestricted(bool restricted) = 0;
  virtual bool IsWriteRestricted() const = 0;
  // True when the archive's numbers are big-endian on disk.
  virtual bool IsBigEndian() const = 0;
  // Where a block or table placed at the end of the file goes: the end of
  // the file, but never inside the reserved first 512 bytes.
  virtual uint64_t GetAppendOffset() = 0;
  // Pushes written data to the disk. False when the flush fails.
  virtual bool Flush() = 0;
  // Lets the disk start on written data before the next Flush; only a head
  // start, which may fail or be ignored without harm.
  virtual void StartWriteBack(uint64_t offset, uint64_t length) = 0;
  // The write sequence number as the handler knows it.
  virtual uint32_t GetWriteSequence() const = 0;
  // Used by the upgrade, which restarts the sequence numbers.
  virtual void SetWriteSequence(uint32_t seq) = 0;
  // Takes the writable state without a new write period: for a handler
  // created on a file already open for writing.
  virtual void AdoptWritableFile() = 0;
};

class BaseArchive : public iBaseArchive {
 public:
  BaseArchive(DataIO::iFile64* file, uint32_t version, Logger::iLogger* logger);
  ~BaseArchive() override;
  BaseArchive(const BaseArchive&) = delete;
  BaseArchive& operator=(const BaseArchive&) = delete;

  bool Initialize() override;
  bool ConfirmWrites() override;
  uint32_t GetVersion() const override { return version_; }
  Logger::iLogger* GetLogger() const override { return logger_; }
  void SetNativeByteOrder(bool native) override { native_ = native; }
  bool IsNativeByteOrder() const override { return native_; }
  bool IsBigEndian() const override;
  bool ReadRaw(void* buffer, uint64_t length, uint64_t offset) override;
  bool Read(void* value, uint64_t width, uint64_t offset) override;
  bool WriteRaw(const void* buffer, uint64_t length, uint64_t offset) override;
  bool Write(const void* value, uint64_t width, uint64_t offset) override;
  uint64_t GetFileSize() override;
  bool SetFileSize(uint64_t size) override;
  uint64_t GetAppendOffset() override;
  bool Flush() override;
  void StartWriteBack(uint64_t offset, uint64_t length) override;
  bool MakeWritable() override;
  bool MakeReadOnly() override;
  bool IsWritable() const override { return writable_; }
  void SetWriteRestricted(bool restricted) override { write_restricted_ = restricted; }
  bool IsWriteRestricted() const override { return write_restricted_; }
  uint32_t GetWriteSequence() const override { return write_seq_; }
  void SetWriteSequence(uint32_t seq) override { write_seq_ = seq; }
  void AdoptWritableFile() override { writable_ = true; }

 private:
  bool Position(uint64_t offset);

  DataIO::iFile64* file_;
  uint32_t version_;
  Logger::iLogger* logger_;
  uint32_t write_seq_ = 0;
  bool native_ = true;
  bool writable_ = false;
  bool write_restricted_ = false;
};

// A handler for versions 4 and up; null (and a log line) below. The caller
// owns the result and deletes it; the file stays owned by the caller.
iBaseArchive* CreateBaseArchive(DataIO::iFile64* file, uint32_t version, Logger::iLogger* logger);

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_BASE_ARCHIVE_H_
