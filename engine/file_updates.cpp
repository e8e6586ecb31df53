// The updates of a stage: loose files downloaded, checked and written, and
// pack entries taken from update archives or downloaded, checked and
// written into their packs, which then go to the background repacker.

#include <cstring>
#include <memory>
#include <string>

#include "archive/yav_archive.h"
#include "engine/data_codec.h"
#include "engine/loose_files.h"
#include "engine/pack_comparison.h"
#include "engine/patch_engine.h"
#include "engine/remote_join.h"
#include "engine/resource/resource_request.h"
#include "engine/signature_check.h"
#include "foundation/data_io.h"
#include "foundation/file_system.h"
#include "foundation/file_write_batch.h"
#include "foundation/logger.h"
#include "foundation/memory_buffer.h"

namespace PatchClient {

namespace {

using YAV::kCheckDataKey;

// Loose files written before they are flushed together: enough to share a
// disk round trip among many, few enough to keep descriptors and unflushed
// bytes bounded.
const size_t kBatchFiles = 256;
// 64 * 1,048,576 = 67,108,864 bytes. writeLooseFile tests the limit after adding a file, so the
// file that crosses it still belongs to the batch being committed.
const uint64_t kBatchBytes = 64u << 20;

// How often the engine looks at the response queue when nothing came, and
// so how soon it notices abort and restart.
const uint32_t kResponsePollMs = 100;

// Points into the metadata buffer it was found in, so that buffer must outlive it.
struct MetadataRecord {
  const uint8_t* body = nullptr;
  size_t length = 0;
};

// The first key-4 record lying wholly inside the metadata.
bool FindCheckRecord(DataIO::iMemoryBuffer* metadata, MetadataRecord* out) {
  if (metadata == nullptr) return false;
  const uint8_t* bytes = metadata->GetData();
  const size_t size = static_cast<size_t>(metadata->GetSize());
  size_t at = 0;
  // Records follow one another as a two-byte key and a two-byte length, both low byte first, then
  // the body. After a first record with a 2-byte body, the next header is read at 0 + 4 + 2 = 6.
  while (at + 4 <= size) {
    const uint16_t key = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    const size_t length = static_cast<size_t>(bytes[at + 2] | (bytes[at + 3] << 8));
    // A body that would run past the end stops the search, so `out` is not pointed at bytes
    // outside the buffer.
    if (at + 4 + length > size) return false;
    if (key == kCheckDataKey) {
      out->body = bytes + at + 4;
      out->length = length;
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// Entries with another action are neither looked up in the update archives nor requested.
bool IsWanted(const PackFileEntry& entry) {
  return entry.action == kActionMetadata || entry.action == kActionData;
}

// Describes the data in the form it is delivered in. writeFileIntoPack changes the type and stored
// size later when the pack is to hold another form.
YAV::BasicFileInfo InfoOf(const PackFileEntry& entry) {
  YAV::BasicFileInfo info;
  info.idHigh = entry.idHigh;
  info.idLow = entry.idLow;
  info.uncompressedSize = entry.uncompressedLength;
  info.compressionType = static_cast<uint16_t>(entry.compressionType);
  info.storedSize = entry.storedLength;
  info.metadataSize = entry.metadataLength;
  info.metadataHash = entry.metadataHash;
  return info;
}

// The data hash only catches damage in transit; the check data vouches for
// the bytes before they replace the pack's copy.
bool DataPassesCheckRecord(const PackFileEntry& entry, DataIO::iMemoryBuffer* data,
                           const MetadataRecord& check) {
  // The check record covers the uncompressed bytes, so a compressed entry is unpacked first.
  // `unpacked` owns that buffer while `plain` points to it, and a failed unpacking leaves `plain`
  // null, which fails the check.
  DataIO::iMemoryBuffer* plain = data;
  std::unique_ptr<DataIO::iMemoryBuffer> unpacked;
  if (entry.compressionType != 0) {
    int result = kCodecOk;
    unpacked = DecompressBuffer(data, entry.compressionType, entry.uncompressedLength, &result);
    plain = unpacked.get();
  }
  return plain != nullptr &&
         verifyCheckRecord(plain->GetData(), static_cast<size_t>(plain->GetSize()), check.body,
                           check.length);
}

// Gives the pack name, a slash and the id as 16 hex digits: high 0x1 and low 0xAB end in
// "/00000001000000ab". Those 17 characters and the terminating zero fit in the 24 bytes.
std::string PackEntryText(const WideString& pack, uint32_t high, uint32_t low) {
  char id[24];
  std::snprintf(id, sizeof(id), "/%08x%08x", high, low);
  return std::string(pack.Utf8() == nullptr ? "" : pack.Utf8()) + id;
}

}  // namespace

// The two members move together: an entry is added once the batch has accepted its file, and the
// list is emptied when the batch is committed.
struct PatchClient::LooseWrites {
  FileWriteBatch batch;
  std::vector<FileEntry> entries;  // those in `batch`, to fail by path
};

// Queues a request for each entry, then handles one response per accepted request in whatever
// order they arrive. `failed` is tested as a whole at the end, so entries already in it on the
// call also make the result false.
bool PatchClient::updateUnpackedFiles(const RemoteLocation& location,
                                      std::vector<FileEntry>* entries,
                                      std::vector<FileEntry>* failed) {
  (void)location;
  // Written files are flushed together, a batch at a time; each is in
  // place and on the disk before this returns.
  LooseWrites writes;
  size_t outstanding = submitLooseRequests(*entries, failed);
  while (outstanding > 0) {
    std::unique_ptr<ResourceSystem::ResourceRequest> response(nextResponse(false));
    // nextResponse gives null just when the run is to stop. Files already added to the batch are
    // still committed, so what was checked and written is not lost.
    if (response == nullptr) {
      commitLooseWrites(&writes, failed);
      return false;
    }
    --outstanding;
    takeLooseResponse(response.get(), &writes, failed);
    releaseRequestMemory(response.get());
  }
  commitLooseWrites(&writes, failed);
  return !state_.shouldStop() && failed->empty();
}

// Returns how many requests were accepted, which is the number of responses the caller must wait
// for. An entry that could not be queued goes to `failed` and is not counted, or the caller would
// wait for it until a stop.
size_t PatchClient::submitLooseRequests(const std::vector<FileEntry>& entries,
                                        std::vector<FileEntry>* failed) {
  size_t outstanding = 0;
  for (const FileEntry& entry : entries) {
    const std::string remotePath = looseRemotePath(entry);
    std::unique_ptr<ResourceSystem::ResourceRequest> request(new ResourceSystem::ResourceRequest());
    request->kind = ResourceSystem::kRequestData;
    request->relativePath = WideString(remotePath.c_str());
    request->displayName = WideString(entry.name.str().c_str());
    // The copy travels with the request, and takeLooseResponse reads it back to tell which entry a
    // response belongs to.
    request->fileEntry = new FileEntry(entry);
    request->dataHash = entry.has(kMarkDataHash) ? entry.dataHash : 0;
    if (!resources_.Submit(request.get())) {
      log(1, "Failed to queue request for remote file [%hs].", remotePath.c_str());
      failEntry(entry, kErrorRetrieve, WideString(remotePath.c_str()), failed);
      continue;
    }
    // Let go after Submit accepted it; before that, the unique_ptr still frees the request on the
    // failure path.
    request.release();
    ++outstanding;
  }
  return outstanding;
}

// The order matters: the signature covers the uncompressed bytes, so unpacking comes before the
// check, and the check before the file is written. A failure at one of these steps records the
// entry and leaves the local file alone.
void PatchClient::takeLooseResponse(ResourceSystem::ResourceRequest* response, LooseWrites* writes,
                                    std::vector<FileEntry>* failed) {
  const FileEntry* entry = response->fileEntry;
  if (entry == nullptr) return;
  const WideString& display = response->displayName;
  if (response->status != ResourceSystem::kRequestDone || response->data == nullptr) {
    log(1, "Failed to retrieve remote file [%ls].", display.Text());
    failEntry(*entry, kErrorRetrieve, display, failed);
    return;
  }
  if (!unpackLooseData(response)) {
    log(1, "Decompression failed for remote file [%ls].", display.Text());
    failEntry(*entry, kErrorBadData, display, failed);
    return;
  }
  if (!verifySignature(response->data->GetData(), static_cast<size_t>(response->data->GetSize()),
                       entry->signature)) {
    log(1, "Data check failed for remote file [%ls].", display.Text());
    failEntry(*entry, kErrorBadData, display, failed);
    return;
  }
  writeLooseFile(*entry, response->data, display, writes, failed);
}

// Replaces the response's data with its uncompressed form; type 0 is left as it is. On failure the
// response keeps its old buffer and the reservation made for it.
bool PatchClient::unpackLooseData(ResourceSystem::ResourceRequest* response) {
  const FileEntry* entry = response->fileEntry;
  if (entry->compressionType == 0) return true;
  int result = kCodecOk;
  std::unique_ptr<DataIO::iMemoryBuffer> plain =
      DecompressBuffer(response->data, entry->compressionType, entry->uncompressedLength, &result);
  if (plain == nullptr) return false;
  // The reservation follows the buffer it pays for, one to one, so the
  // limiter's count of reservations comes back to zero.
  resources_.Release(response->data->GetSize());
  resources_.ForceReserve(plain->GetSize());
  // Has to stay below the Release, which reads the old buffer's size. For 100 bytes that unpack to
  // 250, 100 are given back and 250 reserved.
  delete response->data;
  response->data = plain.release();
  return true;
}

// Creates the folder if the name has one, then adds the file to the batch with its manifest time.
// A time that could not be set is logged but does not fail the entry.
void PatchClient::writeLooseFile(const FileEntry& entry, DataIO::iMemoryBuffer* data,
                                 const WideString& display, LooseWrites* writes,
                                 std::vector<FileEntry>* failed) {
  const WideString path(entry.name.str().c_str());
  WideString folder;
  DirName(path, &folder);
  bool timeSet = false;
  const bool written =
      (folder.IsEmpty() || MakeDirectories(folder)) &&
      writes->batch.Add(path, data->GetData(), static_cast<uint64_t>(data->GetSize()),
                        static_cast<int64_t>(entry.time), &timeSet);
  if (!written) {
    log(1, "Failed local write for file [%ls].", path.Text());
    failEntry(entry, kErrorLocalWrite, path, failed);
    return;
  }
  // Recorded before the commit below, which looks up in this list the entries of files that could
  // not be placed.
  writes->entries.push_back(entry);
  if (!timeSet) log(4, "Failed to set modification time for file [%ls].", path.Text());
  addBytesDone(entry.storedLength, false);
  log(5, "Updated from remote file [%ls].", display.Text());
  if (writes->batch.Count() >= kBatchFiles || writes->batch.Bytes() >= kBatchBytes) {
    commitLooseWrites(writes, failed);
  }
}

// Flushes the batch and turns the paths that were not placed back into entries. The batch knows
// just paths, so each is compared with the entry names, and the search ends at the first match to
// record one failure per path.
void PatchClient::commitLooseWrites(LooseWrites* writes, std::vector<FileEntry>* failed) {
  std::vector<WideString> notPlaced;
  if (!writes->batch.Commit(&notPlaced)) {
    for (const WideString& path : notPlaced) {
      log(1, "Failed local write for file [%ls].", path.Text());
      for (const FileEntry& e : writes->entries) {
        if (WideString(e.name.str().c_str()) == path) {
          failEntry(e, kErrorLocalWrite, path, failed);
          break;
        }
      }
    }
  }
  // Cleared after success and failure alike, so a later batch does not search entries of this one.
  writes->entries.clear();
}

// Puts one entry into the pack, first changing its compression if the pack is to hold another
// type. `info` is updated to match what is stored. On failure it logs, sets the error in state_
// and returns false; adding the entry to a failed list is left to the caller.
bool PatchClient::writeFileIntoPack(YAV::iYavArchive* archive, YAV::BasicFileInfo* info,
                                    DataIO::iMemoryBuffer* data, DataIO::iMemoryBuffer* metadata,
                                    int32_t packCompressionType) {
  const WideString& packPath = archive->GetArchiveName();
  const WideString entryText(PackEntryText(packPath, info->idHigh, info->idLow).c_str());
  std::unique_ptr<DataIO::iMemoryBuffer> recoded;
  DataIO::iMemoryBuffer* stored = data;
  // -1 keeps the delivered type. With delivered type 1 and wanted type 0, RecodeBuffer unpacks the
  // data and `recoded` owns the result; with equal types `stored` stays the caller's buffer.
  if (packCompressionType != -1 &&
      packCompressionType != static_cast<int32_t>(info->compressionType)) {
    int result = kCodecOk;
    stored = RecodeBuffer(data, info->compressionType, packCompressionType, info->uncompressedSize,
                          &recoded, &result);
    if (stored == nullptr) {
      int32_t error = kErrorRecompress;
      switch (result) {
        case kCodecNoMemory:
          log(0, "Failed to recompress file [%08x-%08x] in pack [%ls]. Out of memory.",
              info->idHigh, info->idLow, packPath.Text());
          break;
        // A length that differs from the manifest's means the data is bad, so this reports
        // kErrorBadData where the other codes keep kErrorRecompress.
        case kCodecNoRoom:
        case kCodecWrongLength:
          log(0, "File [%08x-%08x] in pack [%ls] decompressed to unexpected size.", info->idHigh,
              info->idLow, packPath.Text());
          error = kErrorBadData;
          break;
        case kCodecCorrupt:
          log(0, "Failed to recompress file [%08x-%08x] in pack [%ls]. Bad compressed data.",
              info->idHigh, info->idLow, packPath.Text());
          break;
        case kCodecUnsupported:
          log(0,
              "Failed to recompress file [%08x-%08x] in pack [%ls]. Unsupported compression type.",
              info->idHigh, info->idLow, packPath.Text());
          break;
        default:
          log(0, "Failed to recompress file [%08x-%08x] in pack [%ls]. Unknown error [%d].",
              info->idHigh, info->idLow, packPath.Text(), result);
          break;
      }
      state_.fail(error, &entryText);
      return false;
    }
    // The record must describe the new form, since the length check below and ReplaceRawFile both
    // use it.
    info->compressionType = static_cast<uint16_t>(packCompressionType);
    info->storedSize = static_cast<uint32_t>(stored->GetSize());
  }
  // For data that was not recoded this compares the delivered length with the manifest's stored
  // length; after a recode both come from the same buffer.
  if (stored->GetSize() != static_cast<int64_t>(info->storedSize)) {
    log(0, "Invalid length of retrieved file data for [%08x-%08x] in pack [%ls].", info->idHigh,
        info->idLow, packPath.Text());
    state_.fail(kErrorBadData, &entryText);
    return false;
  }
  DataIO::DataMemoryBuffer none(nullptr, 0);
  if (!archive->ReplaceRawFile(*info, stored, metadata != nullptr ? metadata : &none)) {
    log(0, "Failed to write file [%08x-%08x] into pack [%ls].", info->idHigh, info->idLow,
        packPath.Text());
    // A pack that cannot be written is reported under the pack's own path, other failures under
    // the entry's.
    if (archive->GetLastError() == YAV::kErrorNotWritable) {
      state_.fail(kErrorLocalWrite, &packPath);
    } else {
      state_.fail(kErrorBadData, &entryText);
    }
    return false;
  }
  return true;
}

// Returns true when the new metadata calls for new data. It compares the check record in
// `metadata` with the one in the pack and, where that does not settle it, checks the pack's
// present data against the new record. Without a record, or with an empty one, no data is asked
// for.
bool PatchClient::checkPackedSignature(YAV::iYavArchive* archive, uint32_t idHigh, uint32_t idLow,
                                       DataIO::iMemoryBuffer* metadata) {
  MetadataRecord record;
  if (!FindCheckRecord(metadata, &record)) return false;
  if (record.length == 0) return false;
  std::unique_ptr<DataIO::iMemoryBuffer> current(
      archive->ReadMetaData(idHigh, idLow, kCheckDataKey));
  if (current != nullptr) {
    const size_t length = static_cast<size_t>(current->GetSize());
    if (length == record.length && memcmp(current->GetData(), record.body, length) == 0)
      return false;
    // Records that differ but share their first two bytes ask for the data without reading the
    // pack's copy. Held 01 00 AA against new 01 00 BB returns true here; against new 02 00 BB the
    // data itself is checked below.
    if (length >= 2 && record.length >= 2 && memcmp(current->GetData(), record.body, 2) == 0)
      return true;
  }
  std::unique_ptr<DataIO::iMemoryBuffer> data(archive->ReadFile(idHigh, idLow));
  // Data that cannot be read cannot be checked either, so it is fetched again.
  if (data == nullptr) return true;
  return !verifyCheckRecord(data->GetData(), static_cast<size_t>(data->GetSize()), record.body,
                            record.length);
}

// Waits for the next response and returns null once an abort or restart is asked. The flags are
// tested before each try, so a response that is already queued is not taken after a stop.
ResourceSystem::ResourceRequest* PatchClient::nextResponse(bool wakeOnPush) {
  for (;;) {
    if (state_.shouldStop()) return nullptr;
    if (wakeOnPush) {
      ResourceSystem::ResourceRequest* response = resources_.GetResponseWithin(kResponsePollMs);
      if (response != nullptr) return response;
      continue;
    }
    ResourceSystem::ResourceRequest* response = resources_.GetResponse(false);
    if (response != nullptr) return response;
    // Sleeps just when the queue was empty, so waiting responses are taken one after another
    // without delay.
    GenThread::SleepMs(kResponsePollMs);
  }
}

// Adds to the overall count, and to the current step's when `step` is set, then reports the fields
// that changed. reportStatus holds while the run is paused, so a pause takes effect here between
// two files.
void PatchClient::addBytesDone(uint64_t bytes, bool step) {
  PatchStatus& status = state_.status();
  status.overallDone += bytes;
  if (step) status.stepDone += bytes;
  state_.reportStatus(step ? kFieldOverallDone | kFieldStepDone : kFieldOverallDone);
}

// Writes the wanted entries that the update archives hold and leaves the others in `pack->entries`
// for submitPackRequests. An entry whose write failed goes to `failed` and is not left in the
// pack, so it is not downloaded in this pass. After a stop the remaining entries are kept
// unhandled.
void PatchClient::writeCachedPackEntries(YAV::iYavArchive* archive, PackInfo* pack,
                                         std::vector<PackFileEntry>* failed) {
  const WideString packName(pack->name.str().c_str());
  std::vector<PackFileEntry> left;
  for (size_t i = 0; i < pack->entries.size(); ++i) {
    const PackFileEntry& entry = pack->entries[i];
    if (!IsWanted(entry) || state_.shouldStop()) {
      left.push_back(entry);
      continue;
    }
    YAV::BasicFileInfo info = InfoOf(entry);
    std::unique_ptr<DataIO::iMemoryBuffer> block(updateCache_.findFile(&info));
    if (block == nullptr) {
      left.push_back(entry);
      continue;
    }
    // The block holds the metadata first and the stored data right behind it: with 40 and 1000
    // bytes, the data begins at offset 40.
    DataIO::DataMemoryBuffer metadata(block->GetData(), info.metadataSize);
    DataIO::DataMemoryBuffer stored(block->GetData() + info.metadataSize, info.storedSize);
    if (writeFileIntoPack(archive, &info, &stored, &metadata, entry.packCompressionType)) {
      log(4, "Wrote cached file [%08X:%08X] to archive [%ls].", entry.idHigh, entry.idLow,
          packName.Text());
      // Widened before the addition, which would otherwise wrap in 32 bits for a stored length
      // close to 4 GiB.
      addBytesDone(static_cast<uint64_t>(entry.storedLength) + entry.metadataLength, true);
    } else {
      log(1, "Failed to write cached file [%08X:%08X] to archive [%ls].", entry.idHigh, entry.idLow,
          packName.Text());
      failed->push_back(entry);
    }
  }
  pack->entries.swap(left);
}

// Queues the entries still wanted and returns how many responses to wait for. A request that is
// refused fails its entry and is not counted.
size_t PatchClient::submitPackRequests(const PackInfo& pack, std::vector<PackFileEntry>* failed) {
  size_t outstanding = 0;
  for (const PackFileEntry& entry : pack.entries) {
    if (!IsWanted(entry)) continue;
    // The remote name is the 16 hex digits of the id; substr(1) drops the slash that PackEntryText
    // puts before them.
    const std::string remotePath =
        remoteJoin(remoteJoin(entry.remotePath.str(), pack.repositoryPath.str()),
                   PackEntryText(WideString(), entry.idHigh, entry.idLow).substr(1));
    std::unique_ptr<ResourceSystem::ResourceRequest> request(new ResourceSystem::ResourceRequest());
    // An entry marked for metadata starts with that alone, and takePackResponse asks for the data
    // later if the new check record calls for it.
    request->kind = entry.action == kActionData ? ResourceSystem::kRequestDataAndMetadata
                                                : ResourceSystem::kRequestMetadata;
    request->relativePath = WideString(remotePath.c_str());
    request->displayName = request->relativePath;
    request->packFileEntry = new PackFileEntry(entry);
    request->dataHash = entry.has(kMarkDataHash) ? entry.dataHash : 0;
    request->metadataHash = entry.has(kMarkMetadataHash) ? entry.metadataHash : 0;
    if (!resources_.Submit(request.get())) {
      log(2, "Failed to queue request for remote file [%hs]", remotePath.c_str());
      failEntry(entry, kErrorRetrieve, request->relativePath, failed);
      continue;
    }
    request.release();
    ++outstanding;
  }
  return outstanding;
}

// Handles one response and returns true just when it was queued again for its data. The caller
// must then give up ownership and go on counting it as outstanding; after false the response is
// finished, whether or not it succeeded.
bool PatchClient::takePackResponse(YAV::iYavArchive* archive, const PackInfo& pack,
                                   ResourceSystem::ResourceRequest* response,
                                   std::vector<PackFileEntry>* failed) {
  const PackFileEntry* entry = response->packFileEntry;
  if (entry == nullptr) return false;
  const WideString& remote = response->relativePath;
  WideString remoteMeta(remote);
  remoteMeta.Append(u".meta");
  const char* packUtf8 = pack.name.str().c_str();

  if (response->status != ResourceSystem::kRequestDone) {
    log(1, "Failed to retrieve remote file [%ls].", remote.Text());
    failEntry(*entry, kErrorRetrieve, remote, failed);
    return false;
  }

  if (response->kind == ResourceSystem::kRequestMetadata) {
    // Metadata alone: its check data tells whether the data must come too.
    log(5, "New metadata retrieved for [%ls]. Checking for file check update.", remote.Text());
    // Tested before the metadata is used, since its check record decides whether the data is
    // fetched.
    if (response->metadataHash != entry->metadataHash) {
      log(0, "Invalid metadata retrieved for file [%08x-%08x] in pack [%hs].", entry->idHigh,
          entry->idLow, packUtf8);
      failEntry(*entry, kErrorBadData, remoteMeta, failed);
      return false;
    }
    if (checkPackedSignature(archive, entry->idHigh, entry->idLow, response->metadata)) {
      log(5, "File check prompts data update for [%ls].", remote.Text());
      // The same request is turned into one for data and its status reset. When it comes back, its
      // kind leads it past this branch to the data branch below, with the metadata it already
      // carries.
      response->kind = ResourceSystem::kRequestData;
      response->status = ResourceSystem::kRequestNotHandled;
      if (resources_.SubmitFront(response)) {
        addBytesDone(entry->metadataLength, true);
        return true;
      }
      log(2, "Failed to re-queue request for remote file [%ls]", remote.Text());
      failEntry(*entry, kErrorRetrieve, remote, failed);
      return false;
    }
    // Starts from the pack's own record, so the size and compression type of the data that stays
    // in place are kept and just the metadata fields change.
    YAV::BasicFileInfo info;
    archive->GetBasicFileInfo(entry->idHigh, entry->idLow, &info);
    info.metadataSize = entry->metadataLength;
    info.metadataHash = entry->metadataHash;
    DataIO::DataMemoryBuffer none(nullptr, 0);
    uint64_t done = 0;
    if (archive->ReplaceRawMetaData(info,
                                    response->metadata != nullptr ? response->metadata : &none)) {
      // The data needs no transfer, so its length counts as done too. With 1000 stored and 40
      // metadata bytes this adds 1040 at once; an entry queued again adds 40 before and 1000 after
      // its data arrives.
      done = static_cast<uint64_t>(entry->storedLength) + entry->metadataLength;
    } else {
      log(0, "Failed to write metadata for file [%08x-%08x] into pack [%hs].", entry->idHigh,
          entry->idLow, packUtf8);
      failed->push_back(*entry);
    }
    addBytesDone(done, true);
    return false;
  }

  // Data arrived (with its metadata when both were asked for).
  YAV::BasicFileInfo info = InfoOf(*entry);
  MetadataRecord check;
  // The metadata comes first because its check record is used to judge the data. The data must
  // then be present, match the hash if the manifest gave one, and pass the check record if there
  // is one.
  if (response->metadataHash != entry->metadataHash) {
    log(0, "Invalid metadata retrieved for file [%08x-%08x] in pack [%hs].", entry->idHigh,
        entry->idLow, packUtf8);
    failEntry(*entry, kErrorBadData, remoteMeta, failed);
  } else if (response->data == nullptr ||
             (entry->has(kMarkDataHash) && response->dataHash != entry->dataHash) ||
             (FindCheckRecord(response->metadata, &check) &&
              !DataPassesCheckRecord(*entry, response->data, check))) {
    log(0, "Invalid file data retrieved for file [%08x-%08x] in pack [%hs].", entry->idHigh,
        entry->idLow, packUtf8);
    failEntry(*entry, kErrorBadData, remote, failed);
  } else if (!writeFileIntoPack(archive, &info, response->data, response->metadata,
                                entry->packCompressionType)) {
    // writeFileIntoPack has already logged the failure and set the error, so the entry is just
    // recorded and the count passed on in `detail`.
    failed->push_back(*entry);
    state_.status().detail = static_cast<uint32_t>(failed->size());
  } else {
    uint64_t done = entry->storedLength;
    // Added just when both came together; for data that was asked for after its metadata, these
    // bytes were counted when the request was queued again.
    if (response->kind == ResourceSystem::kRequestDataAndMetadata) done += entry->metadataLength;
    addBytesDone(done, true);
  }
  return false;
}

// Takes the packs one at a time: open, write what the update archives hold, download the rest,
// then hand the pack to the repacker. A failed entry does not end the pass, but a pack that cannot
// be opened does, and the packs after it are not tried.
bool PatchClient::updatePackedFiles(const RemoteLocation& location, std::vector<PackInfo>* packs,
                                    std::vector<PackFileEntry>* failed) {
  (void)location;
  PatchStatus& status = state_.status();
  for (PackInfo& pack : *packs) {
    if (state_.shouldStop()) break;
    const WideString packName(pack.name.str().c_str());
    // `failed` is shared by all packs, so the size before this one tells its own failures apart.
    // With 2 before and 2 after, the pack is complete; with 3 after, packRebuilt is not called and
    // a copy set aside as damaged stays.
    const size_t failedBefore = failed->size();
    YAV::iYavArchive* archive = state_.openPack(packName, true);
    if (archive == nullptr) {
      log(0, "Failed to process pack [%ls].", packName.Text());
      state_.fail(kErrorPackOpen, &packName);
      status.detail = 1;
      return false;
    }
    status.text2 = packName;
    status.stepTotal = pack.byteCount;
    status.stepDone = 0;
    state_.reportStatus(kFieldText2 | kFieldStepTotal | kFieldStepDone);

    // Update archives first: a patch shipped beforehand needs no transfer.
    if (updateCache_.archiveCount() > 0) writeCachedPackEntries(archive, &pack, failed);

    size_t outstanding = submitPackRequests(pack, failed);
    while (outstanding > 0) {
      std::unique_ptr<ResourceSystem::ResourceRequest> response(nextResponse(false));
      // The run is stopping. The handover below is skipped as well, so the pack stays open in
      // state_.
      if (response == nullptr) break;
      --outstanding;
      if (takePackResponse(archive, pack, response.get(), failed)) {
        // Sent again for its data; it keeps the metadata it has.
        response.release();
        ++outstanding;
        continue;
      }
      releaseRequestMemory(response.get());
    }

    // Done with it: read-only, and over to the background repacker.
    if (!state_.shouldStop()) {
      if (archive->SetAccessMode(0)) {
        log(4, "Reopened archive [%ls] in read-only mode.", packName.Text());
        // Makes state_ forget the pack without destroying it. Were it still listed there,
        // closeAllPacks would delete an archive that has gone to the repacker.
        state_.closePack(packName, true);
        repacker_.queueForRepack(archive);
        if (failed->size() == failedBefore) state_.packRebuilt(packName);
      } else {
        log(1, "Failed to reopen archive [%ls] in read-only mode.", packName.Text());
        // Not fit to hand over, so the pack is destroyed here and not queued.
        state_.closePack(packName, false);
      }
    }
  }
  if (state_.shouldStop()) return false;
  return failed->empty();
}

}  // namespace PatchClient
