/*
 * Lays out an archive image from pieces of bytes placed at explicit offsets. Table, Entry, Bytes
 * and File only append to pieces_; Build then writes the header into a zeroed buffer, copies the
 * pieces over it and applies the forced size. Offsets, counts and header fields are not checked
 * against each other, so a test can describe a damaged image.
 */
#include "tests/support/yav_image_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/lookup3.h"

namespace testing_support {

YavImageBuilder::YavImageBuilder(bool big_endian) : big_endian_(big_endian) {}

YavImageBuilder& YavImageBuilder::Magic(const char bytes[4]) {
  std::memcpy(magic_, bytes, 4);
  return *this;
}

// Writes the low `width` bytes of v: 0x0102 at width 2 becomes 01 02 in big-endian order and 02 01
// in little-endian.
void YavImageBuilder::Put(std::vector<uint8_t>* out, uint64_t v, unsigned width) const {
  for (unsigned i = 0; i < width; ++i) {
    unsigned byte = big_endian_ ? width - 1 - i : i;
    out->push_back(static_cast<uint8_t>(v >> (8 * byte)));
  }
}

// Packed without padding: 8 + 6 * 4 + 2 = 34 bytes, the slot size that Table and Entry calculate
// with.
std::vector<uint8_t> YavImageBuilder::EncodeEntry(const RawEntry& e) const {
  std::vector<uint8_t> b;
  Put(&b, e.blockOffset, 8);
  Put(&b, e.metadataSize, 4);
  Put(&b, e.storedSize, 4);
  Put(&b, e.uncompressedSize, 4);
  Put(&b, e.idHigh, 4);
  Put(&b, e.idLow, 4);
  Put(&b, e.metadataHash, 4);
  Put(&b, e.compressionType, 2);
  return b;
}

YavImageBuilder& YavImageBuilder::Table(uint64_t offset, uint32_t count, uint64_t next) {
  std::vector<uint8_t> b;
  Put(&b, count, 4);
  Put(&b, next, 8);
  b.resize(12 + 34 * static_cast<size_t>(count), 0);
  pieces_.push_back({offset, b});
  return *this;
}

YavImageBuilder& YavImageBuilder::Entry(uint64_t table_offset, uint32_t index, const RawEntry& e) {
  // Slots follow the 12-byte head (count, then next): slot 2 of a table at 512 starts at 512 + 12
  // + 68 = 592.
  pieces_.push_back({table_offset + 12 + 34 * static_cast<uint64_t>(index), EncodeEntry(e)});
  return *this;
}

YavImageBuilder& YavImageBuilder::Bytes(uint64_t offset, const std::vector<uint8_t>& bytes) {
  pieces_.push_back({offset, bytes});
  return *this;
}

YavImageBuilder& YavImageBuilder::File(uint64_t table_offset, uint32_t index,
                                       const std::string& name, uint64_t block_offset,
                                       const std::vector<uint8_t>& metadata,
                                       const std::vector<uint8_t>& data, uint16_t compression,
                                       uint32_t uncompressed_size) {
  RawEntry e;
  e.blockOffset = block_offset;
  e.metadataSize = static_cast<uint32_t>(metadata.size());
  e.storedSize = static_cast<uint32_t>(data.size());
  // UINT32_MAX, the default argument, stands for the size of the data as stored.
  e.uncompressedSize =
      uncompressed_size == UINT32_MAX ? static_cast<uint32_t>(data.size()) : uncompressed_size;
  NameId(name, &e.idHigh, &e.idLow);
  // Covers the metadata only, so changed file data leaves this hash as it is.
  e.metadataHash = Lookup3Hash(metadata.data(), metadata.size(), 0);
  e.compressionType = compression;
  std::vector<uint8_t> block = metadata;
  block.insert(block.end(), data.begin(), data.end());
  Bytes(block_offset, block);
  return Entry(table_offset, index, e);
}

std::vector<uint8_t> YavImageBuilder::Record(uint16_t key, const std::vector<uint8_t>& body) const {
  std::vector<uint8_t> b;
  Put(&b, key, 2);
  Put(&b, body.size(), 2);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::vector<uint8_t> YavImageBuilder::Build() const {
  std::vector<uint8_t> header(magic_, magic_ + 4);
  Put(&header, version_, 4);
  Put(&header, marker_, 4);
  Put(&header, first_table_, 8);
  Put(&header, default_table_size_, 4);
  Put(&header, file_count_, 4);
  Put(&header, cseq_, 4);
  Put(&header, wseq_, 4);
  // The header takes 36 bytes, so this minimum leaves room for it even without pieces.
  uint64_t end = 512;
  for (const Piece& p : pieces_) end = std::max<uint64_t>(end, p.offset + p.bytes.size());
  std::vector<uint8_t> image(end, 0);
  std::copy(header.begin(), header.end(), image.begin());
  // Pieces are copied in call order and later ones win: Table must come before the Entry calls for
  // its slots, or its zeros would wipe them.
  for (const Piece& p : pieces_)
    std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + p.offset);
  if (size_ != 0) image.resize(size_, 0);
  return image;
}

bool YavImageBuilder::WriteTo(const std::string& path) const {
  std::vector<uint8_t> image = Build();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = image.empty() || std::fwrite(image.data(), 1, image.size(), f) == image.size();
  // Closing comes first in the condition so that it happens even after a short write; it can also
  // report a failure to flush buffered bytes.
  return std::fclose(f) == 0 && ok;
}

void NameId(const std::string& name, uint32_t* high, uint32_t* low) {
  uint32_t a = 0, b = 0;
  Lookup3Hash2(name.data(), name.size(), &a, &b);
  *high = a;
  *low = b;
}

}  // namespace testing_support
