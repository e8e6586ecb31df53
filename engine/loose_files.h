// Loose game files (files of their own in the game folder, not in a pack):
// the comparison with the manifests' entries and the names they are fetched
// under. Runs on the engine thread.
#ifndef TRELVAN_ENGINE_LOOSE_FILES_H_
#define TRELVAN_ENGINE_LOOSE_FILES_H_

#include <string>
#include <vector>

#include "engine/file_entry.h"

namespace PatchClient {

class EngineState;
class RemoteLocation;

// "%08x%08x" of the two lookup3 values of the entry's name, cut to 128
// bytes and lower-cased (ASCII): the name a repository keeps it under.
std::string looseRemoteFileName(const char* name);

// The entry's remote path joined with "unpacked/" and its remote file name.
std::string looseRemotePath(const FileEntry& entry);

// Removes from `entries` every file that is already right on disk, setting
// the modification time of right files whose time differs, and learns the
// launch file's check data. In quick mode without "verifyunpacked" no file
// is looked at. False only when a file's read-only flag cannot be cleared
// (state 12, error 1, text3 the name); the entries looked at before it are
// then left emptied.
bool checkUnpackedFiles(EngineState* engine, const RemoteLocation& location,
                        std::vector<FileEntry>* entries);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_LOOSE_FILES_H_
