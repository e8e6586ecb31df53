#include "engine/data_codec.h"

#include <limits>
#include <new>

#include <zlib.h>

namespace PatchClient {

namespace {

// A block of a size fixed at creation. Allocated without throwing so that a
// size nobody can satisfy becomes an out-of-memory result.
class CodecBuffer : public DataIO::iMemoryBuffer {
 public:
  CodecBuffer(uint8_t* data, int64_t size) : data_(data), size_(size) {}
  ~CodecBuffer() override { delete[] data_; }
  CodecBuffer(const CodecBuffer&) = delete;
  CodecBuffer& operator=(const CodecBuffer&) = delete;

  uint8_t* GetData() override { return data_; }
  int64_t GetSize() override { return size_; }
  bool SetSize(int64_t size) override {
    if (size < 0 || size > size_) return false;
    size_ = size;
    return true;
  }
  // NewBuffer allocates one byte more than the size.
  const char* GetTerminatedText() override {
    data_[size_] = 0;
    return reinterpret_cast<const char*>(data_);
  }

 private:
  uint8_t* data_;
  int64_t size_;
};

// Null when the size cannot be held or allocated.
std::unique_ptr<CodecBuffer> NewBuffer(uint64_t size) {
  if (size >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      size >= std::numeric_limits<size_t>::max() || size > std::numeric_limits<uLongf>::max()) {
    return nullptr;
  }
  // One byte more so that an empty buffer still has an address.
  uint8_t* data = new (std::nothrow) uint8_t[static_cast<size_t>(size) + 1];
  if (data == nullptr) return nullptr;
  return std::unique_ptr<CodecBuffer>(new CodecBuffer(data, static_cast<int64_t>(size)));
}

bool InputFits(DataIO::iMemoryBuffer* input) {
  int64_t size = input->GetSize();
  return size >= 0 && static_cast<uint64_t>(size) <= std::numeric_limits<uLong>::max() &&
         (size == 0 || input->GetData() != nullptr);
}

}  // namespace

std::unique_ptr<DataIO::iMemoryBuffer> DecompressBuffer(DataIO::iMemoryBuffer* input, int type,
                                                        uint64_t expectedLength, int* result) {
  if (type != kCompressionZlib) {
    *result = kCodecUnsupported;
    return nullptr;
  }
  if (input == nullptr || !InputFits(input)) {
    *result = kCodecOtherError;
    return nullptr;
  }
  std::unique_ptr<CodecBuffer> output = NewBuffer(expectedLength);
  if (output == nullptr) {
    *result = kCodecNoMemory;
    return nullptr;
  }
  // zlib reads a capacity of 0 as "decompress into a scratch byte" and then
  // calls longer data corrupt; a real byte of room (the buffer has one
  // spare) tells "too long" apart instead.
  uLongf length = expectedLength == 0 ? 1 : static_cast<uLongf>(expectedLength);
  static const Bytef kNoInput = 0;
  const Bytef* source = input->GetSize() == 0 ? &kNoInput : input->GetData();
  int z = uncompress(output->GetData(), &length, source, static_cast<uLong>(input->GetSize()));
  switch (z) {
    case Z_OK: break;
    case Z_BUF_ERROR: *result = kCodecNoRoom; return nullptr;
    case Z_MEM_ERROR: *result = kCodecNoMemory; return nullptr;
    case Z_DATA_ERROR: *result = kCodecCorrupt; return nullptr;
    default: *result = kCodecOtherError; return nullptr;
  }
  if (length > expectedLength) {
    *result = kCodecNoRoom;
    return nullptr;
  }
  if (length != expectedLength) {
    *result = kCodecWrongLength;
    return nullptr;
  }
  *result = kCodecOk;
  return output;
}

std::unique_ptr<DataIO::iMemoryBuffer> CompressBuffer(DataIO::iMemoryBuffer* input, int type,
                                                      int* result) {
  if (type != kCompressionZlib) {
    *result = kCodecUnsupported;
    return nullptr;
  }
  if (input == nullptr || !InputFits(input)) {
    *result = kCodecOtherError;
    return nullptr;
  }
  uLong inputLength = static_cast<uLong>(input->GetSize());
  // zlib's worst case: with less room a small or incompressible entry could
  // never be recompressed, on any run.
  std::unique_ptr<CodecBuffer> output = NewBuffer(compressBound(inputLength));
  if (output == nullptr) {
    *result = kCodecNoMemory;
    return nullptr;
  }
  uLongf length = static_cast<uLongf>(output->GetSize());
  static const Bytef kNoInput = 0;
  const Bytef* source = inputLength == 0 ? &kNoInput : input->GetData();
  int z = compress(output->GetData(), &length, source, inputLength);
  switch (z) {
    case Z_OK: break;
    case Z_BUF_ERROR: *result = kCodecNoRoom; return nullptr;
    case Z_MEM_ERROR: *result = kCodecNoMemory; return nullptr;
    default: *result = kCodecOtherError; return nullptr;
  }
  output->SetSize(static_cast<int64_t>(length));
  *result = kCodecOk;
  return output;
}

DataIO::iMemoryBuffer* RecodeBuffer(DataIO::iMemoryBuffer* input, int inputType, int wantedType,
                                    uint64_t expectedLength,
                                    std::unique_ptr<DataIO::iMemoryBuffer>* created, int* result) {
  created->reset();
  *result = kCodecOk;
  DataIO::iMemoryBuffer* current = input;
  std::unique_ptr<DataIO::iMemoryBuffer> decompressed;
  if (inputType != kCompressionNone) {
    decompressed = DecompressBuffer(input, inputType, expectedLength, result);
    if (decompressed == nullptr) return nullptr;
    current = decompressed.get();
  }
  if (wantedType == kCompressionNone) {
    *created = std::move(decompressed);
    return current;
  }
  *created = CompressBuffer(current, wantedType, result);
  return created->get();
}

}  // namespace PatchClient
