#include "engine/patch_set_builder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "engine/criteria.h"
#include "engine/data_codec.h"
#include "engine/engine_state.h"
#include "engine/loose_files.h"
#include "engine/manifest_cache.h"
#include "engine/pack_comparison.h"
#include "engine/remote_join.h"
#include "engine/remote_location.h"
#include "engine/signature_check.h"
#include "foundation/data_io.h"
#include "foundation/logger.h"
#include "foundation/lookup3.h"
#include "foundation/parallel.h"
#include "foundation/xml_document.h"
#include "platform/file_system.h"

namespace PatchClient {

namespace {

const char* NameOf(const Utf8Text& text) { return text.isNull() ? "" : text.get(); }

// Manifests run to tens of megabytes: parsed in place when the buffer
// keeps a terminator, else from *copy. Either way the text ends at its
// first 0 byte.
const char* TextOf(DataIO::iMemoryBuffer* data, std::string* copy) {
  const char* text = data->GetTerminatedText();
  if (text != nullptr) return text;
  copy->assign(reinterpret_cast<const char*>(data->GetData()),
               static_cast<size_t>(data->GetSize()));
  return copy->c_str();
}

// Verifies a cached manifest's check data while its text is parsed into
// `doc`, side by side on the thread pool (on one thread the check runs
// first, and a copy that fails it is not parsed at all). Returns whether
// the check passed; only then do `doc` and `*parsed` (whether the text is
// XML) tell the parse's outcome. Otherwise `doc` is closed, `*copy` empty
// and `*parsed` false: nothing of a copy that fails its check is kept.
bool ParseCheckedCopy(DataIO::iMemoryBuffer* data, const SignatureBlob& check, XmlDocument* doc,
                      std::string* copy, bool* parsed) {
  struct Read {
    DataIO::iMemoryBuffer* data;
    const SignatureBlob* check;
    XmlDocument* doc;
    std::string* copy;
    // 0 while the check runs, then 1 (passed) or -1.
    std::atomic<int> verdict{0};
    bool parsed = false;
  } read{data, &check, doc, copy};
  GenThread::ParallelFor(
      2,
      [](void* context, size_t index) {
        Read* read = static_cast<Read*>(context);
        if (index == 0) {
          const bool passed = verifySignature(
              read->data->GetData(), static_cast<size_t>(read->data->GetSize()), *read->check);
          read->verdict.store(passed ? 1 : -1);
        } else if (read->verdict.load() >= 0) {
          read->parsed = read->doc->Parse(TextOf(read->data, read->copy));
        }
      },
      &read);
  if (read.verdict.load() > 0) {
    *parsed = read.parsed;
    return true;
  }
  doc->Close();
  copy->clear();
  *parsed = false;
  return false;
}

}  // namespace

namespace {

bool SameNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// True when the part [begin, end) names a device under Windows: its name
// before the first dot, trailing blanks dropped, is one of the reserved
// names in any case ("COM1 .txt" and "aux.dat" are devices too).
bool IsDeviceName(const char* begin, const char* end) {
  const char* stop = begin;
  while (stop < end && *stop != '.') ++stop;
  while (stop > begin && stop[-1] == ' ') --stop;
  const size_t n = static_cast<size_t>(stop - begin);
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* reserved : kNames) {
    if (n == strlen(reserved) && SameNoCase(begin, reserved, n)) return true;
  }
  if (n < 4 || !(SameNoCase(begin, "COM", 3) || SameNoCase(begin, "LPT", 3))) return false;
  // A digit, or a superscript one, two or three (U+00B9, U+00B2, U+00B3).
  if (n == 4) return begin[3] >= '0' && begin[3] <= '9';
  return n == 5 && begin[3] == '\xC2' &&
         (begin[4] == '\xB9' || begin[4] == '\xB2' || begin[4] == '\xB3');
}

}  // namespace

