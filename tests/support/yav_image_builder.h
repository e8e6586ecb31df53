// Builds raw YAV archive images for tests: header fields, tables, entries and
// blocks at explicit offsets, in either byte order, with any version,
// sequence numbers or damage. Encodes every field itself, independently of
// the library's codecs, so a symmetric codec bug cannot hide.
#ifndef TRELVAN_TESTS_SUPPORT_YAV_IMAGE_BUILDER_H_
#define TRELVAN_TESTS_SUPPORT_YAV_IMAGE_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct RawEntry {
  uint64_t blockOffset = 0;
  uint32_t metadataSize = 0;
  uint32_t storedSize = 0;
  uint32_t uncompressedSize = 0;
  uint32_t idHigh = 0;
  uint32_t idLow = 0;
  uint32_t metadataHash = 0;
  uint16_t compressionType = 0;
};

class YavImageBuilder {
 public:
  explicit YavImageBuilder(bool big_endian = false);

  YavImageBuilder& Magic(const char bytes[4]);
  YavImageBuilder& Version(uint32_t v) {
    version_ = v;
    return *this;
  }
  // The marker as a value, written in the image's byte order.
  YavImageBuilder& Marker(uint32_t v) {
    marker_ = v;
    return *this;
  }
  YavImageBuilder& FirstTable(uint64_t offset) {
    first_table_ = offset;
    return *this;
  }
  YavImageBuilder& DefaultTableSize(uint32_t n) {
    default_table_size_ = n;
    return *this;
  }
  YavImageBuilder& FileCount(uint32_t n) {
    file_count_ = n;
    return *this;
  }
  YavImageBuilder& Sequences(uint32_t cseq, uint32_t wseq) {
    cseq_ = cseq;
    wseq_ = wseq;
    return *this;
  }
  // A table head at `offset` with `count` slots, all zero until Entry fills one.
  YavImageBuilder& Table(uint64_t offset, uint32_t count, uint64_t next);
  // Slot `index` of the table at `table_offset`.
  YavImageBuilder& Entry(uint64_t table_offset, uint32_t index, const RawEntry& e);
  // Raw bytes at an offset (file data, metadata, garbage).
  YavImageBuilder& Bytes(uint64_t offset, const std::vector<uint8_t>& bytes);
  // A file: metadata then data at `block_offset`, listed in the given slot,
  // stored as is (type 0) unless `compression` says otherwise.
  YavImageBuilder& File(uint64_t table_offset, uint32_t index, const std::string& name,
                        uint64_t block_offset, const std::vector<uint8_t>& metadata,
                        const std::vector<uint8_t>& data, uint16_t compression = 0,
                        uint32_t uncompressed_size = UINT32_MAX);
  // Forces the image to exactly this size (cuts or pads with zeros).
  YavImageBuilder& Size(uint64_t size) {
    size_ = size;
    return *this;
  }

  std::vector<uint8_t> Build() const;
  // Writes the image to `path`, replacing any file there. False on failure.
  bool WriteTo(const std::string& path) const;

  // A metadata record: u16 key, u16 length, then the bytes, in this
  // image's byte order.
  std::vector<uint8_t> Record(uint16_t key, const std::vector<uint8_t>& body) const;

 private:
  struct Piece {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  void Put(std::vector<uint8_t>* out, uint64_t v, unsigned width) const;
  std::vector<uint8_t> EncodeEntry(const RawEntry& e) const;

  bool big_endian_;
  char magic_[4] = {'Y', 'A', 'V', 0};
  uint32_t version_ = 5;
  uint32_t marker_ = 0xFD23EC43u;
  uint64_t first_table_ = 0;
  uint32_t default_table_size_ = 0;
  uint32_t file_count_ = 0;
  uint32_t cseq_ = 0;
  uint32_t wseq_ = 0;
  uint64_t size_ = 0;  // 0: as large as the pieces need, at least 512
  std::vector<Piece> pieces_;
};

// The id of a name as the format defines it (lookup3 hashlittle2, seeds 0).
void NameId(const std::string& name, uint32_t* high, uint32_t* low);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_YAV_IMAGE_BUILDER_H_
