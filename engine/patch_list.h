// A package's manifest as read from its XML: repositories, loose files,
// packs with the entries each must hold, files to delete and further
// manifests to read in.
// Threading: values owned by one thread at a time.
#ifndef TRELVAN_ENGINE_PATCH_LIST_H_
#define TRELVAN_ENGINE_PATCH_LIST_H_

#include <cstdint>
#include <vector>

#include "engine/file_entry.h"
#include "engine/repo_url.h"
#include "engine/signature_blob.h"
#include "engine/utf8_text.h"

class XmlDocument;

namespace PatchClient {

// The longest pack "rpath" and "name" taken: 1023 bytes.
const size_t kPackTextLimit = 1024;

// A pack: read from "p" of "packs".
struct PackInfo {
  std::vector<PackFileEntry> entries;
  Utf8Text repositoryPath;
  Utf8Text name;
  // Filled by the engine's patch-size calculation.
  uint64_t byteCount = 0;
  SignatureBlob packSignature;
  bool noDelete = false;

  // Replaces the pack with the current element's "rpath", "name",
  // "nodelete", "fsig" and the "f" entries of "files". False when the
  // document is closed, "rpath", "name" or "files" is missing or too long,
  // or "fsig" is present and does not read; the pack then holds what was
  // read before the failure.
  bool ReadXml(XmlDocument* doc);
};

// A manifest: read from its "manifest" element.
struct PatchList {
  RepoList manifestRepositories;
  RepoList fileRepositories;
  std::vector<FileEntry> files;
  std::vector<PackInfo> packs;
  std::vector<FileEntry> manifests;
  std::vector<FileEntry> deletes;

  // Appends the entries of "manifestrepos", "filerepos", "files", "packs",
  // "delete" and "manifests" (each optional) of the current element, in
  // document order. False when the document is closed or a pack does not
  // read: such a manifest is broken, and taking it as read would make the
  // pack comparison delete the local pack's files. The lists then hold what
  // was read before the failure. The cursor is left where it was.
  bool ReadXml(XmlDocument* doc);
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PATCH_LIST_H_
