// An archive made from the input, on a file held in memory: opened, listed,
// every entry read (data, metadata records, raw blocks), then written to
// (a file added, one deleted, one's metadata replaced), repacked step by
// step, closed, and opened and listed once more.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/yav_archive.h"
#include "foundation/data_io.h"
#include "foundation/memory_buffer.h"
#include "fuzz/fuzz_support.h"

namespace {

// Entries claiming more than this are listed but not read: a claim alone
// must not decide how much memory the run takes.
constexpr uint32_t kReadLimit = 1u << 20;
// Room the writes may add to the file.
constexpr size_t kGrowth = 64u << 10;

void Free(DataIO::iMemoryBuffer* buffer) { delete buffer; }

void ReadAll(YAV::iYavArchive* archive, std::vector<YAV::BasicFileInfo>* list) {
  list->clear();
  archive->GetBasicFileList(list);
  size_t count = 0;
  for (const YAV::BasicFileInfo& info : *list) {
    if (++count > 64) break;
    YAV::BasicFileInfo again;
    archive->GetBasicFileInfo(info.idHigh, info.idLow, &again);
    if (info.uncompressedSize > kReadLimit || info.storedSize > kReadLimit) continue;
    Free(archive->ReadFile(info.idHigh, info.idLow));
    Free(archive->ReadMetaData(info.idHigh, info.idLow, 0xFFFF));
    Free(archive->ReadMetaData(info.idHigh, info.idLow, 4));
    std::unique_ptr<DataIO::iMemoryBuffer> raw(
        archive->ReadRawFileAndMetadata(info.idHigh, info.idLow));
    if (raw != nullptr && info.metadataSize <= raw->GetSize()) {
      DataIO::DataMemoryBuffer meta(raw->GetData(), info.metadataSize);
      Free(archive->GetMetaDataEntry(&meta, 4));
      DataIO::DataMemoryBuffer stored(raw->GetData() + info.metadataSize,
                                      raw->GetSize() - info.metadataSize);
      Free(archive->DecompressRawFile(&stored, info.compressionType, info.uncompressedSize));
    }
  }
  Free(archive->ReadFile("data\\patcher\\patch_system.xml"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::DiscardingLogger log;
  std::vector<uint8_t> bytes(data, data + size);
  std::unique_ptr<YAV::iYavArchive> archive(YAV::INTERNAL::OpenYavArchiveOnFile(
      new fuzz_support::MemoryFile64(&bytes, size + kGrowth), WideString("memory.yav"), 0, &log));
  if (archive == nullptr) return 0;
  std::vector<YAV::BasicFileInfo> list;
  ReadAll(archive.get(), &list);
  archive->GetArchiveSize();
  archive->GetFreeSpace();

  if (archive->SetAccessMode(1)) {
    static uint8_t payload[] = "fuzz payload";
    static uint8_t metadata[] = {0x04, 0x00, 0x02, 0x00, 0xAB, 0xCD};
    YAV::BasicFileInfo added;
    added.idHigh = 0x01020304;
    added.idLow = 0x05060708;
    added.uncompressedSize = sizeof payload;
    added.storedSize = sizeof payload;
    added.metadataSize = sizeof metadata;
    DataIO::DataMemoryBuffer stored(payload, sizeof payload);
    DataIO::DataMemoryBuffer meta(metadata, sizeof metadata);
    archive->AddRawFile(added, &stored, &meta);
    if (!list.empty()) {
      YAV::BasicFileInfo first = list.front();
      if (first.storedSize <= kReadLimit) archive->ReplaceRawMetaData(first, &meta);
      if (list.size() > 1) archive->DeleteFile(list.back().idHigh, list.back().idLow);
    }
    if (archive->StartRepack()) {
      for (int step = 0; step < 64 && !archive->IsRepackComplete(); ++step) {
        if (!archive->StepRepack()) break;
      }
    }
  }
  archive.reset();

  // What the writes left must open and read again.
  archive.reset(YAV::INTERNAL::OpenYavArchiveOnFile(
      new fuzz_support::MemoryFile64(&bytes, bytes.size() + kGrowth), WideString("memory.yav"), 0,
      &log));
  if (archive != nullptr) ReadAll(archive.get(), &list);
  return 0;
}
