// The record that carries one wanted file from the engine through the
// resource system to a module and back: what to fetch, the check values the
// engine expects and, on return, the bytes, their check values and a status.
// A request belongs to one owner at a time (submitter, module, response
// queue, then the submitter again) and is used only by that owner.
#ifndef TRELVAN_ENGINE_RESOURCE_RESOURCE_REQUEST_H_
#define TRELVAN_ENGINE_RESOURCE_RESOURCE_REQUEST_H_

#include <cstdint>

#include "foundation/data_io.h"
#include "foundation/wide_string.h"

namespace PatchClient {
struct FileEntry;
struct PackFileEntry;
}  // namespace PatchClient

namespace ResourceSystem {

// What a request fetches.
enum RequestKind : uint32_t {
  kRequestData = 1,
  // The relative path with ".meta" appended.
  kRequestMetadata = 2,
  // The data, then the metadata when the data arrived.
  kRequestDataAndMetadata = 3,
};

// Where a request stands.
enum RequestStatus : uint32_t {
  // Fresh, or given back by a module without being handled.
  kRequestNotHandled = 0,
  kRequestDone = 1,
  kRequestFailed = 3,
  kRequestUnknownKind = 4,
  kRequestNoRepositories = 5,
};

struct ResourceRequest {
  ResourceRequest() = default;
  // Destroys both buffers and both entries.
  ~ResourceRequest();
  ResourceRequest(const ResourceRequest&) = delete;
  ResourceRequest& operator=(const ResourceRequest&) = delete;

  uint32_t kind = 0;
  uint32_t status = kRequestNotHandled;
  // Index of the module the request was first offered to.
  int8_t firstModule = 0;
  // Shown as the status's text2 while the file downloads.
  WideString displayName;
  // Relative to a repository base URL, "/" separators.
  WideString relativePath;
  // Owned; null until received.
  DataIO::iMemoryBuffer* metadata = nullptr;
  // In: the expected lookup3 value; out: that of the bytes received.
  uint32_t metadataHash = 0;
  // Owned; when set on submission the data is not fetched again.
  DataIO::iMemoryBuffer* data = nullptr;
  // In: the expected lookup3 value; out: that of the bytes received.
  uint32_t dataHash = 0;
  // Owned; the manifest entry of a loose file.
  PatchClient::FileEntry* fileEntry = nullptr;
  // Owned; the manifest entry of a file of a pack.
  PatchClient::PackFileEntry* packFileEntry = nullptr;
};

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_RESOURCE_REQUEST_H_
