#include "engine/pack_comparison.h"

#include <algorithm>
#include <memory>

#include "archive/yav_archive.h"
#include "foundation/data_io.h"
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

// Full mode: whether the entry's data in the pack still passes the check
// data kept with it.
bool PackedDataPasses(EngineState* engine, YAV::iYavArchive* archive, const PackFileEntry& entry) {
  std::unique_ptr<DataIO::iMemoryBuffer> record(
      archive->ReadMetaData(entry.idHigh, entry.idLow, kCheckDataKey));
  if (record == nullptr || record->GetSize() < 2) {
    Log(engine, 1, "File [%08x-%08x] failed to read verification metadata.", entry.idHigh, entry.idLow);
    return false;
  }
  std::unique_ptr<DataIO::iMemoryBuffer> data(archive->ReadFile(entry.idHigh, entry.idLow));
  if (data == nullptr) {
    Log(engine, 1, "File [%08x-%08x] failed to read file data for check.", entry.idHigh, entry.idLow);
    return false;
  }
  if (verifyCheckRecord(data->GetData(), static_cast<size_t>(data->GetSize()), record->GetData(),
                        static_cast<size_t>(record->GetSize()))) {
    return true;
  }
  Log(engine, 1, "File [%08x-%08x] is corrupt.", entry.idHigh, entry.idLow);
  return false;
}

// An entry that is in the pack: sets what it needs and tells whether it
// needs anything.
bool NeedsUpdate(EngineState* engine, YAV::iYavArchive* archive, PackFileEntry* entry,
                 const YAV::BasicFileInfo& file, bool full) {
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
  } else if (entry->metadataHash != file.metadataHash) {
    Log(engine, 5, "File [%08x-%08x] has different metadata CRC length.", entry->idHigh,
        entry->idLow);
    entry->action = kActionMetadata;
  } else if (!full || PackedDataPasses(engine, archive, *entry)) {
    return false;
  } else {
    entry->action = kActionData;
  }
  return true;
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
    Log(engine, 5, "Pack [%hs] does not exist. Will patch all files in pack.", pack->name.str().c_str());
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
  std::sort(files.begin(), files.end(), [](const YAV::BasicFileInfo& a, const YAV::BasicFileInfo& b) {
    return FileId(a) < FileId(b);
  });
  std::stable_sort(pack->entries.begin(), pack->entries.end(),
                   [](const PackFileEntry& a, const PackFileEntry& b) { return a.id() < b.id(); });

  std::vector<PackFileEntry> left;
  size_t e = 0;
  size_t f = 0;
  const bool full = engine->patchMode() == kPatchModeFull;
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
        Log(engine, 5, "File [%08x-%08x] exists in pack but not in manifest. Deleting.", file.idHigh,
            file.idLow);
        if (!archive->DeleteFile(file.idHigh, file.idLow)) {
          Log(engine, 1, "Failed to delete file [%08x-%08x] from pack!", file.idHigh, file.idLow);
        }
      }
      continue;
    }
    PackFileEntry& entry = pack->entries[e++];
    const YAV::BasicFileInfo& file = files[f++];
    status.stepDone += 1;
    if (entry.action == kActionKeep) continue;
    if (!NeedsUpdate(engine, archive, &entry, file, full)) continue;
    left.push_back(entry);
  }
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
