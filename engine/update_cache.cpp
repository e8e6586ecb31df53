/*
 * Opens the archives found in a folder, keeps them by path and hands out stored entries that pass
 * their checks. A search runs from findFile, which compares records, to loadRawFileWithVerify,
 * which reads and unpacks the entry, to verifyCheckData, which compares digests. A failure at any
 * of these stages moves the search on to the next archive. The logger and key table are borrowed,
 * so they must stay alive while the cache uses them, whereas the kept archives are owned and
 * deleted here.
 */
#include "engine/update_cache.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/key_cache.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "foundation/sha256_digest.h"
#include "foundation/signature.h"

namespace UpdateCache {

namespace {

using YAV::kCheckDataKey;

WideString withSlashes(const WideString& path) {
  WideString out(path);
  out.Replace(u'\\', u'/');
  return out;
}

}  // namespace

UpdateCache::UpdateCache() : logger_(nullptr), keys_(nullptr) {}

UpdateCache::~UpdateCache() { closeAll(); }

// Lists the folder twice: the first call, without an array, gives the count that sizes `entries`,
// and the second fills it. `entries` is then cut to the count of the second call, since the folder
// may have changed in between. A file that cannot be used is skipped and does not make the scan
// fail.
bool UpdateCache::scanUpdatePath(const WideString& folder) {
  static const char kOp[] = "UpdateCache::UpdateCache::scanUpdatePath";
  if (folder.IsEmpty()) return false;
  Logger::Log(logger_, 5, "%hs: Beginning scan of path [%ls]", kOp, folder);
  int32_t count = 0;
  if (!ListDirectory(folder, nullptr, &count)) {
    Logger::Log(logger_, 4, "%hs: Failed to retrieve directory entry count for path [%ls]", kOp,
                folder);
    return false;
  }
  std::vector<FileInfo> entries(count > 0 ? static_cast<size_t>(count) : 0);
  if (!ListDirectory(folder, entries.data(), &count)) {
    Logger::Log(logger_, 1, "%hs: Failed to retrieve directory entries for path [%ls]", kOp,
                folder);
    return false;
  }
  entries.resize(count > 0 ? static_cast<size_t>(count) : 0);

  for (const FileInfo& entry : entries) {
    if (entry.kind != FileInfo::kFile) continue;
    WideString path;
    JoinPath(folder, WideString(entry.name), &path);
    // Looked up before opening, because storing a second archive under the same path would lose
    // the pointer to the first. The path is compared as JoinPath built it, without the slash
    // folding of removeArchive.
    if (archives_.count(path) != 0) {
      Logger::Log(logger_, 5, "%hs: Skipping file [%ls]. Already in map.", kOp, path);
      continue;
    }
    // Write-restricted: an update archive is only read, never repaired,
    // upgraded or written.
    YAV::iYavArchive* archive = YAV::OpenYavArchive(path, YAV::kOpenWriteRestricted, logger_);
    if (archive == nullptr) {
      Logger::Log(logger_, 5, "%hs: Skipping file [%ls]. Could not open.", kOp, path);
      continue;
    }
    std::vector<YAV::BasicFileInfo> files;
    // Storing the pointer passes ownership to the map. An archive that is not kept has no other
    // owner and is deleted in the other branch.
    if (archive->GetBasicFileList(&files) && !files.empty()) {
      archives_[path] = archive;
      Logger::Log(logger_, 3, "Located update archive [%ls]", path);
    } else {
      Logger::Log(logger_, 2, "%hs: Skipping file [%ls]. No valid files in archive.", kOp, path);
      delete archive;
    }
  }
  return true;
}

// Compares id, metadata and size first, since these need only the record, and reads the entry only
// when they fit. `*wanted` is overwritten only on success: after a failed check the next archive
// must still be compared with the caller's original request.
DataIO::iMemoryBuffer* UpdateCache::findFile(YAV::BasicFileInfo* wanted) {
  if (wanted == nullptr) return nullptr;
  for (const auto& [path, archive] : archives_) {
    YAV::BasicFileInfo candidate;
    if (!archive->GetBasicFileInfo(wanted->idHigh, wanted->idLow, &candidate)) continue;
    const bool metadataFits =
        wanted->metadataSize == 0 || (candidate.metadataHash == wanted->metadataHash &&
                                      candidate.metadataSize == wanted->metadataSize);
    if (!metadataFits || candidate.uncompressedSize != wanted->uncompressedSize) continue;
    DataIO::iMemoryBuffer* block = loadRawFileWithVerify(archive, candidate);
    if (block == nullptr) continue;
    *wanted = candidate;
    Logger::Log(logger_, 4, "Located file [%08X:%08X] in update archive [%ls]", candidate.idHigh,
                candidate.idLow, path);
    return block;
  }
  return nullptr;
}

// Works from the outside in: block length, metadata hash, check data, decompression, then the
// digest. Each step relies on the one before, so the order matters: the metadata is searched for
// check data only once its hash fits. The data is unpacked just for the check; the caller gets the
// block as stored.
DataIO::iMemoryBuffer* UpdateCache::loadRawFileWithVerify(YAV::iYavArchive* archive,
                                                          const YAV::BasicFileInfo& info) {
  static const char kOp[] = "UpdateCache::UpdateCache::loadRawFileWithVerify";
  if (archive == nullptr) return nullptr;
  // Frees the block on each early return until release() passes it to the caller. The two sizes
  // are added as 64-bit values, so large ones cannot wrap round to a small sum that happens to
  // match.
  std::unique_ptr<DataIO::iMemoryBuffer> block(
      archive->ReadRawFileAndMetadata(info.idHigh, info.idLow));
  // The record is the caller's: a block of another length would make the
  // reads below run past it.
  if (block == nullptr || static_cast<uint64_t>(block->GetSize()) !=
                              uint64_t{info.metadataSize} + uint64_t{info.storedSize}) {
    Logger::Log(logger_, 1, "%hs: Failed to read raw data for [%08X:%08X]", kOp, info.idHigh,
                info.idLow);
    return nullptr;
  }
  uint8_t* bytes = block->GetData();
  if (Lookup3Hash(bytes, info.metadataSize, 0) != info.metadataHash) {
    Logger::Log(logger_, 1, "%hs: Invalid metadata for [%08X:%08X]", kOp, info.idHigh, info.idLow);
    return nullptr;
  }
  DataIO::DataMemoryBuffer metadata(bytes, info.metadataSize);
  std::unique_ptr<DataIO::iMemoryBuffer> check(archive->GetMetaDataEntry(&metadata, kCheckDataKey));
  if (check == nullptr) {
    Logger::Log(logger_, 1, "%hs: Failed to read check data for [%08X:%08X]", kOp, info.idHigh,
                info.idLow);
    return nullptr;
  }
  DataIO::DataMemoryBuffer stored(bytes + info.metadataSize, info.storedSize);
  // Declared outside the branch because `data` may point to this buffer until the check is done.
  // If decompression gives null, `data` becomes null too and the size test below refuses the
  // entry.
  std::unique_ptr<DataIO::iMemoryBuffer> inflated;
  DataIO::iMemoryBuffer* data = &stored;
  if (info.compressionType != 0) {
    inflated.reset(
        archive->DecompressRawFile(&stored, info.compressionType, info.uncompressedSize));
    data = inflated.get();
  }
  // Stored data must come out at the size the entry claims, or the verified
  // bytes would not be the file the manifest describes.
  if (data == nullptr || static_cast<uint64_t>(data->GetSize()) != info.uncompressedSize) {
    Logger::Log(logger_, 1, "%hs: Failed to decompress [%08X:%08X]", kOp, info.idHigh, info.idLow);
    return nullptr;
  }
  if (!verifyCheckData(info, data->GetData(), static_cast<size_t>(data->GetSize()),
                       check->GetData(), static_cast<size_t>(check->GetSize()))) {
    Logger::Log(logger_, 1, "%hs: Failed file data check for [%08X:%08X]", kOp, info.idHigh,
                info.idLow);
    return nullptr;
  }
  return block.release();
}

bool UpdateCache::verifyCheckData(const YAV::BasicFileInfo& info, const void* data, size_t length,
                                  const void* check, size_t checkLength) {
  // Three bytes are the least that can work: two for the check-type id and at least one for the
  // blocks.
  if (check == nullptr || checkLength < 3) {
    Logger::Log(logger_, 1, "Check data length out of range for file [%08X:%08X]", info.idHigh,
                info.idLow);
    return false;
  }
  const uint8_t* checkBytes = static_cast<const uint8_t*>(check);
  // High byte first: the bytes 00 02 give 2, and 01 02 give 258.
  const unsigned checkType = (unsigned{checkBytes[0]} << 8) | checkBytes[1];
  // With no key table set, the lookup ends like an unknown id: it is logged and refused.
  const SignatureKey* key =
      keys_ == nullptr ? nullptr : keys_->Find(static_cast<uint16_t>(checkType));
  if (key == nullptr) {
    Logger::Log(logger_, 1, "Could not find check data type id [%u] for file [%08X:%08X]",
                checkType, info.idHigh, info.idLow);
    return false;
  }
  unsigned char decoded[kSha256DigestSize] = {};
  // Goes in as the room in `decoded`, 32 bytes, and is afterwards compared as the length that was
  // decoded.
  size_t decodedLength = sizeof(decoded);
  if (DecodeSignatureBlocksType2(key, checkBytes + 2, checkLength - 2, decoded, &decodedLength) !=
      kSignatureOk) {
    Logger::Log(logger_, 1, "Failed to load check data using check type [%u] for file [%08X:%08X]",
                checkType, info.idHigh, info.idLow);
    return false;
  }
  // Must come before the memcmp, which always compares 32 bytes: after a 31-byte payload the last
  // byte would be the zero fill and not signed content.
  if (decodedLength != sizeof(decoded)) {
    Logger::Log(logger_, 1, "Short check data using check type [%u] for file [%08X:%08X]",
                checkType, info.idHigh, info.idLow);
    return false;
  }
  unsigned char digest[kSha256DigestSize];
  Sha256Digest(digest, data, static_cast<int64_t>(length));
  if (std::memcmp(digest, decoded, sizeof(digest)) == 0) return true;
  Logger::Log(logger_, 1, "Update cache file [%08X:%08X] fails check", info.idHigh, info.idLow);
  return false;
}

// Compares folded copies in a loop because the map keys keep their original separators, so a
// direct lookup could miss. At most one archive is removed, and the return right after erase
// avoids using the invalid iterator.
bool UpdateCache::removeArchive(const WideString& path) {
  const WideString wanted = withSlashes(path);
  for (auto it = archives_.begin(); it != archives_.end(); ++it) {
    if (withSlashes(it->first) == wanted) {
      delete it->second;
      archives_.erase(it);
      return true;
    }
  }
  return false;
}

// The map is emptied after the deletes so that no dangling pointers stay behind; a later scan can
// fill it again, and the destructor can repeat this call.
void UpdateCache::closeAll() {
  for (auto& entry : archives_) delete entry.second;
  archives_.clear();
}

}  // namespace UpdateCache
