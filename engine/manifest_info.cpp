/*
 * Fills the product, stage and package records from an open XML document and sorts stages and
 * packages for running. ManifestInfo::ReadXml walks the stages, StageInfo::ReadXml walks the
 * packages of one stage, and PackageInfo::ReadXml reads criteria and manifest, all over one shared
 * document cursor. A step into a child has to be undone before a sibling is looked up, as child
 * paths start from the current element. A failed package is reported up through packageFailed and
 * fails the whole read, while other stage failures are tolerated.
 */
#include "engine/manifest_info.h"

#include <algorithm>

#include "engine/record_xml.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// Reads the current element's child `name` as a MatchAll into *out; true
// when there is no such child.
bool ReadCondition(XmlDocument* doc, const char* name, std::unique_ptr<iCriterion>* out) {
  const XmlDocument::Position here = doc->GetPosition();
  if (!doc->ToChildPath(name)) return true;
  std::unique_ptr<iCriterion> condition(new MatchAll());
  const bool ok = condition->ReadXml(doc);
  // The cursor goes back before ok is tested, so a criterion that fails to read also leaves it on
  // the parent.
  doc->SetPosition(here);
  if (!ok) return false;
  *out = std::move(condition);
  return true;
}

bool HasChild(XmlDocument* doc, const char* path) {
  const XmlDocument::Position here = doc->GetPosition();
  if (!doc->ToChildPath(path)) return false;
  doc->SetPosition(here);
  return true;
}

// The loop covers the terminator too: "falsey" fails at index 5, where 'y' meets the zero, and
// "fal" stops at index 3, so a shorter text is not read past its end. The text must not be null.
bool IsFalseText(const char* text) {
  static const char kFalse[] = "false";
  for (int i = 0; i < 6; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return false;
  }
  return true;
}

}  // namespace

PackageInfo::PackageInfo(const PackageInfo& other)
    : name(other.name),
      priority(other.priority),
      manifest(other.manifest),
      repositoryPath(other.repositoryPath),
      criteria(other.criteria ? other.criteria->Clone() : nullptr),
      downloadCriteria(other.downloadCriteria ? other.downloadCriteria->Clone() : nullptr),
      noDelete(other.noDelete) {}

PackageInfo& PackageInfo::operator=(const PackageInfo& other) {
  if (this != &other) {
    // All cloning happens in the temporary, so a Clone that throws leaves this object as it was.
    PackageInfo copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool PackageInfo::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  if (!ReadTextAttribute(*doc, "name", kRecordTextLimit, &name)) return false;
  if (!ReadTextAttribute(*doc, "rpath", kRecordTextLimit, &repositoryPath)) return false;
  priority = LeadingHexAttribute(*doc, "priority");
  uint32_t noDeleteValue = 0;
  // Text that is no decimal number, such as yes, keeps noDelete as it was.
  if (ReadDecimalAttribute(*doc, "nodelete", &noDeleteValue)) noDelete = noDeleteValue != 0;
  if (!ReadCondition(doc, "criteria", &criteria)) return false;
  if (!ReadCondition(doc, "downloadcriteria", &downloadCriteria)) return false;
  const XmlDocument::Position here = doc->GetPosition();
  if (doc->ToChildPath("manifest")) {
    manifest.ReadXml(doc);
    doc->SetPosition(here);
  }
  return true;
}

bool StageInfo::ReadXml(XmlDocument* doc, bool* packageFailed) {
  // Cleared before any early return, so a missing name is not taken for a failed package.
  if (packageFailed != nullptr) *packageFailed = false;
  if (doc == nullptr || !doc->IsOpen()) return false;
  if (!ReadTextAttribute(*doc, "name", kRecordTextLimit, &name)) return false;
  uint32_t priorityValue = 0;
  if (ReadHexAttribute(*doc, "priority", &priorityValue)) {
    priority = static_cast<int32_t>(priorityValue);
  }
  uint32_t verify = 0;
  if (ReadDecimalAttribute(*doc, "verifyunpacked", &verify)) verifyUnpacked = verify != 0;
  const XmlDocument::Position here = doc->GetPosition();
  if (doc->ToChildPath("completion")) {
    pause = HasChild(doc, "pause");
    restartIfPatched = HasChild(doc, "restartIfPatched");
    doc->SetPosition(here);
  }
  std::vector<PackageInfo>* list = &packages;
  const ChildWalk walk = WalkChildren(doc, "packages", "package", [list](XmlDocument* d) {
    // Read into a local first: a package that fails never enters the list, while those before it
    // stay.
    PackageInfo package;
    if (!package.ReadXml(d)) return false;
    list->push_back(std::move(package));
    return true;
  });
  if (walk == ChildWalk::kFailed && packageFailed != nullptr) *packageFailed = true;
  return walk == ChildWalk::kDone;
}

bool ManifestInfo::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  serial = LeadingDecimalAttribute64(*doc, "serial");
  forceCheckSerial = LeadingDecimalAttribute64(*doc, "forcecheckserial");
  ReadTextAttribute(*doc, "launchfile", kRecordTextLimit, &launchFile);
  maxPatchSize = LeadingDecimalAttribute64(*doc, "maxpatchsize");
  Utf8Text enabled;
  if (ReadTextAttribute(*doc, "launchenabled", kRecordTextLimit, &enabled)) {
    launchEnabled = !IsFalseText(enabled.get());
  }
  if (!ReadRepoList(doc, "manifestrepos", &manifestRepositories)) return false;
  if (!ReadRepoList(doc, "filerepos", &fileRepositories)) return false;
  std::vector<StageInfo>* list = &stages;
  const ChildWalk walk = WalkChildren(doc, "stages", "stage", [list](XmlDocument* d) {
    // The stage joins the list before it is read, so a partly read one remains. The result of
    // ReadXml is dropped, and only packageFailed stops the walk.
    list->emplace_back();
    bool packageFailed = false;
    list->back().ReadXml(d, &packageFailed);
    return !packageFailed;
  });
  return walk == ChildWalk::kDone;
}

void SortStagesByPriority(std::vector<StageInfo>* stages) {
  std::stable_sort(stages->begin(), stages->end(),
                   [](const StageInfo& a, const StageInfo& b) { return a.priority < b.priority; });
}

void SortPackagesByPriority(std::vector<PackageInfo>* packages) {
  // Here ffffffff counts as 4294967295 and sorts last, whereas a stage with that text has -1 and
  // sorts first.
  std::stable_sort(
      packages->begin(), packages->end(),
      [](const PackageInfo& a, const PackageInfo& b) { return a.priority < b.priority; });
}

}  // namespace PatchClient
