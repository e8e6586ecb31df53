// The file entries of manifests: loose files (also the entries that name
// manifests and files to delete) and the entries a pack must hold. Each
// carries presence marks that say which of its fields the XML gave.
// Threading: values owned by one thread at a time.
#ifndef TRELVAN_ENGINE_FILE_ENTRY_H_
#define TRELVAN_ENGINE_FILE_ENTRY_H_

#include <cstdint>

#include "engine/signature_blob.h"
#include "engine/utf8_text.h"

class XmlDocument;

namespace PatchClient {

// Presence marks, shared by both entry kinds.
enum FileEntryMark : uint32_t {
  kMarkName = 0x1,                // "n"
  kMarkIdHigh = 0x2,              // "ph"
  kMarkIdLow = 0x4,               // "sh"
  kMarkUncompressedLength = 0x8,  // "ul"
  kMarkStoredLength = 0x10,       // "cl", also when taken from "ul"
  kMarkMetadataLength = 0x20,     // "ml"
  kMarkMetadataHash = 0x40,       // "mc"
  kMarkCompressionType = 0x80,    // "ct"
  kMarkPackCompression = 0x100,   // "ft"
  kMarkTime = 0x200,              // "t"
  kMarkSignature = 0x400,         // "sig"
  kMarkRemotePath = 0x800,        // set by the engine only
  kMarkDataHash = 0x1000,         // "rh"
};

// The longest "n" taken: 511 bytes.
const size_t kFileNameLimit = 512;

// A loose file: read from "f" of "files" and "delete", "manifest" of
// "manifests" and a package's "manifest".
struct FileEntry {
  uint32_t marks = 0;
  Utf8Text name;
  Utf8Text remotePath;
  int32_t compressionType = 0;
  uint32_t storedLength = 0;
  uint32_t uncompressedLength = 0;
  uint64_t time = 0;
  SignatureBlob signature;
  uint32_t dataHash = 0;

  bool has(uint32_t mark) const { return (marks & mark) != 0; }

  // Replaces the entry with what the current element gives ("n", "ul",
  // "cl", "ct", "t", "rh", child "sig"). False only when the document is
  // closed; a "sig" that does not read leaves the entry without check data.
  bool ReadXml(XmlDocument* doc);

  // Sets the remote path and its mark.
  void setRemotePath(const char* path);
};

// An entry a pack must hold: read from "f" of a pack's "files".
struct PackFileEntry {
  uint32_t marks = 0;
  uint32_t idHigh = 0;
  uint32_t idLow = 0;
  Utf8Text remotePath;
  int32_t compressionType = 0;
  // -1 accepts whatever type the pack holds.
  int32_t packCompressionType = -1;
  uint32_t storedLength = 0;
  uint32_t uncompressedLength = 0;
  uint16_t metadataLength = 0;
  uint32_t metadataHash = 0;
  uint64_t time = 0;
  // Set by the engine's comparison with the pack.
  uint32_t action = 0;
  uint32_t dataHash = 0;

  bool has(uint32_t mark) const { return (marks & mark) != 0; }
  uint64_t id() const { return (static_cast<uint64_t>(idHigh) << 32) | idLow; }

  // Replaces the entry with what the current element gives ("ph", "sh",
  // "ul", "cl", "ct", "ft", "ml", "mc", "t", "rh"). False only when the
  // document is closed.
  bool ReadXml(XmlDocument* doc);

  void setRemotePath(const char* path);
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_FILE_ENTRY_H_
