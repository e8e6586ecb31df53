/*
 * Moves bytes and numbers between memory and an archive file, and marks each period of writing in
 * the header. Numbers pass through Read or Write, which convert the byte order, and then through
 * ReadRaw or WriteRaw, which seek and transfer. MakeWritable stores a raised WSEQ before data may
 * follow, and ConfirmWrites copies it to CSEQ at the end of the period, so a difference between
 * the two tells of a period that was not confirmed. The byte order has to be set before
 * Initialize, which already reads both numbers in that order.
 */
#include "archive/base_archive.h"

#include <cstring>

#include "foundation/logger.h"
#include "archive/byte_order.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "foundation/file64.h"

namespace YAV {
namespace INTERNAL {

BaseArchive::BaseArchive(DataIO::iFile64* file, uint32_t version, Logger::iLogger* logger)
    : file_(file), version_(version), logger_(logger) {}

BaseArchive::~BaseArchive() {
  // CSEQ is written before the flush so that the flush covers it.
  ConfirmWrites();
  if (file_ != nullptr) file_->Flush();
}

// native_ is relative to the host: on a little-endian host, true means a little-endian archive and
// false a big-endian one.
bool BaseArchive::IsBigEndian() const { return native_ ? HostIsBigEndian() : !HostIsBigEndian(); }

bool BaseArchive::Initialize() {
  if (!Read(&write_seq_, 4, kHeaderWriteSeqOffset)) {
    Logger::Log(logger_, 0, "Failed to retrieve write seq from archive %ls", FilePath(file_));
    return false;
  }
  uint32_t confirm_seq = 0;
  if (!Read(&confirm_seq, 4, kHeaderConfirmSeqOffset)) {
    Logger::Log(logger_, 0, "Failed to retrieve confirm seq from archive %ls", FilePath(file_));
    return false;
  }
  Logger::Log(logger_, 6, "Opened archive %ls with WSEQ:%u CSEQ:%u", FilePath(file_), write_seq_,
              confirm_seq);
  return true;
}

bool BaseArchive::ConfirmWrites() {
  if (!writable_) return true;
  if (!Write(&write_seq_, 4, kHeaderConfirmSeqOffset)) {
    Logger::Log(logger_, 0, "Failed to write confirmation seq to archive %ls", FilePath(file_));
    return false;
  }
  return true;
}

bool BaseArchive::Position(uint64_t offset) {
  // Both markers are tested first because they are greater than INT64_MAX, and the range check
  // below would refuse them.
  if (offset == kCurrentPosition) return true;
  if (offset == kEndOfFile) return file_->Seek(0, 2);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return file_->Seek(static_cast<int64_t>(offset), 0);
}

bool BaseArchive::ReadRaw(void* buffer, uint64_t length, uint64_t offset) {
  if (file_ == nullptr || !Position(offset)) return false;
  return ReadFully(file_, buffer, length);
}

bool BaseArchive::WriteRaw(const void* buffer, uint64_t length, uint64_t offset) {
  if (file_ == nullptr || !Position(offset)) return false;
  return WriteFully(file_, buffer, length);
}

// Tested on all 64 bits before callers narrow the width: (1 << 32) | 4 would become 4 as a 32-bit
// unsigned. It also keeps transfers within the callers' 8-byte arrays.
static bool ValidWidth(uint64_t width) {
  return width == 1 || width == 2 || width == 4 || width == 8;
}

// Copies a number between a host object of `width` bytes and a uint64_t
// without assuming how the host lays out its bytes.
static uint64_t LoadHostValue(const void* value, uint64_t width) {
  switch (width) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, value, 1);
      return v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, value, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, value, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, value, 8);
      return v;
    }
  }
}

