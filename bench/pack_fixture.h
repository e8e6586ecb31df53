// The pack both repack benchmarks start from: 1024 files of 1 MiB, with
// 30 % of them deleted, spread through the file.
#ifndef TRELVAN_BENCH_PACK_FIXTURE_H_
#define TRELVAN_BENCH_PACK_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/file_id.h"
#include "archive/yav_archive.h"
#include "foundation/memory_buffer.h"

namespace pack_fixture {

inline std::string Name(size_t i) { return "pack/entry" + std::to_string(i); }

constexpr size_t kFiles = 1024;
constexpr size_t kFileSize = 1 << 20;

// Writes the pack at `path`; false when any step fails.
inline bool Build(const std::string& path) {
  std::unique_ptr<YAV::iYavArchive> a(
      YAV::OpenYavArchive(WideString(path.c_str()), YAV::kOpenCreate, nullptr));
  if (!a) return false;
  std::vector<uint8_t> bytes(kFileSize);
  for (size_t i = 0; i < kFileSize; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 997);
  for (size_t i = 0; i < kFiles; ++i) {
    YAV::BasicFileInfo info;
    YAV::ComputeFileId(Name(i).c_str(), &info.idHigh, &info.idLow);
    info.storedSize = info.uncompressedSize = kFileSize;
    bytes[0] = static_cast<uint8_t>(i);
    DataIO::DataMemoryBuffer data(bytes.data(), kFileSize);
    if (!a->AddRawFile(info, &data, nullptr)) return false;
  }
  for (size_t i = 0; i < kFiles; ++i) {
    const size_t r = i % 10;
    if ((r == 0 || r == 3 || r == 6) && !a->DeleteFile(Name(i).c_str())) return false;
  }
  return true;
}

}  // namespace pack_fixture

#endif  // TRELVAN_BENCH_PACK_FIXTURE_H_
