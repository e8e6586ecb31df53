#include "engine/pack_comparison.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "archive/yav_archive.h"
#include "foundation/data_io.h"
#include "foundation/memory_buffer.h"
#include "engine/check_pool.h"
#include "engine/engine_state.h"
#include "engine/patch_config.h"
#include "engine/remote_location.h"
#include "engine/signature_check.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"

namespace PatchClient {

namespace {

using YAV::kCheckDataKey;

template <typename... Args>
void Log(EngineState* engine, int32_t level, const char* format, const Args&... args) {
  if (engine->logger() != nullptr) engine->logger()->Log(level, format, args...);
}

uint64_t FileId(const YAV::BasicFileInfo& file) {
  return (static_cast<uint64_t>(file.idHigh) << 32) | file.idLow;
}

// The most bytes of blocks read ahead and their data decompressed at once.
const uint64_t kReadBudget = uint64_t{128} << 20;

// What a full check of `file` holds in memory: its block and its data.
uint64_t BlockBytes(const YAV::BasicFileInfo& file) {
  return uint64_t{file.metadataSize} + file.storedSize +
         (file.compressionType != 0 ? file.uncompressedSize : 0);
}

// The most bytes zlib makes of one stored byte, with room for its header:
// the archive refuses more for a stored size, and so does the check here.
const uint64_t kMaxInflateRatio = 1032;

// Full mode: one entry's block (metadata, then stored data), read on the
// engine thread ahead of the walk, since an archive takes one caller at a
// time; a worker decompresses the data and checks it. Whatever goes wrong
// on this road leaves `redo` set, and the walk then reads and checks the
// entry itself at its turn, which fails and logs exactly as it always did.
class PackedCheck : public iCheckJob {
 public:
  PackedCheck(const YAV::BasicFileInfo& file, DataIO::iMemoryBuffer* block, std::string record)
      : file_(file), block_(block), record_(std::move(record)) {}

  void Run() override {
    if (redo) return;
    const uint8_t* stored = static_cast<const uint8_t*>(block_->GetData()) + file_.metadataSize;
    if (file_.compressionType == 0) {
      passes = Verify(stored, file_.storedSize);
    } else if (file_.uncompressedSize >
               uint64_t{file_.storedSize} * kMaxInflateRatio + kMaxInflateRatio) {
      redo = true;
    } else {
      // The size comes from the pack: a block this process cannot hold is
      // left to the walk, which fails it as the archive does.
      std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[file_.uncompressedSize + 1]);
      uLongf produced = file_.uncompressedSize;
      if (data == nullptr || uncompress(data.get(), &produced, stored, file_.storedSize) != Z_OK ||
          produced != file_.uncompressedSize) {
        redo = true;
      } else {
        passes = Verify(data.get(), file_.uncompressedSize);
      }
    }
    // The block is not needed once checked: the memory goes back at once.
    block_.reset();
  }

  bool redo = false;
  bool passes = false;

 private:
  bool Verify(const void* data, size_t length) const {
    return verifyCheckRecord(data, length, record_.data(), record_.size());
  }