// Going through an object of the right type takes the low bytes of v on any host; copying straight
// from v would take the high ones on a big-endian host.
static void StoreHostValue(void* value, uint64_t width, uint64_t v) {
  switch (width) {
    case 1: {
      uint8_t t = static_cast<uint8_t>(v);
      std::memcpy(value, &t, 1);
      break;
    }
    case 2: {
      uint16_t t = static_cast<uint16_t>(v);
      std::memcpy(value, &t, 2);
      break;
    }
    case 4: {
      uint32_t t = static_cast<uint32_t>(v);
      std::memcpy(value, &t, 4);
      break;
    }
    default: std::memcpy(value, &v, 8); break;
  }
}

bool BaseArchive::Read(void* value, uint64_t width, uint64_t offset) {
  if (!ValidWidth(width)) return false;
  // Read into a local array first, so that a failed read leaves the caller's value as it was.
  uint8_t bytes[8];
  if (!ReadRaw(bytes, width, offset)) return false;
  StoreHostValue(value, width, LoadUnsigned(bytes, static_cast<unsigned>(width), IsBigEndian()));
  return true;
}

bool BaseArchive::Write(const void* value, uint64_t width, uint64_t offset) {
  if (!ValidWidth(width)) return false;
  uint8_t bytes[8];
  StoreUnsigned(bytes, LoadHostValue(value, width), static_cast<unsigned>(width), IsBigEndian());
  return WriteRaw(bytes, width, offset);
}

uint64_t BaseArchive::GetFileSize() {
  if (file_ == nullptr) return 0;
  int64_t size = 0;
  if (!FileSize(file_, &size) || size < 0) return 0;
  return static_cast<uint64_t>(size);
}

bool BaseArchive::SetFileSize(uint64_t size) {
  if (!MakeWritable()) return false;
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  return file_->SetSize(static_cast<int64_t>(size));
}

uint64_t BaseArchive::GetAppendOffset() {
  const uint64_t size = GetFileSize();
  // A 100-byte file gives kReservedSize (512), a 600-byte file gives 600.
  return size < kReservedSize ? kReservedSize : size;
}

bool BaseArchive::Flush() { return file_ != nullptr && file_->Flush(); }

void BaseArchive::StartWriteBack(uint64_t offset, uint64_t length) {
  if (file_ != nullptr) {
    file_->StartWriteBack(static_cast<int64_t>(offset), static_cast<int64_t>(length));
  }
}

bool BaseArchive::MakeWritable() {
  if (writable_) return true;
  if (write_restricted_ || file_ == nullptr) return false;
  if (!file_->Reopen(1)) return false;
  ++write_seq_;
  // 0 is skipped when the number wraps, so 0xFFFFFFFF is followed by 1.
  if (write_seq_ == 0) write_seq_ = 1;
  // The new WSEQ must reach the disk before any data of this period does,
  // or a power loss could leave a damaged archive that reads clean.
  if (!Write(&write_seq_, 4, kHeaderWriteSeqOffset) || !file_->Flush()) {
    Logger::Log(logger_, 0, "Failed to update write seq in archive %ls", FilePath(file_));
    return false;
  }
  // Set last: until then ConfirmWrites returns at once, so a period whose WSEQ could not be stored
  // is not confirmed.
  writable_ = true;
  Logger::Log(logger_, 6, "Archive %ls is now writable with WSEQ:%u", FilePath(file_), write_seq_);
  return true;
}

bool BaseArchive::MakeReadOnly() {
  if (!writable_) return true;
  // CSEQ has to be written while the file is still open for writing, hence before the reopen.
  ConfirmWrites();
  if (!file_->Reopen(0)) return false;
  writable_ = false;
  Logger::Log(logger_, 6, "Archive %ls is now read-only with WSEQ:%u", FilePath(file_), write_seq_);
  return true;
}

iBaseArchive* CreateBaseArchive(DataIO::iFile64* file, uint32_t version, Logger::iLogger* logger) {
  if (!IsReadableVersion(version)) {
    Logger::Log(logger, 1,
                "Failed to create Base Archive for archive version %u. Unsupported version.",
                version);
    return nullptr;
  }
  // The constructor reads nothing; the caller still sets the byte order and calls Initialize.
  return new BaseArchive(file, version, logger);
}

}  // namespace INTERNAL
}  // namespace YAV
