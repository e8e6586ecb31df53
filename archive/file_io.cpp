/*
 * Loops over the 64-bit file's own calls so that a transfer either completes or counts as failed,
 * and adds small helpers for size, path and exclusive creation.
 */
#include "archive/file_io.h"

#include <algorithm>

#include "foundation/file64.h"
#include "platform/file.h"

namespace YAV {
namespace INTERNAL {

namespace {
// Keeps each transfer well inside the file's signed 64-bit length.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;
}  // namespace

bool ReadFully(DataIO::iFile64* file, void* buffer, uint64_t length) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  // A length of 2.5 GiB goes out as 1, 1 and 0.5 GiB; a length of 0 succeeds without touching the
  // file.
  while (length > 0) {
    const uint64_t want = std::min(length, kMaxTransfer);
    int64_t got = static_cast<int64_t>(want);
    // The count is passed in as the request and comes back as the result, so a short read fails
    // even when the call succeeds.
    if (!file->Read(at, &got) || got != static_cast<int64_t>(want)) return false;
    at += want;
    length -= want;
  }
  return true;
}

bool WriteFully(DataIO::iFile64* file, const void* buffer, uint64_t length) {
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    const uint64_t want = std::min(length, kMaxTransfer);
    int64_t put = static_cast<int64_t>(want);
    if (!file->Write(at, &put) || put != static_cast<int64_t>(want)) return false;
    at += want;
    length -= want;
  }
  return true;
}

bool FileSize(DataIO::iFile64* file, int64_t* size) {
  return file != nullptr && file->GetSize(size) && *size >= 0;
}

WideString FilePath(DataIO::iFile64* file) {
  return file != nullptr ? file->GetPath() : WideString();
}

bool CreateNewFile(const WideString& path) {
  // kCreateNew makes the existence check and the creation one step.
  platform::FileHandle h =
      platform::OpenFile(path.Utf8(), platform::kFileReadWrite, platform::kCreateNew);
  if (h == platform::kNoFile) return false;
  return platform::CloseFile(h);
}

}  // namespace INTERNAL
}  // namespace YAV
