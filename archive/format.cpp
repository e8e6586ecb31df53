/*
 * Converts the header, the table head and the table entries between structs and raw bytes, one
 * field at a time at fixed offsets, so struct padding does not reach the disk. The byte order
 * comes first: MarkerOrderOf finds it from the raw header, and the caller hands it to the codecs
 * as `be`. Each encoder mirrors its decoder's offsets, so a change to one must be made in the
 * other.
 */
#include "archive/format.h"

#include <cstring>

#include "archive/byte_order.h"

namespace YAV {

using INTERNAL::LoadUnsigned;
using INTERNAL::StoreUnsigned;

// Compares field by field because the struct ends in padding after compressionType, which a memcmp
// would also read. A new field must be added here too.
bool operator==(const FileTableEntry& a, const FileTableEntry& b) {
  return a.blockOffset == b.blockOffset && a.metadataSize == b.metadataSize &&
         a.storedSize == b.storedSize && a.uncompressedSize == b.uncompressedSize &&
         a.idHigh == b.idHigh && a.idLow == b.idLow && a.metadataHash == b.metadataHash &&
         a.compressionType == b.compressionType;
}

// Loads the same four bytes in both orders: 43 EC 23 FD gives the marker little-endian, FD 23 EC
// 43 gives it big-endian. The marker differs from its own byte swap, so at most one test can
// match.
MarkerOrder MarkerOrderOf(const uint8_t* header_bytes) {
  const uint8_t* m = header_bytes + 8;
  if (LoadUnsigned(m, 4, false) == kByteOrderMarker) return MarkerOrder::kLittleEndian;
  if (LoadUnsigned(m, 4, true) == kByteOrderMarker) return MarkerOrder::kBigEndian;
  return MarkerOrder::kInvalid;
}

bool HasArchiveMagic(const uint8_t* header_bytes) {
  static const uint8_t kMagic[4] = {'Y', 'A', 'V', 0};
  return std::memcmp(header_bytes, kMagic, 4) == 0;
}

void DecodeHeader(const uint8_t* p, bool be, ArchiveHeader* out) {
  std::memcpy(out->magic, p, 4);
  out->version = static_cast<uint32_t>(LoadUnsigned(p + 4, 4, be));
  out->byteOrderMarker = static_cast<uint32_t>(LoadUnsigned(p + 8, 4, be));
  out->firstTableOffset = LoadUnsigned(p + 12, 8, be);
  out->defaultTableSize = static_cast<uint32_t>(LoadUnsigned(p + 20, 4, be));
  out->fileCount = static_cast<uint32_t>(LoadUnsigned(p + 24, 4, be));
  out->confirmSeq = static_cast<uint32_t>(LoadUnsigned(p + 28, 4, be));
  out->writeSeq = static_cast<uint32_t>(LoadUnsigned(p + 32, 4, be));
}

void EncodeHeader(const ArchiveHeader& h, bool be, uint8_t* out) {
  std::memcpy(out, h.magic, 4);
  StoreUnsigned(out + 4, h.version, 4, be);
  // The marker is stored in the same order as the other fields, which is how its bytes come to
  // announce `be`; `h` must hold kByteOrderMarker for that.
  StoreUnsigned(out + 8, h.byteOrderMarker, 4, be);
  StoreUnsigned(out + 12, h.firstTableOffset, 8, be);
  StoreUnsigned(out + 20, h.defaultTableSize, 4, be);
  StoreUnsigned(out + 24, h.fileCount, 4, be);
  StoreUnsigned(out + 28, h.confirmSeq, 4, be);
  StoreUnsigned(out + 32, h.writeSeq, 4, be);
}

void DecodeTableHeader(const uint8_t* p, bool be, FileTableHeader* out) {
  out->entryCount = static_cast<uint32_t>(LoadUnsigned(p, 4, be));
  out->nextTableOffset = LoadUnsigned(p + 4, 8, be);
}

void EncodeTableHeader(const FileTableHeader& h, bool be, uint8_t* out) {
  StoreUnsigned(out, h.entryCount, 4, be);
  StoreUnsigned(out + 4, h.nextTableOffset, 8, be);
}

void DecodeEntry(const uint8_t* p, bool be, FileTableEntry* out) {
  out->blockOffset = LoadUnsigned(p, 8, be);
  out->metadataSize = static_cast<uint32_t>(LoadUnsigned(p + 8, 4, be));
  out->storedSize = static_cast<uint32_t>(LoadUnsigned(p + 12, 4, be));
  out->uncompressedSize = static_cast<uint32_t>(LoadUnsigned(p + 16, 4, be));
  out->idHigh = static_cast<uint32_t>(LoadUnsigned(p + 20, 4, be));
  out->idLow = static_cast<uint32_t>(LoadUnsigned(p + 24, 4, be));
  out->metadataHash = static_cast<uint32_t>(LoadUnsigned(p + 28, 4, be));
  out->compressionType = static_cast<uint16_t>(LoadUnsigned(p + 32, 2, be));
}

void EncodeEntry(const FileTableEntry& e, bool be, uint8_t* out) {
  StoreUnsigned(out, e.blockOffset, 8, be);
  StoreUnsigned(out + 8, e.metadataSize, 4, be);
  StoreUnsigned(out + 12, e.storedSize, 4, be);
  StoreUnsigned(out + 16, e.uncompressedSize, 4, be);
  StoreUnsigned(out + 20, e.idHigh, 4, be);
  StoreUnsigned(out + 24, e.idLow, 4, be);
  StoreUnsigned(out + 28, e.metadataHash, 4, be);
  // Two bytes at 32 end the entry at 34, which is kEntrySize; a four-byte store would run into the
  // next entry.
  StoreUnsigned(out + 32, e.compressionType, 2, be);
}

bool IsReadableVersion(uint32_t version) { return version >= kOldestVersion; }

uint32_t EffectiveDefaultTableSize(uint32_t stored) {
  if (stored == 0) return kDefaultTableSize;
  // 65536 passes unchanged; 65537 is cut to 65536.
  if (stored > kMaxDefaultTableSize) return kMaxDefaultTableSize;
  return stored;
}

}  // namespace YAV