GamePathFault gamePathFault(const char* name) {
  if (name == nullptr || name[0] == '\0') return kGamePathOutside;
  if (name[0] == '/' || name[0] == '\\') return kGamePathOutside;
  // The program uses a name through its wide form, whose reading of UTF-8
  // is lenient: "\xC0\xAE" would become "." there. Only bytes that mean
  // what they say are judged by the rules below.
  if (!IsExactUtf8(name)) return kGamePathOutside;
  GamePathFault fault = kGamePathSafe;
  const char* part = name;
  for (const char* p = name;; ++p) {
    if (*p == ':') return kGamePathOutside;
    if (*p == '/' || *p == '\\' || *p == '\0') {
      // Windows drops a name's trailing dots and blanks, so ".. " or "..."
      // would climb out as ".." does; such names are never game files.
      bool dotsAndBlanks = p - part > 1;
      for (const char* c = part; c < p && dotsAndBlanks; ++c)
        dotsAndBlanks = *c == '.' || *c == ' ';
      if (dotsAndBlanks) return kGamePathOutside;
      // Any other such name would lose the dot or blank on Windows and
      // become another file than the one meant; "." names the folder
      // itself on either system.
      const bool folderItself = p - part == 1 && *part == '.';
      const bool rewritten = p > part && (p[-1] == '.' || p[-1] == ' ') && !folderItself;
      // A device or an altered name is told as such wherever it stands.
      if (rewritten || IsDeviceName(part, p)) {
        fault = kGamePathReserved;
      } else if (fault == kGamePathSafe && platform::IsBookkeepingName(part, p)) {
        fault = kGamePathOwn;
      }
      if (*p == '\0') break;
      part = p + 1;
    }
  }
  return fault;
}

bool isSafeGamePath(const char* name) { return gamePathFault(name) == kGamePathSafe; }

uint64_t looseEntryKey(const FileEntry& entry) {
  const std::string& name = entry.name.str();
  uint32_t primary = 0;
  uint32_t secondary = 0;
  Lookup3Hash2(name.data(), name.size(), &primary, &secondary);
  return (static_cast<uint64_t>(primary) << 32) | secondary;
}

void setUnpackedRemotePath(const RemoteLocation& location, std::vector<FileEntry>* entries) {
  for (FileEntry& entry : *entries) entry.setRemotePath(location.GetUrlPathUtf8());
}

void setPackFileRemotePath(const RemoteLocation& location, std::vector<PackFileEntry>* entries) {
  for (PackFileEntry& entry : *entries) entry.setRemotePath(location.GetUrlPathUtf8());
}

void mergeUnpackedFiles(std::vector<FileEntry>* entries, LooseMap* map) {
  // Inserted in key order, each entry lands beside the one before it, which
  // spares a walk down a tree far larger than the cache for every entry.
  // Equal keys keep their list order, so the later entry still wins.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    order.emplace_back(looseEntryKey((*entries)[i]), i);
  }
  std::sort(order.begin(), order.end());
  // Sorted by key, the entries are read in scattered order; fetching a few
  // ahead hides the wait for memory.
  const size_t kAhead = 8;
  auto hint = map->begin();
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + kAhead < order.size()) {
      const char* ahead = reinterpret_cast<const char*>(&(*entries)[order[k + kAhead].second]);
      for (size_t line = 0; line < sizeof(FileEntry); line += 64) __builtin_prefetch(ahead + line);
    }
    // The next key goes after this one, usually right after it.
    hint = map->insert_or_assign(hint, order[k].first, std::move((*entries)[order[k].second]));
  }
}

void mergePackFiles(const std::vector<PackFileEntry>& entries, uint32_t action,
                    std::map<uint64_t, PackFileEntry>* map) {
  for (const PackFileEntry& source : entries) {
    PackFileEntry entry = source;
    entry.action = action;
    if (action != kActionKeep) map->erase(entry.id());
    map->emplace(entry.id(), entry);
  }
}

void mergePacks(const RemoteLocation& location, std::vector<PackInfo>* packs, PackMap* map,
                uint32_t action, Logger::iLogger* logger) {
  for (PackInfo& pack : *packs) {
    Logger::Log(logger, 7, "Merging Pack [%hs]", NameOf(pack.name));
    setPackFileRemotePath(location, &pack.entries);
    const WideString name(NameOf(pack.name));
    auto found = map->find(name);
    if (found == map->end()) {
      MergedPack merged;
      merged.name = pack.name;
      merged.repositoryPath = pack.repositoryPath;
      found = map->emplace(name, std::move(merged)).first;
    }
    mergePackFiles(pack.entries, action, &found->second.entries);
    if (pack.noDelete) found->second.noDelete = true;
  }
}

