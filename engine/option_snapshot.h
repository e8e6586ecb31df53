// The option snapshot: every variable of the store, in the store's order,
// as the last complete patch of a product saw them. Kept in the manifest
// cache as "<product>\options"; a product whose snapshot is unchanged may be
// patched in quick mode. Used by the engine thread; the store copy is taken
// under the store's own lock.
#ifndef TRELVAN_ENGINE_OPTION_SNAPSHOT_H_
#define TRELVAN_ENGINE_OPTION_SNAPSHOT_H_

#include <memory>

#include "foundation/data_serializer.h"

namespace Logger {
class iLogger;
}

namespace PatchClient {

class ManifestCache;
class RemoteLocation;
class iVariableStore;

// The snapshot of `variables` (null: none): the count as a varint, then per
// variable its lower-cased name and its value, each a UTF-8 string with a
// varint length (0 for no text). Never null.
std::unique_ptr<DataIO::DataSerializerBuffer> serializeOptions(iVariableStore* variables);

// True when `cache` holds an option snapshot for the location's product with
// the same bytes as the snapshot of `variables` now. False when there is
// none (logged to `logger`, which may be null) or it differs.
bool optionsUnchanged(ManifestCache* cache, iVariableStore* variables,
                      const RemoteLocation& location, Logger::iLogger* logger);

// Stores the snapshot of `variables` for the location's product. False (and
// a log line) when the write fails.
bool storeOptions(ManifestCache* cache, iVariableStore* variables, const RemoteLocation& location,
                  Logger::iLogger* logger);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_OPTION_SNAPSHOT_H_
