// An update archive made from the input, on a file held in memory: each
// entry's block loaded and checked as the update cache hands entries out
// (metadata hash, check-data record, decompression to the claimed size,
// signature with the fixed test key), for the entry's own record and for a
// record that claims other sizes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/yav_archive.h"
#include "engine/key_cache.h"
#include "engine/update_cache.h"
#include "foundation/data_io.h"
#include "foundation/signature.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kReadLimit = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::DiscardingLogger log;
  std::vector<uint8_t> bytes(data, data + size);
  std::unique_ptr<YAV::iYavArchive> archive(YAV::INTERNAL::OpenYavArchiveOnFile(
      new fuzz_support::MemoryFile64(&bytes, size), WideString("updates\\memory.yav"), 0, &log));
  if (archive == nullptr) return 0;
  UpdateCache::UpdateCache cache;
  cache.setLogger(&log);
  cache.setKeyTable(&fuzz_support::FixedKeys());
  std::vector<YAV::BasicFileInfo> list;
  archive->GetBasicFileList(&list);
  size_t count = 0;
  for (const YAV::BasicFileInfo& info : list) {
    if (++count > 32) break;
    if (info.uncompressedSize > kReadLimit || info.storedSize > kReadLimit) continue;
    delete cache.loadRawFileWithVerify(archive.get(), info);
    YAV::BasicFileInfo other = info;
    other.metadataSize += 1;
    other.storedSize -= 1;
    delete cache.loadRawFileWithVerify(archive.get(), other);
  }
  // The input's tail as check data over its head.
  if (size >= 2) {
    YAV::BasicFileInfo info;
    cache.verifyCheckData(info, data, size / 2, data + size / 2, size - size / 2);
  }
  return 0;
}