uint64_t calculateStagePatchSize(PatchSet* set, Logger::iLogger* logger) {
  Logger::Log(logger, 7, "Calculating patch size for [%hs]", NameOf(set->getStage().name));
  uint64_t sum = 0;
  for (const FileEntry& entry : set->getLooseFiles()) sum += entry.storedLength;
  for (PackInfo& pack : set->getPacks()) {
    pack.byteCount = 0;
    for (const PackFileEntry& entry : pack.entries) {
      if (entry.action == kActionKeep || entry.action == 1) continue;
      pack.byteCount += static_cast<uint64_t>(entry.metadataLength) + entry.storedLength;
    }
    sum += pack.byteCount;
  }
  return sum;
}

uint64_t calculatePatchSize(PatchSetList* sets, Logger::iLogger* logger) {
  uint64_t sum = 0;
  for (PatchSet* set = sets->First(); set != nullptr; set = sets->Next()) {
    sum += calculateStagePatchSize(set, logger);
  }
  return sum;
}

PatchSetBuilder::PatchSetBuilder(EngineState* engine, ManifestCache* cache, iManifestSource* source)
    : engine_(engine), cache_(cache), source_(source) {}

template <typename... Args>
void PatchSetBuilder::log(int32_t level, const char* format, const Args&... args) {
  if (engine_->logger() != nullptr) engine_->logger()->Log(level, format, args...);
}

bool PatchSetBuilder::determinePatchSet(const RemoteLocation& location, const ManifestInfo& product,
                                        PatchSetList* out) {
  log(7, "Determining patch set for [%ls]", location.GetProductName());
  std::vector<StageInfo> stages = product.stages;
  SortStagesByPriority(&stages);
  for (const StageInfo& stage : stages) {
    if (engine_->shouldStop()) return true;
    std::unique_ptr<PatchSet> set(new PatchSet());
    set->setStage(stage);
    if (!determineStagePatchSet(location, set.get())) return false;
    out->Append(std::move(set));
  }
  return true;
}

// What the manifests of a stage's packages list, merged as they are read.
struct PatchSetBuilder::StageMerge {
  // Nodes come from one pool, released at once when the stage is built;
  // moved out of, they own nothing else.
  std::pmr::monotonic_buffer_resource nodes;
  LooseMap loose{&nodes};
  LooseMap deletes{&nodes};
  PackMap packs;
  // Quick mode reads only the first level of sub-manifests; a pack entry
  // listed deeper must not count as unlisted, or the comparison deletes it.
  bool unreadManifests = false;
};

bool PatchSetBuilder::determineStagePatchSet(const RemoteLocation& location, PatchSet* set) {
  PatchStatus& status = engine_->status();
  StageInfo stage = set->getStage();
  log(7, "Determining patch set for stage [%hs]", NameOf(stage.name));
  status.stepTotal = 0;
  status.stepDone = 0;
  status.state = kStateDetermining;
  engine_->reportStatus();

  SortPackagesByPriority(&stage.packages);
  VariableMap variables;
  SnapshotVariables(engine_->variables(), &variables);
  engine_->verifyUnpacked = stage.verifyUnpacked;

  StageMerge merge;
  for (const PackageInfo& package : stage.packages) {
    if (engine_->shouldStop()) break;
    uint32_t action = kActionData;
    if (!packageAction(package, variables, &action)) continue;
    if (!mergePackage(location, package, action, &merge)) return false;
  }
  if (engine_->shouldStop()) {
    engine_->fail(kErrorAborted);
    return false;
  }
  const size_t packEntries = takeMerge(&merge, set);
  return compareStage(location, packEntries, set);
}