  const YAV::BasicFileInfo file_;
  std::unique_ptr<DataIO::iMemoryBuffer> block_;
  const std::string record_;
};

// Reads what PackedCheck checks for `file`; a job that is to be redone
// when the block or its check record cannot be had. Logs nothing: a
// failure is logged when the walk redoes the entry.
PackedCheck* ReadPackedCheck(YAV::iYavArchive* archive, const YAV::BasicFileInfo& file) {
  Logger::iLogger* logger = archive->GetLogger();
  archive->SetLogger(nullptr);
  std::unique_ptr<DataIO::iMemoryBuffer> block(
      archive->ReadRawFileAndMetadata(file.idHigh, file.idLow));
  std::unique_ptr<DataIO::iMemoryBuffer> record;
  if (block != nullptr &&
      static_cast<uint64_t>(block->GetSize()) == uint64_t{file.metadataSize} + file.storedSize) {
    DataIO::DataMemoryBuffer metadata(block->GetData(), file.metadataSize);
    record.reset(archive->GetMetaDataEntry(&metadata, kCheckDataKey));
  }
  archive->SetLogger(logger);
  if (record == nullptr || record->GetSize() < 2) {
    PackedCheck* check = new PackedCheck(file, nullptr, std::string());
    check->redo = true;
    return check;
  }
  std::string bytes(reinterpret_cast<const char*>(record->GetData()),
                    static_cast<size_t>(record->GetSize()));
  return new PackedCheck(file, block.release(), std::move(bytes));
}

// Full mode: whether the entry's data in the pack still passes the check
// data kept with it, read and checked here.
bool PackedDataPasses(EngineState* engine, YAV::iYavArchive* archive, const PackFileEntry& entry) {
  std::unique_ptr<DataIO::iMemoryBuffer> record(
      archive->ReadMetaData(entry.idHigh, entry.idLow, kCheckDataKey));
  if (record == nullptr || record->GetSize() < 2) {
    Log(engine, 1, "File [%08x-%08x] failed to read verification metadata.", entry.idHigh,
        entry.idLow);
    return false;
  }
  std::unique_ptr<DataIO::iMemoryBuffer> data(archive->ReadFile(entry.idHigh, entry.idLow));
  if (data == nullptr) {
    Log(engine, 1, "File [%08x-%08x] failed to read file data for check.", entry.idHigh,
        entry.idLow);
    return false;
  }
  if (verifyCheckRecord(data->GetData(), static_cast<size_t>(data->GetSize()), record->GetData(),
                        static_cast<size_t>(record->GetSize()))) {
    return true;
  }
  Log(engine, 1, "File [%08x-%08x] is corrupt.", entry.idHigh, entry.idLow);
  return false;
}

// As PackedDataPasses, from the outcome of `check` when it has one.
bool PackedDataPasses(EngineState* engine, YAV::iYavArchive* archive, const PackFileEntry& entry,
                      const PackedCheck& check) {
  if (check.redo) return PackedDataPasses(engine, archive, entry);
  if (check.passes) return true;
  Log(engine, 1, "File [%08x-%08x] is corrupt.", entry.idHigh, entry.idLow);
  return false;
}

// Whether an entry that is in the pack agrees with the file in every field
// compared before the data.
bool SameFields(const PackFileEntry& entry, const YAV::BasicFileInfo& file) {
  return entry.uncompressedLength == file.uncompressedSize &&
         (entry.packCompressionType == -1 ||
          entry.packCompressionType == static_cast<int32_t>(file.compressionType)) &&
         entry.metadataLength == file.metadataSize && entry.metadataHash == file.metadataHash;
}

// An entry that is in the pack and differs from it in a field: sets what it
// needs.
void MarkDifference(EngineState* engine, PackFileEntry* entry, const YAV::BasicFileInfo& file) {
  if (entry->uncompressedLength != file.uncompressedSize) {
    Log(engine, 5, "File [%08x-%08x] has different file length.", entry->idHigh, entry->idLow);
    entry->action = kActionData;
  } else if (entry->packCompressionType != -1 &&
             entry->packCompressionType != static_cast<int32_t>(file.compressionType)) {
    Log(engine, 5, "File [%08x-%08x] has a new compression type.", entry->idHigh, entry->idLow);
    entry->action = kActionData;
  } else if (entry->metadataLength != file.metadataSize) {
    Log(engine, 5, "File [%08x-%08x] has different metadata length.", entry->idHigh, entry->idLow);
    entry->action = kActionMetadata;
  } else {
    Log(engine, 5, "File [%08x-%08x] has different metadata CRC length.", entry->idHigh,
        entry->idLow);
    entry->action = kActionMetadata;
  }
}

// The files (by index) whose data a full check reads: those the walk will
// find listed, wanted and equal in every other field, in the order the
// walk meets them.
std::vector<size_t> FullCheckFiles(const std::vector<PackFileEntry>& entries,
                                   const std::vector<YAV::BasicFileInfo>& files) {
  std::vector<size_t> out;
  size_t e = 0;
  size_t f = 0;
  while (e < entries.size() && f < files.size()) {
    if (entries[e].id() < FileId(files[f])) {
      ++e;
    } else if (FileId(files[f]) < entries[e].id()) {
      ++f;
    } else {
      if (entries[e].action != kActionKeep && SameFields(entries[e], files[f])) out.push_back(f);
      ++e;
      ++f;
    }
  }
  return out;
}

}  // namespace

