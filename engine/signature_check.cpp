#include "engine/signature_check.h"

#include <cstring>
#include <memory>
#include <vector>

#include "engine/patch_config.h"
#include "foundation/mapped_file.h"
#include "foundation/sha256_digest.h"
#include "foundation/signature.h"
#include "platform/file.h"

namespace PatchClient {

namespace {

// A mapping cannot hold 0 bytes, so an empty file is told apart from one
// that cannot be read by opening it.
bool IsEmptyFile(const char* fileName) {
  platform::FileHandle file =
      platform::OpenFile(fileName, platform::kFileRead, platform::kOpenExisting);
  if (file == platform::kNoFile) return false;
  int64_t size = -1;
  bool empty = platform::GetFileSize(file, &size) && size == 0;
  platform::CloseFile(file);
  return empty;
}

}  // namespace

bool verifySignature(const KeyCache::KeyCache& keys, const void* data, size_t length,
                     uint32_t checkTypeId, const void* blocks, size_t blocksLength) {
  unsigned char digest[kSha256DigestSize];
  Sha256Digest(digest, data, static_cast<int64_t>(length));
  const SignatureKey* key = keys.Find(static_cast<uint16_t>(checkTypeId & 0xFFFF));
  if (key == nullptr) return false;
  unsigned char decoded[128];
  size_t decodedLength = sizeof(decoded);
  if (DecodeSignatureBlocksType2(key, blocks, blocksLength, decoded, &decodedLength) !=
      kSignatureOk) {
    return false;
  }
  // Empty blocks decode to nothing and leave the length as it was.
  if (blocks == nullptr || blocksLength == 0) return false;
  return decodedLength == kSha256DigestSize && memcmp(decoded, digest, kSha256DigestSize) == 0;
}

namespace {

// Files up to this size are read rather than mapped: mapping and
// unmapping a small file costs more than reading it, and when several
// threads check files at once every unmapping stops the others.
const int64_t kReadLimit = 256 * 1024;

// The bytes of the open `file` of `size` bytes when that is small enough to
// read: true with *data set (possibly empty); false when it is bigger or
// cannot be read.
bool ReadSmallOpenFile(platform::FileHandle file, int64_t size, std::vector<uint8_t>* data) {
  bool ok = size >= 0 && size <= kReadLimit;
  if (ok) {
    // One byte more than the size, so that a file that grew meanwhile is
    // read whole up to the limit, as a mapping would see it.
    data->resize(static_cast<size_t>(size) + 1);
    size_t total = 0;
    while (ok && total < data->size()) {
      const uint32_t wanted = static_cast<uint32_t>(data->size() - total);
      uint32_t got = 0;
      ok = platform::ReadFile(file, data->data() + total, wanted, &got);
      total += got;
      // ReadFile reads on until the end, so a short read ends the file.
      if (got < wanted) break;
    }
    data->resize(total);
    ok = ok && total <= static_cast<size_t>(kReadLimit);
  }
  return ok;
}

// The file's bytes when it is small enough to read: true with *data set
// (possibly empty); false when it is bigger, or cannot be opened or read
// (the mapping below then decides).
bool ReadSmallFile(const char* fileName, std::vector<uint8_t>* data) {
  platform::FileHandle file =
      platform::OpenFile(fileName, platform::kFileRead, platform::kOpenExisting);
  if (file == platform::kNoFile) return false;
  int64_t size = -1;
  const bool ok = platform::GetFileSize(file, &size) && ReadSmallOpenFile(file, size, data);
  platform::CloseFile(file);
  return ok;
}

FileCheck CheckFile(const KeyCache::KeyCache& keys, const char* fileName, uint32_t checkTypeId,
                    const void* blocks, size_t blocksLength) {
  std::vector<uint8_t> small;
  if (ReadSmallFile(fileName, &small)) {
    return verifySignature(keys, small.data(), small.size(), checkTypeId, blocks, blocksLength)
               ? kFilePasses
               : kFileFails;
  }
  std::unique_ptr<MappedMem::iMappedFile> mapped(MappedMem::OpenMappedFile(WideString(fileName)));
  bool ok;
  if (mapped != nullptr) {
    ok = verifySignature(keys, mapped->GetData(), mapped->GetSize(), checkTypeId, blocks,
                         blocksLength);
  } else if (IsEmptyFile(fileName)) {
    // An empty file cannot be mapped: it is checked as no bytes, so that a
    // good empty loose file passes and is not fetched again on every run.
    ok = verifySignature(keys, nullptr, 0, checkTypeId, blocks, blocksLength);
  } else {
    return kFileUnreadable;
  }
  return ok ? kFilePasses : kFileFails;
}

}  // namespace

void logFileCheck(Logger::iLogger* log, FileCheck outcome, const char* fileName) {
  if (outcome == kFileUnreadable) Logger::Log(log, 5, "Failed to map file [%hs]", fileName);
  if (outcome == kFileFails) Logger::Log(log, 5, "Signature failed for file [%hs]", fileName);
}

bool verifyFileSignature(const KeyCache::KeyCache& keys, const char* fileName, uint32_t checkTypeId,
                         const void* blocks, size_t blocksLength, Logger::iLogger* log) {
  if (fileName == nullptr) return false;
  const FileCheck outcome = CheckFile(keys, fileName, checkTypeId, blocks, blocksLength);
  logFileCheck(log, outcome, fileName);
  return outcome == kFilePasses;
}

bool verifySignature(const void* data, size_t length, const SignatureBlob& check) {
  return verifySignature(GetPatchConfig(), data, length, check.checkTypeId(), check.data(),
                         check.length());
}

bool verifyFileSignature(const char* fileName, const SignatureBlob& check, Logger::iLogger* log) {
  return verifyFileSignature(GetPatchConfig(), fileName, check.checkTypeId(), check.data(),
                             check.length(), log);
}

FileCheck checkFileSignature(const char* fileName, const SignatureBlob& check) {
  if (fileName == nullptr) return kFileUnreadable;
  return CheckFile(GetPatchConfig(), fileName, check.checkTypeId(), check.data(), check.length());
}

FileCheck checkOpenFileSignature(platform::FileHandle file, int64_t size, const char* fileName,
                                 const SignatureBlob& check) {
  std::vector<uint8_t> small;
  if (ReadSmallOpenFile(file, size, &small)) {
    return verifySignature(GetPatchConfig(), small.data(), small.size(), check.checkTypeId(),
                           check.data(), check.length())
               ? kFilePasses
               : kFileFails;
  }
  return checkFileSignature(fileName, check);
}

}  // namespace PatchClient
