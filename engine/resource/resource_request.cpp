/*
 * Frees what a request owns, here because deleting the entries needs their complete types.
 */
#include "engine/resource/resource_request.h"

#include "engine/file_entry.h"

namespace ResourceSystem {

ResourceRequest::~ResourceRequest() {
  delete metadata;
  delete data;
  delete fileEntry;
  delete packFileEntry;
}

}  // namespace ResourceSystem
