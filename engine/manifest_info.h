// The product file: a product's serials, size limit, launch program,
// repositories and stages, each stage a list of packages with their
// criteria and manifests; and the priority orders the engine runs them in.
// Threading: values owned by one thread at a time.
#ifndef TRELVAN_ENGINE_MANIFEST_INFO_H_
#define TRELVAN_ENGINE_MANIFEST_INFO_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/criteria.h"
#include "engine/file_entry.h"
#include "engine/repo_url.h"
#include "engine/utf8_text.h"

class XmlDocument;

namespace PatchClient {

// A package of a stage: read from "package".
class PackageInfo {
 public:
  PackageInfo() = default;
  // Copies clone the criteria.
  PackageInfo(const PackageInfo& other);
  PackageInfo& operator=(const PackageInfo& other);
  PackageInfo(PackageInfo&&) = default;
  PackageInfo& operator=(PackageInfo&&) = default;

  // Reads "name", "rpath" (required), "priority", "nodelete", "criteria" and
  // "downloadcriteria" (each a MatchAll when present) and "manifest" of the
  // current element. False when the document is closed, "name" or "rpath" is
  // missing, or a condition does not read. The cursor is left where it was.
  bool ReadXml(XmlDocument* doc);

  Utf8Text name;
  uint32_t priority = 0;
  FileEntry manifest;
  Utf8Text repositoryPath;
  // Null when the package has none.
  std::unique_ptr<iCriterion> criteria;
  std::unique_ptr<iCriterion> downloadCriteria;
  bool noDelete = false;
};

// A stage of a product file: read from "stage".
class StageInfo {
 public:
  // Reads "name" (required), "priority", "verifyunpacked", the
  // "completion" flags and the "package" children of "packages" (required)
  // of the current element. False when the document is closed, "name" or
  // "packages" is missing, or a package does not read; *packageFailed tells
  // the last case apart (when not null). What was read stays. The cursor is
  // left where it was.
  bool ReadXml(XmlDocument* doc, bool* packageFailed = nullptr);

  std::vector<PackageInfo> packages;
  // Compared as signed: ffffffff is -1 and runs first.
  int32_t priority = 10;
  Utf8Text name;
  bool pause = false;
  bool restartIfPatched = false;
  bool verifyUnpacked = true;
};

// A product file: read from its "product" element.
class ManifestInfo {
 public:
  // Reads the current element's "serial", "forcecheckserial", "launchfile",
  // "maxpatchsize", "launchenabled", then "manifestrepos", "filerepos" and
  // the "stage" children of "stages" (all three required). A stage without
  // a name or without packages is kept as far as it was read. False when
  // the document is closed, a required list is missing, or a package of any
  // stage does not read: a product file that silently drops a package would
  // count as patched without it. The cursor is left where it was.
  bool ReadXml(XmlDocument* doc);

  RepoList manifestRepositories;
  RepoList fileRepositories;
  std::vector<StageInfo> stages;
  Utf8Text launchFile;
  // 0 means no limit.
  uint64_t maxPatchSize = 0;
  bool launchEnabled = true;
  uint64_t serial = 0;
  uint64_t forceCheckSerial = 0;
};

// Stable sorts: stages by priority as signed 32-bit numbers, packages by
// priority as unsigned ones, ascending; equal priorities keep their order.
void SortStagesByPriority(std::vector<StageInfo>* stages);
void SortPackagesByPriority(std::vector<PackageInfo>* packages);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_MANIFEST_INFO_H_
