/*
 * Turns the store's variables into bytes, writes them to the manifest cache and later compares the
 * cached bytes with fresh ones. storeOptions and optionsUnchanged both build their side with
 * serializeOptions, so a change to that format makes earlier snapshots count as changed. Order
 * counts too: the same variables in another order give different bytes.
 */
#include "engine/option_snapshot.h"

#include <cstring>
#include <utility>
#include <vector>

#include "engine/manifest_cache.h"
#include "engine/remote_location.h"
#include "engine/variable_store.h"
#include "foundation/logger.h"
#include "foundation/wide_string.h"

namespace PatchClient {

namespace {

const char16_t kOptionsName[] = u"options";
constexpr uint32_t kInitialCapacity = 1024;
constexpr uint32_t kNoLimit = 0xFFFFFFFF;

}  // namespace

std::unique_ptr<DataIO::DataSerializerBuffer> serializeOptions(iVariableStore* variables) {
  // One consistent copy: a walk by index could see the count change under
  // another thread's set and write a count that disagrees with the entries.
  std::vector<std::pair<WideString, WideString>> all;
  CopyVariables(variables, &all);
  std::unique_ptr<DataIO::DataSerializerBuffer> out(
      new DataIO::DataSerializerBuffer(kInitialCapacity));
  out->WriteVarUInt32(static_cast<uint32_t>(all.size()));
  for (const auto& entry : all) {
    out->WriteStringVar(entry.first.Utf8(), kNoLimit);
    out->WriteStringVar(entry.second.Utf8(), kNoLimit);
  }
  return out;
}

bool optionsUnchanged(ManifestCache* cache, iVariableStore* variables,
                      const RemoteLocation& location, Logger::iLogger* logger) {
  // A null cache is handled like a missing file: it is logged and the options count as changed.
  std::unique_ptr<DataIO::iMemoryBuffer> stored(
      cache == nullptr ? nullptr : cache->readFile(location, kOptionsName));
  if (stored == nullptr) {
    Logger::Log(logger, 4, "Options file for product [%ls] does not exist in manifest cache.",
                location.GetProductName());
    return false;
  }
  std::unique_ptr<DataIO::DataSerializerBuffer> now = serializeOptions(variables);
  // The sizes are compared first, so memcmp cannot run past the shorter buffer, and it is not
  // called at all for zero bytes.
  return stored->GetSize() == now->GetSize() &&
         (now->GetSize() == 0 ||
          std::memcmp(stored->GetData(), now->GetData(), static_cast<size_t>(now->GetSize())) == 0);
}

bool storeOptions(ManifestCache* cache, iVariableStore* variables, const RemoteLocation& location,
                  Logger::iLogger* logger) {
  std::unique_ptr<DataIO::DataSerializerBuffer> now = serializeOptions(variables);
  // A null cache skips the write and takes the failure path below.
  if (cache != nullptr && cache->writeFile(location, kOptionsName, now.get())) return true;
  Logger::Log(logger, 1, "Failed to write options file for product [%ls] into manifest cache.",
              location.GetProductName());
  return false;
}

}  // namespace PatchClient
