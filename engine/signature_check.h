// Decides whether data matches its check data: the digest Sha256Digest of
// the data, signed with RSA by the key the check-type id names in the key
// table. The key table is only read, so checks may run on any thread at
// once.
#ifndef TRELVAN_ENGINE_SIGNATURE_CHECK_H_
#define TRELVAN_ENGINE_SIGNATURE_CHECK_H_

#include <cstddef>
#include <cstdint>

#include "engine/key_cache.h"
#include "engine/signature_blob.h"
#include "foundation/logger.h"
#include "platform/file.h"

namespace PatchClient {

// True exactly when the blocks, decoded with the key of `keys` under the low
// 16 bits of `checkTypeId`, give the 32-byte digest of the `length` bytes at
// `data` (null allowed when length is 0). A missing key, undecodable blocks
// and a wrong digest all give false.
bool verifySignature(const KeyCache::KeyCache& keys, const void* data, size_t length,
                     uint32_t checkTypeId, const void* blocks, size_t blocksLength);

// As verifySignature over the bytes of the file `fileName` (UTF-8, relative
// to the current folder); an empty file is checked as empty data. False,
// also when the file cannot be read. Logs the reason at level 5 to `log`
// (may be null).
bool verifyFileSignature(const KeyCache::KeyCache& keys, const char* fileName, uint32_t checkTypeId,
                         const void* blocks, size_t blocksLength, Logger::iLogger* log);

// The two checks against the process's key table (GetPatchConfig).
bool verifySignature(const void* data, size_t length, const SignatureBlob& check);
bool verifyFileSignature(const char* fileName, const SignatureBlob& check, Logger::iLogger* log);

// verifyFileSignature in two halves, for a check made on another thread and
// logged when its turn comes: the outcome, logging nothing, and the line
// verifyFileSignature logs for that outcome.
enum FileCheck { kFilePasses, kFileFails, kFileUnreadable };
FileCheck checkFileSignature(const char* fileName, const SignatureBlob& check);
void logFileCheck(Logger::iLogger* log, FileCheck outcome, const char* fileName);
// checkFileSignature for `fileName` already open for reading as `file`,
// `size` bytes long and not read from yet: a small file is read through the
// handle; any other goes as checkFileSignature goes. The handle stays open.
FileCheck checkOpenFileSignature(platform::FileHandle file, int64_t size, const char* fileName,
                                 const SignatureBlob& check);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_SIGNATURE_CHECK_H_