bool PatchSetBuilder::packageAction(const PackageInfo& package, const VariableMap& variables,
                                    uint32_t* action) {
  const char* packageName = NameOf(package.name);
  if (package.criteria != nullptr) {
    if (!package.criteria->Evaluate(variables)) {
      log(4, "Skipping package [%hs]. System does not meet package criteria.", packageName);
      return false;
    }
    log(4, "Retrieving package [%hs]. System meets  package criteria.", packageName);
  }
  *action = kActionData;
  if (package.downloadCriteria != nullptr) {
    if (!package.downloadCriteria->Evaluate(variables)) {
      log(4, "Skipping download of package [%hs]. System does not meet package download criteria.",
          packageName);
      *action = kActionKeep;
    } else {
      log(4, "Retrieving package [%hs]. System meets  package download criteria.", packageName);
    }
  }
  return true;
}

bool PatchSetBuilder::mergePackage(const RemoteLocation& location, const PackageInfo& package,
                                   uint32_t action, StageMerge* merge) {
  RemoteLocation packageLocation(location);
  packageLocation.Append(WideString(NameOf(package.repositoryPath)));
  std::vector<FileEntry> manifests(1, package.manifest);
  size_t read = 0;
  for (size_t i = 0; i < manifests.size() && !engine_->shouldStop(); ++i) {
    const FileEntry entry = manifests[i];
    log(7, "Reading manifest [%hs]", NameOf(entry.name));
    PatchList list;
    if (!readManifest(packageLocation, entry, &list)) {
      log(0, "Failed to read manifest file [%hs].", NameOf(entry.name));
      return false;
    }
    log(7, "Setting remote path for unpacked files for [%hs]", NameOf(entry.name));
    setUnpackedRemotePath(packageLocation, &list.files);
    log(7, "Merging unpacked files for [%hs]", NameOf(entry.name));
    if (action != kActionKeep) {
      mergeUnpackedFiles(&list.files, &merge->loose);
      mergeUnpackedFiles(&list.deletes, &merge->deletes);
    }
    log(7, "Merging packs for [%hs]", NameOf(entry.name));
    mergePacks(packageLocation, &list.packs, &merge->packs, action, engine_->logger());
    log(7, "Splicing file lists for [%hs]", NameOf(entry.name));
    if (read == 0 || engine_->patchMode() != kPatchModeQuick) {
      manifests.insert(manifests.end(), list.manifests.begin(), list.manifests.end());
    } else if (!list.manifests.empty()) {
      merge->unreadManifests = true;
    }
    ++read;
  }
  return true;
}

size_t PatchSetBuilder::takeMerge(StageMerge* merge, PatchSet* set) {
  set->getLooseFiles().reserve(set->getLooseFiles().size() + merge->loose.size());
  for (auto& entry : merge->loose) set->getLooseFiles().push_back(std::move(entry.second));
  set->getDeletes().reserve(set->getDeletes().size() + merge->deletes.size());
  for (auto& entry : merge->deletes) set->getDeletes().push_back(std::move(entry.second));
  size_t packEntries = 0;
  for (auto& merged : merge->packs) {
    PackInfo pack;
    pack.name = merged.second.name;
    pack.repositoryPath = merged.second.repositoryPath;
    pack.noDelete = merged.second.noDelete || merge->unreadManifests;
    for (auto& entry : merged.second.entries) pack.entries.push_back(entry.second);
    packEntries += pack.entries.size();
    set->getPacks().push_back(std::move(pack));
  }
  return packEntries;
}

bool PatchSetBuilder::compareStage(const RemoteLocation& location, size_t packEntries,
                                   PatchSet* set) {
  PatchStatus& status = engine_->status();
  status.stepTotal = set->getLooseFiles().size() + packEntries;
  status.stepDone = 0;
  status.state = kStateComparing;
  engine_->reportStatus();

  if (!checkUnpackedFiles(engine_, location, &set->getLooseFiles())) {
    log(0, "Failed to verify local files against manifest.");
    return false;
  }
  if (!examinePacks(engine_, location, &set->getPacks())) {
    log(0, "Failed to verify local packs against manifest.");
    return false;
  }
  if (engine_->shouldStop()) {
    engine_->fail(kErrorAborted);
    return false;
  }
  return true;
}