bool verifyCheckRecord(const void* data, size_t length, const void* record, size_t recordLength) {
  if (record == nullptr || recordLength < 2) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  const uint32_t id = (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
  return verifySignature(GetPatchConfig(), data, length, id, bytes + 2, recordLength - 2);
}

bool examinePack(EngineState* engine, const RemoteLocation& location, PackInfo* pack) {
  (void)location;
  PatchStatus& status = engine->status();
  const WideString name(pack->name.str().c_str());
  Log(engine, 7, "Examining pack [%ls].", name.Text());

  FileInfo info;
  if (GetFileInfo(name, &info) && (info.flags & FileInfo::kReadOnly) != 0 &&
      !ClearFileFlags(name, FileInfo::kReadOnly)) {
    Log(engine, 0, "Archive [%ls] - could not remove read-only flag!", name.Text());
    engine->fail(kErrorLocalWrite, &name);
    return false;
  }

  size_t wanted = 0;
  for (const PackFileEntry& entry : pack->entries) {
    if (entry.action != kActionKeep) ++wanted;
  }

  YAV::iYavArchive* archive = engine->openPack(name, false);
  if (archive == nullptr) {
    Log(engine, 5, "Pack [%hs] does not exist. Will patch all files in pack.",
        pack->name.str().c_str());
    status.stepDone += wanted;
    engine->reportStatus(kFieldStepDone);
    return true;
  }

  std::vector<YAV::BasicFileInfo> files;
  archive->GetBasicFileList(&files);

  if (engine->patchMode() == kPatchModeQuick) {
    if (files.size() != wanted) {
      Log(engine, 5, "Pack file count does not match manifest, changing to DEFAULT patch mode.");
      engine->setPatchMode(kPatchModeDefault);
    } else {
      status.stepDone += wanted;
      engine->reportStatus(kFieldStepDone);
      pack->entries.clear();
      engine->setPackReadOnly(name);
      return true;
    }
  }

  // Both lists in id order, then walked side by side.
  std::sort(files.begin(), files.end(),
            [](const YAV::BasicFileInfo& a, const YAV::BasicFileInfo& b) {
              return FileId(a) < FileId(b);
            });
  std::stable_sort(pack->entries.begin(), pack->entries.end(),
                   [](const PackFileEntry& a, const PackFileEntry& b) { return a.id() < b.id(); });

  std::vector<PackFileEntry> left;
  size_t e = 0;
  size_t f = 0;
  const bool full = engine->patchMode() == kPatchModeFull;
  // Full mode: the data checks run on the pool ahead of the walk, which
  // takes their outcomes in its own order.
  std::vector<size_t> checks;
  if (full) checks = FullCheckFiles(pack->entries, files);
  size_t read = 0;
  std::unique_ptr<CheckPool> pool;
  if (!checks.empty()) {
    pool.reset(new CheckPool(
        engine,
        static_cast<uint32_t>(std::min<size_t>(CheckPool::WorkersFor(*engine), checks.size())),
        kReadBudget));
  }
  while (e < pack->entries.size() || f < files.size()) {
    if (status.stepDone % 200 == 0) engine->reportStatus(kProgressReport);
    if (engine->shouldStop()) {
      engine->fail(kErrorAborted);
      break;
    }
    const bool haveEntry = e < pack->entries.size();
    const bool haveFile = f < files.size();
    if (haveEntry && (!haveFile || pack->entries[e].id() < FileId(files[f]))) {
      PackFileEntry& entry = pack->entries[e++];
      if (entry.action != kActionKeep) {
        Log(engine, 5, "File [%08x-%08x] does not exist in pack.", entry.idHigh, entry.idLow);
        entry.action = kActionData;
        left.push_back(entry);
      }
      status.stepDone += 1;
      continue;
    }
    if (haveFile && (!haveEntry || FileId(files[f]) < pack->entries[e].id())) {
      const YAV::BasicFileInfo& file = files[f++];
      if (!pack->noDelete) {
        Log(engine, 5, "File [%08x-%08x] exists in pack but not in manifest. Deleting.",
            file.idHigh, file.idLow);
        if (!archive->DeleteFile(file.idHigh, file.idLow)) {
          Log(engine, 1, "Failed to delete file [%08x-%08x] from pack!", file.idHigh, file.idLow);
        }
      }
      continue;
    }
    PackFileEntry& entry = pack->entries[e];
    const YAV::BasicFileInfo& file = files[f];
    if (entry.action != kActionKeep && !SameFields(entry, file)) {
      MarkDifference(engine, &entry, file);
      left.push_back(entry);
    } else if (entry.action != kActionKeep && full) {
      while (read < checks.size() && pool->HasRoom(BlockBytes(files[checks[read]]))) {
        const YAV::BasicFileInfo& next = files[checks[read++]];
        pool->Submit(ReadPackedCheck(archive, next), BlockBytes(next));
      }
      const CheckPool::Taken taken = pool->Take();
      if (taken.outcome != CheckPool::Taken::kJob) {
        // Stopped while the check ran: the entry was not reached.
        engine->fail(kErrorAborted);
        break;
      }
      std::unique_ptr<PackedCheck> check(static_cast<PackedCheck*>(taken.job));
      if (!PackedDataPasses(engine, archive, entry, *check)) {
        entry.action = kActionData;
        left.push_back(entry);
      }
    }
    ++e;
    ++f;
    status.stepDone += 1;
  }
  pool.reset();
  // Entries not reached after an abort stay wanted.
  for (; e < pack->entries.size(); ++e) {
    if (pack->entries[e].action != kActionKeep) left.push_back(pack->entries[e]);
  }
  pack->entries.swap(left);

  if (pack->entries.empty()) engine->setPackReadOnly(name);
  engine->reportStatus(kProgressReport);
  return true;
}

bool examinePacks(EngineState* engine, const RemoteLocation& location,
                  std::vector<PackInfo>* packs) {
  for (PackInfo& pack : *packs) {
    if (engine->shouldStop()) return true;
    if (!examinePack(engine, location, &pack)) return false;
  }
  return true;
}

}  // namespace PatchClient
