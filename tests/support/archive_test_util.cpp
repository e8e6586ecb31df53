/*
 * Turns strings into the info records and memory buffers that the archive interface takes, and
 * turns the buffers it returns back into strings. Adding goes through InfoFor, which fills in the
 * id and sizes, before AddNamed hashes the metadata and hands everything over. Both readers end in
 * Take, which settles ownership and the null case. The remaining helpers compress data and look at
 * files on disk without going through an archive.
 */
#include "tests/support/archive_test_util.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

#include "archive/file_id.h"
#include "foundation/memory_buffer.h"
#include "foundation/lookup3.h"
#include "platform/file_system.h"

namespace test_support {

YAV::iYavArchive* OpenArchive(const std::string& path, uint32_t flags, Logger::iLogger* logger) {
  return YAV::OpenYavArchive(WideString(path.c_str()), flags, logger);
}

YAV::BasicFileInfo InfoFor(const std::string& name, size_t metadata_size, size_t stored_size,
                           uint16_t compression, uint32_t uncompressed_size) {
  YAV::BasicFileInfo info;
  YAV::ComputeFileId(name.c_str(), &info.idHigh, &info.idLow);
  info.metadataSize = static_cast<uint32_t>(metadata_size);
  info.storedSize = static_cast<uint32_t>(stored_size);
  info.compressionType = compression;
  // UINT32_MAX stands for "not compressed": 10 stored bytes with the default give an uncompressed
  // size of 10. Callers storing compressed bytes pass the real size.
  info.uncompressedSize =
      uncompressed_size == UINT32_MAX ? static_cast<uint32_t>(stored_size) : uncompressed_size;
  return info;
}

bool AddNamed(YAV::iYavArchive* archive, const std::string& name, const std::string& metadata,
              const std::string& stored, uint16_t compression, uint32_t uncompressed_size) {
  YAV::BasicFileInfo info =
      InfoFor(name, metadata.size(), stored.size(), compression, uncompressed_size);
  // InfoFor sees only the metadata's size, so the hash over its bytes is filled in here.
  info.metadataHash = Lookup3Hash(metadata.data(), metadata.size(), 0);
  DataIO::DataMemoryBuffer md(const_cast<char*>(metadata.data()),
                              static_cast<int64_t>(metadata.size()));
  DataIO::DataMemoryBuffer data(const_cast<char*>(stored.data()),
                                static_cast<int64_t>(stored.size()));
  return archive->AddRawFile(info, &data, &md);
}

// Takes ownership of the buffer and frees it on return, even if building the string throws. Null
// becomes nullopt, so a failed read stays distinct from a buffer of no bytes, which gives an empty
// string.
static std::optional<std::string> Take(DataIO::iMemoryBuffer* buffer) {
  if (buffer == nullptr) return std::nullopt;
  std::unique_ptr<DataIO::iMemoryBuffer> owned(buffer);
  return std::string(reinterpret_cast<const char*>(buffer->GetData()),
                     static_cast<size_t>(buffer->GetSize()));
}

std::optional<std::string> ReadNamed(YAV::iYavArchive* archive, const std::string& name) {
  return Take(archive->ReadFile(name.c_str()));
}

std::optional<std::string> ReadMeta(YAV::iYavArchive* archive, const std::string& name,
                                    uint16_t key) {
  return Take(archive->ReadMetaData(name.c_str(), key));
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  // size goes in as the capacity, the worst case from compressBound, and comes out as the length
  // written; the resize below cuts off the unused tail.
  compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
           data.size());
  out.resize(size);
  return out;
}

std::string FileBytes(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

uint64_t FileLength(const std::string& path) {
  // Asked of the file system, so that it also works while a writer holds
  // the file, which Windows lets no one else open.
  platform::FileAttributeData data;
  if (platform::GetFileAttributesEx(path.c_str(), &data)) return data.size;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  // ftell gives -1 on failure, which the cast would turn into a huge length; it is reported as 0,
  // like a file that cannot be opened.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace test_support
