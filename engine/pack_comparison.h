// Compares the packs a stage names with the pack archives on disk: drops
// the entries that are already right, marks the others for new data (3) or
// new metadata (2), and deletes from a pack the files no manifest lists
// unless the pack is marked "nodelete". Runs on the engine thread.
#ifndef TRELVAN_ENGINE_PACK_COMPARISON_H_
#define TRELVAN_ENGINE_PACK_COMPARISON_H_

#include <cstddef>
#include <vector>

#include "engine/patch_list.h"

namespace PatchClient {

class EngineState;
class RemoteLocation;

// Pack entry actions.
enum PackAction : uint32_t {
  kActionKeep = 0,      // the package may not download: leave the pack as it is
  kActionMetadata = 2,  // new metadata only
  kActionData = 3,      // new data and metadata
};

// Whether `data` passes a key-4 metadata record: a 16-bit big-endian
// check-type id, then the signature blocks, under the process's key table.
bool verifyCheckRecord(const void* data, size_t length, const void* record, size_t recordLength);

// Compares one pack (see the header comment) and leaves in pack->entries
// only what the update must bring. In quick mode a pack whose file count
// differs from the downloadable entries switches `engine` to default mode.
// False only when the pack file's read-only flag cannot be cleared (state
// 12, error 1). An abort or restart during the walk sets error 17 and
// returns true; the caller checks the flags.
bool examinePack(EngineState* engine, const RemoteLocation& location, PackInfo* pack);

// examinePack for each pack in order; true when abort or restart is set,
// false at the first pack that fails.
bool examinePacks(EngineState* engine, const RemoteLocation& location,
                  std::vector<PackInfo>* packs);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PACK_COMPARISON_H_
