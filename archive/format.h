// The YAV archive's on-disk records: the header, the file table head and the
// table entry, with codecs that read and write them field by field in either
// byte order, and the version rules. Pure data; safe from any thread.
#ifndef TRELVAN_ARCHIVE_FORMAT_H_
#define TRELVAN_ARCHIVE_FORMAT_H_

#include <cstdint>

namespace YAV {

constexpr uint32_t kHeaderSize = 36;
// The header and the zero bytes after it; no table or block starts below.
constexpr uint64_t kReservedSize = 512;
constexpr uint32_t kTableHeadSize = 12;
constexpr uint32_t kEntrySize = 34;
constexpr uint32_t kCurrentVersion = 5;
constexpr uint32_t kOldestVersion = 4;
constexpr uint32_t kDefaultTableSize = 1000;
// A stored default table size above this is damage, not a choice: a new
// table of that many entries would be gigabytes.
constexpr uint32_t kMaxDefaultTableSize = 65536;
// The marker as a value; its bytes on disk say the archive's byte order.
constexpr uint32_t kByteOrderMarker = 0xFD23EC43u;
constexpr uint32_t kByteOrderMarkerSwapped = 0x43EC23FDu;
constexpr uint16_t kWholeMetadataKey = 0xFFFF;

// Field offsets in the header, used for the single-field updates.
constexpr uint64_t kHeaderVersionOffset = 4;
constexpr uint64_t kHeaderFirstTableOffset = 12;
constexpr uint64_t kHeaderDefaultTableSizeOffset = 20;
constexpr uint64_t kHeaderFileCountOffset = 24;
constexpr uint64_t kHeaderConfirmSeqOffset = 28;
constexpr uint64_t kHeaderWriteSeqOffset = 32;

struct ArchiveHeader {
  uint8_t magic[4] = {'Y', 'A', 'V', 0};
  uint32_t version = kCurrentVersion;
  uint32_t byteOrderMarker = kByteOrderMarker;
  uint64_t firstTableOffset = 0;
  uint32_t defaultTableSize = 0;
  uint32_t fileCount = 0;
  uint32_t confirmSeq = 0;
  uint32_t writeSeq = 0;
};

struct FileTableHeader {
  uint32_t entryCount = 0;
  uint64_t nextTableOffset = 0;
};

struct FileTableEntry {
  uint64_t blockOffset = 0;
  uint32_t metadataSize = 0;
  uint32_t storedSize = 0;
  uint32_t uncompressedSize = 0;
  uint32_t idHigh = 0;
  uint32_t idLow = 0;
  uint32_t metadataHash = 0;
  uint16_t compressionType = 0;

  uint64_t Id() const { return (static_cast<uint64_t>(idHigh) << 32) | idLow; }
  uint64_t BlockLength() const { return static_cast<uint64_t>(metadataSize) + storedSize; }
  // A free slot has neither an offset nor stored data; its metadata size
  // does not matter.
  bool IsFreeSlot() const { return blockOffset == 0 && storedSize == 0; }
};

bool operator==(const FileTableEntry& a, const FileTableEntry& b);

// The byte order an archive's marker bytes announce.
enum class MarkerOrder { kLittleEndian, kBigEndian, kInvalid };

// Reads the marker from the header bytes 8..11.
MarkerOrder MarkerOrderOf(const uint8_t* header_bytes);

// True when the first four bytes are "YAV" and a zero byte.
bool HasArchiveMagic(const uint8_t* header_bytes);

// Decoders read `kHeaderSize`, `kTableHeadSize` or `kEntrySize` bytes from
// `p`; encoders write that many to `out`. The magic is copied as bytes.
void DecodeHeader(const uint8_t* p, bool big_endian, ArchiveHeader* out);
void EncodeHeader(const ArchiveHeader& h, bool big_endian, uint8_t* out);
void DecodeTableHeader(const uint8_t* p, bool big_endian, FileTableHeader* out);
void EncodeTableHeader(const FileTableHeader& h, bool big_endian, uint8_t* out);
void DecodeEntry(const uint8_t* p, bool big_endian, FileTableEntry* out);
void EncodeEntry(const FileTableEntry& e, bool big_endian, uint8_t* out);

// Versions 0 to 3 cannot be read; 4, 5 and anything above are read as 5.
bool IsReadableVersion(uint32_t version);

// The entry count a new table gets for a stored default table size: 0 means
// 1000, and a corrupt huge value is capped.
uint32_t EffectiveDefaultTableSize(uint32_t stored);

}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_FORMAT_H_
