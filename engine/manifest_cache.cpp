#include "engine/manifest_cache.h"

#include <cstdint>
#include <memory>

#include "archive/file_id.h"
#include "archive/yav_archive.h"
#include "archive/zlib_chunks.h"
#include "engine/damaged_archive.h"
#include "engine/remote_location.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"
#include "foundation/memory_buffer.h"

namespace PatchClient {

namespace {

// At least this share of the file (in percent) must be free space before
// the cache is compacted; below it rewritten manifests cost too little.
constexpr uint64_t kRepackWastePercent = 50;

}  // namespace

WideString manifestCacheKey(const RemoteLocation& location, const WideString& name) {
  WideString key;
  JoinPath(WideString(location.GetProductName()), name, &key);
  return key;
}

ManifestCache::ManifestCache() : logger_(nullptr), archive_(nullptr) {}

ManifestCache::~ManifestCache() { close(); }

bool ManifestCache::open(const WideString& path) {
  close();
  path_ = path;
  FileInfo info;
  const bool present = GetFileInfo(path, &info);
  if (present && (info.flags & FileInfo::kReadOnly) != 0 &&
      !ClearFileFlags(path, FileInfo::kReadOnly)) {
    Logger::Log(logger_, 0, "Manifest [%ls] - could not remove read-only flag!", path);
  }
  // A copy an earlier run set aside goes once a run with the new cache
  // succeeds.
  setAside_ = !present && GetFileInfo(DamagedArchivePath(path), &info);
  // It holds only copies of what the servers have: a damaged cache is set
  // aside and an empty one started, as if none had been there.
  bool setAsideNow = false;
  archive_ = OpenArchiveSettingAsideDamage(path, YAV::kOpenCreate, nullptr, logger_, &setAsideNow);
  setAside_ = setAside_ || setAsideNow;
  if (archive_ == nullptr) return false;
  if (!archive_->IsOpen()) {
    delete archive_;
    archive_ = nullptr;
    return false;
  }
  if (!repackIfFragmented()) {
    Logger::Log(logger_, 0, "Failed to repack manifest archive.");
    return false;
  }
  return true;
}

void ManifestCache::rebuilt() {
  if (setAside_ && RemoveDamagedCopy(path_, logger_)) setAside_ = false;
}

void ManifestCache::close() {
  if (archive_ == nullptr) return;
  delete archive_;
  archive_ = nullptr;
  Logger::Log(logger_, 4, "Manifest archive [%ls] closed.", path_);
}

bool ManifestCache::repackIfFragmented() {
  if (archive_ == nullptr || !archive_->IsOpen()) return false;
  uint64_t size = archive_->GetArchiveSize();
  if (size == 0) size = 1;
  const uint64_t waste = archive_->GetFreeSpace() * 100 / size;
  if (waste < kRepackWastePercent) return true;
  if (!archive_->StartRepack()) {
    Logger::Log(logger_, 1, "Failed to start manifest archive repack.");
    return false;
  }
  // In the foreground: the run goes on only once the cache is compact.
  while (!archive_->IsRepackComplete()) {
    if (!archive_->StepRepack()) {
      Logger::Log(logger_, 1, "Manifest archive repack stopped early.");
      break;
    }
  }
  return true;
}

DataIO::iMemoryBuffer* ManifestCache::readFile(const RemoteLocation& location,
                                               const WideString& name) {
  if (archive_ == nullptr) return nullptr;
  const WideString key = manifestCacheKey(location, name);
  Logger::Log(logger_, 4, "Reading file [%ls] from cache.", key);
  const char* utf8 = key.Utf8();
  if (utf8 == nullptr) return nullptr;
  return archive_->ReadFile(utf8);
}

bool ManifestCache::writeFile(const RemoteLocation& location, const WideString& name,
                              DataIO::iMemoryBuffer* buffer) {
  if (archive_ == nullptr) return false;
  const WideString key = manifestCacheKey(location, name);
  Logger::Log(logger_, 4, "Writing file [%ls] to cache.", key);
  const char* utf8 = key.Utf8();
  if (utf8 == nullptr || buffer == nullptr) return false;
  const int64_t length = buffer->GetSize();
  if (length < 0 || static_cast<uint64_t>(length) > UINT32_MAX) return false;

  YAV::BasicFileInfo info;
  YAV::ComputeFileId(utf8, &info.idHigh, &info.idLow);
  info.uncompressedSize = static_cast<uint32_t>(length);
  info.storedSize = info.uncompressedSize;
  info.compressionType = 0;

  DataIO::iMemoryBuffer* stored = buffer;
  // The compressed form is kept only when it fits in the data's own length.
  // A big manifest is compressed in chunks that the next run inflates on
  // several threads.
  std::unique_ptr<DataIO::DataMemoryBuffer> packed(new DataIO::DataMemoryBuffer(length));
  size_t packedLength = static_cast<size_t>(length);
  if (length > 0 &&
      YAV::ZlibCompressChunked(buffer->GetData(), static_cast<size_t>(length), packed->GetData(),
                               &packedLength) &&
      packed->SetSize(static_cast<int64_t>(packedLength))) {
    info.compressionType = 1;
    info.storedSize = static_cast<uint32_t>(packedLength);
    stored = packed.get();
  }
  return archive_->ReplaceRawFile(info, stored, nullptr);
}

bool ManifestCache::deleteFile(const RemoteLocation& location, const WideString& name) {
  if (archive_ == nullptr) return false;
  const WideString key = manifestCacheKey(location, name);
  const char* utf8 = key.Utf8();
  if (utf8 == nullptr) return false;
  return archive_->DeleteFile(utf8);
}

}  // namespace PatchClient
