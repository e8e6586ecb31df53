// Stored file data with claimed sizes: decompressed to the length a record
// claims, brought from one compression type to another, and compressed
// again. Input: one byte of types, three bytes of claimed length
// (little-endian, the top four bits dropped: claims stay below 1 MiB to keep
// each run small), then the stored bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/data_codec.h"
#include "foundation/memory_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace PatchClient;
  if (size < 4) return 0;
  // Types 0, 1 and one unsupported value.
  const int inputType = data[0] % 3;
  const int wantedType = (data[0] / 3) % 3;
  const uint64_t claimed =
      (data[1] | (data[2] << 8) | (static_cast<uint32_t>(data[3]) << 16)) & 0xFFFFF;
  DataIO::DataMemoryBuffer input(const_cast<uint8_t*>(data + 4), static_cast<int64_t>(size - 4));
  int result = 0;
  std::unique_ptr<DataIO::iMemoryBuffer> plain =
      DecompressBuffer(&input, inputType, claimed, &result);
  if (plain != nullptr) {
    std::unique_ptr<DataIO::iMemoryBuffer> packed =
        CompressBuffer(plain.get(), kCompressionZlib, &result);
    if (packed != nullptr) {
      std::unique_ptr<DataIO::iMemoryBuffer> back =
          DecompressBuffer(packed.get(), kCompressionZlib, claimed, &result);
      if (back == nullptr || back->GetSize() != plain->GetSize()) __builtin_trap();
    }
  }
  std::unique_ptr<DataIO::iMemoryBuffer> created;
  RecodeBuffer(&input, inputType, wantedType, claimed, &created, &result);
  return 0;
}
