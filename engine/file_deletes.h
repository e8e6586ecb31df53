// Removes the loose files a stage's manifests list under "delete", after
// the stage's loose and packed files were updated. Runs on the engine
// thread.
#ifndef TRELVAN_ENGINE_FILE_DELETES_H_
#define TRELVAN_ENGINE_FILE_DELETES_H_

#include <cstddef>
#include <vector>

#include "engine/file_entry.h"

namespace UpdateCache {
class UpdateCache;
}

namespace PatchClient {

class EngineState;
class RemoteLocation;

// Deletes each regular file the entries name (relative to the game folder),
// after `updates` (may be null) closed any update archive kept there. A
// missing path or a folder is skipped; a file that cannot be deleted is
// logged and does not fail the stage; a name reaching outside the game
// folder is refused. Always true; `failed` is not used.
bool deleteFiles(EngineState* engine, UpdateCache::UpdateCache* updates,
                 const RemoteLocation& location, const std::vector<FileEntry>& deletes,
                 std::vector<FileEntry>* failed);

// How many of the entries deleteFiles would try to remove now: safe names
// of regular files that are there and not read-only. A delete already done
// is no work, so a stage whose deletes are all done has nothing to patch.
size_t countPendingDeletes(const std::vector<FileEntry>& deletes);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_FILE_DELETES_H_
