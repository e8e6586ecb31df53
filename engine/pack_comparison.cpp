#include "engine/pack_comparison.h"

#include <algorithm>
#include <memory>
#include <string>

#include "archive/stored_data.h"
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

// Full mode: one entry's block (metadata, then stored data), read on the
// engine thread ahead of the walk, since an archive takes one caller at a
// time; a worker decompresses the data and checks it. Whatever goes wrong
// on this road leaves `redo` set, and the walk then reads and checks the
// entry itself at its turn, which fails and logs as any entry that cannot
// be read.
class PackedCheck : public iCheckJob {
 public:
  PackedCheck(const YAV::BasicFileInfo& file, DataIO::iMemoryBuffer* block, std::string record)
      : file_(file), block_(block), record_(std::move(record)) {}

  void Run() override {
    if (redo) return;
    const uint8_t* stored = static_cast<const uint8_t*>(block_->GetData()) + file_.metadataSize;
    if (file_.compressionType == 0) {
      passes = Verify(stored, file_.storedSize);
    } else {
      // What the archive's decoder refuses is left to the walk, which reads
      // the entry through the same decoder and fails it as the archive does.
      int error = YAV::kErrorNone;
      std::unique_ptr<DataIO::iMemoryBuffer> data(YAV::DecodeStoredData(
          stored, file_.storedSize, file_.compressionType, file_.uncompressedSize, &error));
      if (data == nullptr) {
        redo = true;
      } else {
        passes = Verify(data->GetData(), static_cast<size_t>(data->GetSize()));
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

// Look: clears the pack file's read-only flag. False (state 12, error 1)
// when it cannot be cleared.
bool MakePackWritable(EngineState* engine, const WideString& name) {
  FileInfo info;
  if (GetFileInfo(name, &info) && (info.flags & FileInfo::kReadOnly) != 0 &&
      !ClearFileFlags(name, FileInfo::kReadOnly)) {
    Log(engine, 0, "Archive [%ls] - could not remove read-only flag!", name.Text());
    engine->fail(kErrorLocalWrite, &name);
    return false;
  }
  return true;
}

// The pack's entries that may download.
size_t WantedCount(const PackInfo& pack) {
  size_t wanted = 0;
  for (const PackFileEntry& entry : pack.entries) {
    if (entry.action != kActionKeep) ++wanted;
  }
  return wanted;
}

// Decide, quick mode: true when the pack is trusted on its file count and
// done with; a count that differs switches the engine to default mode.
bool TrustedOnCount(EngineState* engine, const WideString& name, PackInfo* pack, size_t files,
                    size_t wanted) {
  if (engine->patchMode() != kPatchModeQuick) return false;
  if (files != wanted) {
    Log(engine, 5, "Pack file count does not match manifest, changing to DEFAULT patch mode.");
    engine->setPatchMode(kPatchModeDefault);
    return false;
  }
  engine->status().stepDone += wanted;
  engine->reportStatus(kFieldStepDone);
  pack->entries.clear();
  engine->setPackReadOnly(name);
  return true;
}

// Both lists in id order, for the walk.
void SortById(std::vector<YAV::BasicFileInfo>* files, std::vector<PackFileEntry>* entries) {
  std::sort(files->begin(), files->end(),
            [](const YAV::BasicFileInfo& a, const YAV::BasicFileInfo& b) {
              return FileId(a) < FileId(b);
            });
  std::stable_sort(entries->begin(), entries->end(),
                   [](const PackFileEntry& a, const PackFileEntry& b) { return a.id() < b.id(); });
}

// The side-by-side walk of a pack's entries and its files, both in id
// order. Full mode: the data checks run on the pool ahead of the walk,
// which takes their outcomes in its own order.
class PackWalk {
 public:
  PackWalk(EngineState* engine, YAV::iYavArchive* archive, PackInfo* pack,
           const std::vector<YAV::BasicFileInfo>& files)
      : engine_(engine),
        archive_(archive),
        pack_(pack),
        files_(files),
        full_(engine->patchMode() == kPatchModeFull) {}
  PackWalk(const PackWalk&) = delete;
  PackWalk& operator=(const PackWalk&) = delete;

  // Walks both lists to their ends, or until abort or restart (error 17).
  void Run() {
    StartChecks();
    while (e_ < pack_->entries.size() || f_ < files_.size()) {
      if (engine_->status().stepDone % 200 == 0) engine_->reportStatus(kProgressReport);
      if (engine_->shouldStop() || !Step()) {
        engine_->fail(kErrorAborted);
        break;
      }
    }
    pool_.reset();
  }

  // Leaves in the pack what the update must bring: the entries the walk
  // kept, and after an abort those it did not reach and that may download.
  void Finish() {
    for (; e_ < pack_->entries.size(); ++e_) {
      if (pack_->entries[e_].action != kActionKeep) left_.push_back(pack_->entries[e_]);
    }
    pack_->entries.swap(left_);
  }

 private:
  // Queue: the pool for the files a full check reads, when there are any.
  void StartChecks() {
    if (full_) checks_ = FullCheckFiles(pack_->entries, files_);
    if (checks_.empty()) return;
    pool_.reset(new CheckPool(
        engine_,
        static_cast<uint32_t>(std::min<size_t>(CheckPool::WorkersFor(*engine_), checks_.size())),
        kReadBudget));
  }

  // Handles the lower of the two current ids; false when a check was
  // stopped before its entry was reached.
  bool Step() {
    std::vector<PackFileEntry>& entries = pack_->entries;
    const bool haveEntry = e_ < entries.size();
    const bool haveFile = f_ < files_.size();
    if (haveEntry && (!haveFile || entries[e_].id() < FileId(files_[f_]))) {
      EntryOnly(&entries[e_++]);
      return true;
    }
    if (haveFile && (!haveEntry || FileId(files_[f_]) < entries[e_].id())) {
      FileOnly(files_[f_++]);
      return true;
    }
    if (!InBoth(&entries[e_], files_[f_])) return false;
    ++e_;
    ++f_;
    engine_->status().stepDone += 1;
    return true;
  }

  // A manifest entry the pack lacks: fetched when it may download.
  void EntryOnly(PackFileEntry* entry) {
    if (entry->action != kActionKeep) {
      Log(engine_, 5, "File [%08x-%08x] does not exist in pack.", entry->idHigh, entry->idLow);
      entry->action = kActionData;
      left_.push_back(*entry);
    }
    engine_->status().stepDone += 1;
  }

  // A file no manifest lists: deleted unless the pack is marked nodelete.
  void FileOnly(const YAV::BasicFileInfo& file) {
    if (pack_->noDelete) return;
    Log(engine_, 5, "File [%08x-%08x] exists in pack but not in manifest. Deleting.", file.idHigh,
        file.idLow);
    if (!archive_->DeleteFile(file.idHigh, file.idLow)) {
      Log(engine_, 1, "Failed to delete file [%08x-%08x] from pack!", file.idHigh, file.idLow);
    }
  }

  // An entry the pack holds: kept for the update when a field differs or,
  // in full mode, when its data fails its check. False when stopped.
  bool InBoth(PackFileEntry* entry, const YAV::BasicFileInfo& file) {
    if (entry->action == kActionKeep) return true;
    if (!SameFields(*entry, file)) {
      MarkDifference(engine_, entry, file);
      left_.push_back(*entry);
      return true;
    }
    if (!full_) return true;
    std::unique_ptr<PackedCheck> check = TakeCheck();
    if (check == nullptr) return false;
    if (!PackedDataPasses(engine_, archive_, *entry, *check)) {
      entry->action = kActionData;
      left_.push_back(*entry);
    }
    return true;
  }

  // Hands the pool the blocks it has room for, then takes the next check
  // back; null when abort or restart stopped it before it ran.
  std::unique_ptr<PackedCheck> TakeCheck() {
    while (read_ < checks_.size() && pool_->HasRoom(BlockBytes(files_[checks_[read_]]))) {
      const YAV::BasicFileInfo& next = files_[checks_[read_++]];
      pool_->Submit(ReadPackedCheck(archive_, next), BlockBytes(next));
    }
    const CheckPool::Taken taken = pool_->Take();
    if (taken.outcome != CheckPool::Taken::kJob) return nullptr;
    return std::unique_ptr<PackedCheck>(static_cast<PackedCheck*>(taken.job));
  }

  EngineState* const engine_;
  YAV::iYavArchive* const archive_;
  PackInfo* const pack_;
  const std::vector<YAV::BasicFileInfo>& files_;
  const bool full_;
  std::vector<PackFileEntry> left_;
  size_t e_ = 0;                // the next entry
  size_t f_ = 0;                // the next file
  std::vector<size_t> checks_;  // the files a full check reads, in walk order
  size_t read_ = 0;             // of checks_, those handed to the pool
  std::unique_ptr<CheckPool> pool_;
};

}  // namespace

bool verifyCheckRecord(const void* data, size_t length, const void* record, size_t recordLength) {
  if (record == nullptr || recordLength < 2) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  const uint32_t id = (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
  return verifySignature(GetPatchConfig(), data, length, id, bytes + 2, recordLength - 2);
}

bool examinePack(EngineState* engine, const RemoteLocation& location, PackInfo* pack) {
  (void)location;
  const WideString name(pack->name.str().c_str());
  Log(engine, 7, "Examining pack [%ls].", name.Text());
  if (!MakePackWritable(engine, name)) return false;
  const size_t wanted = WantedCount(*pack);

  YAV::iYavArchive* archive = engine->openPack(name, false);
  if (archive == nullptr) {
    Log(engine, 5, "Pack [%hs] does not exist. Will patch all files in pack.",
        pack->name.str().c_str());
    engine->status().stepDone += wanted;
    engine->reportStatus(kFieldStepDone);
    return true;
  }
  std::vector<YAV::BasicFileInfo> files;
  archive->GetBasicFileList(&files);
  if (TrustedOnCount(engine, name, pack, files.size(), wanted)) return true;

  SortById(&files, &pack->entries);
  PackWalk walk(engine, archive, pack, files);
  walk.Run();
  walk.Finish();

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
