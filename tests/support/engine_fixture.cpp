/*
 * Prepares signed metadata, packs and manifest entries that agree with each other, and wires up
 * the engine state for a test. CheckMetadata signs with the same test key that
 * RegisterEngineTestKey puts in the key table. AddPackFile and PackEntryFor derive sizes and hash
 * from the same data and metadata, so an entry built from the same arguments describes the stored
 * file.
 */
#include "tests/support/engine_fixture.h"

#include <cstdio>

#include "archive/yav_archive.h"
#include "engine/patch_config.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "foundation/signature.h"
#include "tests/support/repository_builder.h"
#include "tests/support/test_keys.h"

namespace testing_support {

void RegisterEngineTestKey() {
  // The initialiser of a function-local static runs once, even with several threads calling, so
  // each further fixture skips the registration.
  static const bool registered = [] {
    std::vector<uint8_t> packet = WriteKeyPacket(MakeTestKeyPair());
    SignatureKey* key = CreateSignatureKey(packet.data(), packet.size());
    // When Add refuses the key, it is still ours and must be freed here.
    if (!PatchClient::GetPatchConfig().Add(kEngineTestKeyId, key)) FreeSignatureKey(key);
    return true;
  }();
  (void)registered;
}

std::string CheckMetadata(const std::string& data, const std::string& extra) {
  std::vector<uint8_t> check = SignCheckData(MakeTestKeyPair(), kEngineTestKeyId, data);
  // The signed record comes first and extra is appended unchanged, so extra must already be in
  // record form.
  return RepositoryBuilder::MetadataRecord(4, std::string(check.begin(), check.end())) + extra;
}

bool AddPackFile(const std::string& path, uint32_t high, uint32_t low, const std::string& data,
                 const std::string& metadata) {
  std::unique_ptr<YAV::iYavArchive> archive(
      YAV::OpenYavArchive(WideString(path.c_str()), YAV::kOpenCreate, nullptr));
  if (archive == nullptr) return false;
  YAV::BasicFileInfo info;
  info.idHigh = high;
  info.idLow = low;
  info.uncompressedSize = static_cast<uint32_t>(data.size());
  // Stored as is, so both sizes are the data's length; 5 bytes of data give 5 and 5.
  info.storedSize = static_cast<uint32_t>(data.size());
  info.metadataSize = static_cast<uint32_t>(metadata.size());
  info.metadataHash = Lookup3Hash(metadata.data(), metadata.size(), 0);
  // Copies, because the parameters are const and the buffers are given writable pointers. They are
  // declared before the buffers and so outlive them.
  std::string stored = data;
  std::string meta = metadata;
  DataIO::DataMemoryBuffer dataBuffer(&stored[0], static_cast<int64_t>(stored.size()));
  DataIO::DataMemoryBuffer metaBuffer(&meta[0], static_cast<int64_t>(meta.size()));
  return archive->AddRawFile(info, &dataBuffer, &metaBuffer);
}

PatchClient::PackFileEntry PackEntryFor(uint32_t high, uint32_t low, const std::string& data,
                                        const std::string& metadata, uint32_t action) {
  PatchClient::PackFileEntry entry;
  entry.idHigh = high;
  entry.idLow = low;
  entry.uncompressedLength = static_cast<uint32_t>(data.size());
  entry.storedLength = static_cast<uint32_t>(data.size());
  entry.compressionType = 0;
  // The field has 16 bits, so metadata must stay within 65535 bytes.
  entry.metadataLength = static_cast<uint16_t>(metadata.size());
  // Must use the same hash and seed 0 as AddPackFile, or the entry no longer matches the stored
  // file.
  entry.metadataHash = Lookup3Hash(metadata.data(), metadata.size(), 0);
  entry.action = action;
  return entry;
}

std::vector<std::string> PackFileIds(const std::string& path) {
  std::vector<std::string> ids;
  std::unique_ptr<YAV::iYavArchive> archive(
      YAV::OpenYavArchive(WideString(path.c_str()), 0, nullptr));
  // A pack that cannot be opened gives an empty list, the same as a pack without files.
  if (archive == nullptr) return ids;
  std::vector<YAV::BasicFileInfo> files;
  archive->GetBasicFileList(&files);
  for (const YAV::BasicFileInfo& file : files) {
    // Two ids of eight hex digits, the dash and the final zero need 18 characters.
    char text[24];
    std::snprintf(text, sizeof(text), "%08x-%08x", file.idHigh, file.idLow);
    ids.push_back(text);
  }
  return ids;
}

// Members are built in declaration order: the scratch folder exists before it is made current. The
// engine comes last and is destroyed first, while the logger and sink it was given still exist.
EngineTest::EngineTest() : current(dir.path()) {
  RegisterEngineTestKey();
  engine.setLogger(&log);
  engine.setSink(&sink);
}

}  // namespace testing_support
