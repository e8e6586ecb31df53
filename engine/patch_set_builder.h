// Works out, stage by stage, what a product patch has to change: which
// packages apply (criteria) and may download (download criteria), what
// their manifests and sub-manifests list (from the manifest cache or a
// manifest repository), merged per stage, then compared with the local
// files and packs. Runs on the engine thread.
#ifndef TRELVAN_ENGINE_PATCH_SET_BUILDER_H_
#define TRELVAN_ENGINE_PATCH_SET_BUILDER_H_

#include <cstdint>
#include <map>
#include <memory_resource>
#include <vector>

#include "engine/file_entry.h"
#include "engine/manifest_info.h"
#include "engine/patch_list.h"
#include "engine/patch_set.h"
#include "foundation/wide_string.h"

namespace DataIO {
class iMemoryBuffer;
}
namespace Logger {
class iLogger;
}

namespace PatchClient {

class EngineState;
class ManifestCache;
class RemoteLocation;

// Where manifests that the cache lacks come from.
class iManifestSource {
 public:
  virtual ~iManifestSource() {}
  // The file at `remotePath` (UTF-8, relative to a manifest repository) in
  // a new buffer the caller deletes; null when it could not be fetched,
  // with the engine's status set to the failure.
  virtual DataIO::iMemoryBuffer* requestManifestFile(const RemoteLocation& location,
                                                     const char* remotePath) = 0;
};

// What keeps `name` (UTF-8) from naming a file in the game folder.
enum GamePathFault {
  kGamePathSafe,
  // Empty, absolute, with a drive or stream colon, or with a ".." part
  // (or one of dots and blanks only, which Windows reads as ".."); or not
  // strict UTF-8, or holding a byte-order mark (IsExactUtf8): the program
  // would read such bytes as another name, "\xC0\xAE\xC0\xAE/" as "../".
  kGamePathOutside,
  // A part Windows takes as a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
  // COM and LPT with a superscript 1-3, CONIN$, CONOUT$, in any case, as
  // the name before its first dot, trailing blanks dropped), or one ending
  // in a dot or a blank, which Windows drops. Refused on every system, so a
  // repository behaves alike on all.
  kGamePathReserved,
  // Otherwise a part, in any case, that the program keeps for its own
  // bookkeeping (platform::IsBookkeepingName: the writers' folder, the
  // replacements' new files), which a release that wrote or deleted it
  // would spoil. Refused on every system too.
  kGamePathOwn,
};
GamePathFault gamePathFault(const char* name);

// True when gamePathFault gives kGamePathSafe. Manifest names come from a
// repository, so nothing they name may reach outside the game folder or
// into a device.
bool isSafeGamePath(const char* name);

// The key of a loose or delete entry: lookup3's two values of its name,
// primary as the high half.
uint64_t looseEntryKey(const FileEntry& entry);

// A pack as merged from every manifest of a stage.
struct MergedPack {
  Utf8Text name;
  Utf8Text repositoryPath;
  bool noDelete = false;
  std::map<uint64_t, PackFileEntry> entries;
};

// A stage's loose and delete entries, one per file of the game: a caller
// may give the map a pool for its nodes.
typedef std::pmr::map<uint64_t, FileEntry> LooseMap;
typedef std::map<WideString, MergedPack> PackMap;

// Every entry's remote path := the location's URL path.
void setUnpackedRemotePath(const RemoteLocation& location, std::vector<FileEntry>* entries);
void setPackFileRemotePath(const RemoteLocation& location, std::vector<PackFileEntry>* entries);

// Moves the entries into the map, each replacing one of the same key;
// *entries is left with emptied entries.
void mergeUnpackedFiles(std::vector<FileEntry>* entries, LooseMap* map);
// Adds the entries with `action`: a downloading entry replaces one of the
// same id; a non-downloading one never does.
void mergePackFiles(const std::vector<PackFileEntry>& entries, uint32_t action,
                    std::map<uint64_t, PackFileEntry>* map);
// Merges each pack (remote paths set from `location`); the first manifest
// naming a pack gives its name and "rpath"; "nodelete" from any sticks.
void mergePacks(const RemoteLocation& location, std::vector<PackInfo>* packs, PackMap* map,
                uint32_t action, Logger::iLogger* logger);

// Sums the stored lengths of the loose entries and, per pack, "ml" + "cl"
// of each entry with action 2 or 3 (also kept as the pack's byte count).
uint64_t calculateStagePatchSize(PatchSet* set, Logger::iLogger* logger);
uint64_t calculatePatchSize(PatchSetList* sets, Logger::iLogger* logger);

class PatchSetBuilder {
 public:
  // None is owned; all must outlive the builder.
  PatchSetBuilder(EngineState* engine, ManifestCache* cache, iManifestSource* source);

  PatchSetBuilder(const PatchSetBuilder&) = delete;
  PatchSetBuilder& operator=(const PatchSetBuilder&) = delete;

  // One compared patch set per stage, in priority order, appended to *out.
  // False when a stage fails (the status says why); true, possibly short,
  // when abort or restart is set.
  bool determinePatchSet(const RemoteLocation& location, const ManifestInfo& product,
                         PatchSetList* out);

  // Builds and compares the set of `set`'s stage. False on a manifest or
  // comparison failure, or on abort or restart (error 17).
  bool determineStagePatchSet(const RemoteLocation& location, PatchSet* set);

  // Reads the manifest `entry` names below the package location: from the
  // cache when it passes its check data, else fetched, decompressed,
  // checked and cached. Refuses a manifest naming a file, pack, delete or
  // further manifest that is no safe game path (gamePathFault). False with
  // state 12 and error 5, 6 or 7.
  bool readManifest(const RemoteLocation& location, const FileEntry& entry, PatchList* out);

 private:
  struct StageMerge;

  template <typename... Args>
  void log(int32_t level, const char* format, const Args&... args);

  // Whether `package` applies under `variables` (its criteria), and with
  // which action: kActionKeep when its download criteria fail.
  bool packageAction(const PackageInfo& package, const VariableMap& variables, uint32_t* action);
  // Reads the package's manifest and, level by level, the further ones it
  // lists (only the first level in quick mode), merging what they name into
  // *merge. False when a manifest cannot be read.
  bool mergePackage(const RemoteLocation& location, const PackageInfo& package, uint32_t action,
                    StageMerge* merge);
  // Moves what *merge holds into `set`; returns the number of pack entries.
  size_t takeMerge(StageMerge* merge, PatchSet* set);
  // Compares the set's loose files and packs with the local ones. False on
  // a comparison failure, or on abort or restart (error 17).
  bool compareStage(const RemoteLocation& location, size_t packEntries, PatchSet* set);

  EngineState* engine_;
  ManifestCache* cache_;
  iManifestSource* source_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PATCH_SET_BUILDER_H_