bool PatchSetBuilder::readManifest(const RemoteLocation& location, const FileEntry& entry,
                                   PatchList* out) {
  const char* name = NameOf(entry.name);
  WideString key(location.GetPath());
  key.Append(WideString(name));
  const std::string remotePath = remoteJoin(location.GetUrlPathUtf8(), name);
  const WideString wideRemote(remotePath.c_str());

  std::unique_ptr<DataIO::iMemoryBuffer> data(cache_ != nullptr ? cache_->readFile(location, key)
                                                                : nullptr);
  log(7, "Reading cached data for [%ls]", WideString(name).Text());
  XmlDocument doc;
  std::string copy;
  bool parsed = false;
  const bool cachedRight =
      data != nullptr && ParseCheckedCopy(data.get(), entry.signature, &doc, &copy, &parsed);
  if (!cachedRight) {
    log(7, "Cached data for [%ls] is outdated. Retrieving from remote.", WideString(name).Text());
    data.reset(source_ != nullptr ? source_->requestManifestFile(location, remotePath.c_str())
                                  : nullptr);
    if (data == nullptr) {
      log(1, "Failed to retrieve manifest file [%ls]", wideRemote.Text());
      engine_->fail(kErrorRetrieve, &wideRemote);
      return false;
    }
    if (entry.compressionType != 0) {
      int result = kCodecOk;
      std::unique_ptr<DataIO::iMemoryBuffer> plain =
          DecompressBuffer(data.get(), entry.compressionType, entry.uncompressedLength, &result);
      if (plain == nullptr) {
        log(0, "Failed to decompress manifest file [%ls]", wideRemote.Text());
        engine_->fail(kErrorBadData, &wideRemote);
        return false;
      }
      data = std::move(plain);
    }
    if (!verifySignature(data->GetData(), static_cast<size_t>(data->GetSize()), entry.signature)) {
      log(0, "Invalid data in manifest file [%ls].", wideRemote.Text());
      log(0, "Sig Key ID [%d]", static_cast<int32_t>(entry.signature.checkTypeId()));
      engine_->fail(kErrorBadData, &wideRemote);
      return false;
    }
    if (cache_ == nullptr || !cache_->writeFile(location, key, data.get())) {
      log(1, "Failed to store manifest file [%ls] in cache.", wideRemote.Text());
    }
    log(7, "Parsing manifest data for [%ls]", key.Text());
    parsed = doc.Parse(TextOf(data.get(), &copy));
  } else {
    log(7, "Parsing manifest data for [%ls]", key.Text());
  }
  log(7, "Parsing XML data for [%ls]", key.Text());
  if (!parsed || !doc.ToPath("manifest") || !out->ReadXml(&doc)) {
    log(0, "Invalid contents of manifest file [%ls].", key.Text());
    engine_->fail(kErrorBadContents, &key);
    return false;
  }

  auto unsafe = [&](const Utf8Text& target) {
    const GamePathFault fault = gamePathFault(target.get());
    if (fault == kGamePathSafe) return false;
    if (fault == kGamePathOutside) {
      log(0, "Manifest file [%ls] names [%hs] outside the game folder.", key.Text(),
          NameOf(target));
    } else if (fault == kGamePathOwn) {
      log(0, "Manifest file [%ls] names [%hs], a name the patcher keeps for its own files.",
          key.Text(), NameOf(target));
    } else {
      log(0, "Manifest file [%ls] names [%hs], a device or a name Windows alters.", key.Text(),
          NameOf(target));
    }
    engine_->fail(kErrorBadContents, &key);
    return true;
  };
  for (const FileEntry& file : out->files) {
    if (unsafe(file.name)) return false;
  }
  for (const FileEntry& file : out->deletes) {
    if (unsafe(file.name)) return false;
  }
  for (const PackInfo& pack : out->packs) {
    if (unsafe(pack.name)) return false;
  }
  for (const FileEntry& manifest : out->manifests) {
    if (unsafe(manifest.name)) return false;
  }
  return true;
}

}  // namespace PatchClient
