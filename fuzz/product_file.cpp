// A product file: its serials, limits, repositories and stages with their
// packages, criteria and manifests, then the priority sorts the engine runs
// them in; each package's criteria evaluated and written out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/criteria.h"
#include "engine/manifest_info.h"
#include "foundation/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace PatchClient;
  const std::string text(reinterpret_cast<const char*>(data), size);
  XmlDocument doc;
  if (!doc.Parse(text.c_str()) || !doc.ToPath("product")) return 0;
  ManifestInfo info;
  info.ReadXml(&doc);
  SortStagesByPriority(&info.stages);
  for (StageInfo& stage : info.stages) {
    SortPackagesByPriority(&stage.packages);
    // Packages are copied into each stage's patch set.
    std::vector<PackageInfo> copies(stage.packages);
    copies = stage.packages;
    for (const PackageInfo& package : copies) {
      // Criteria run against the player's variables.
      VariableMap variables;
      variables[WideString("os")] = WideString("win32");
      variables[WideString("lang")] = WideString("english");
      if (package.criteria) package.criteria->Evaluate(variables);
      if (package.downloadCriteria) package.downloadCriteria->Evaluate(variables);
      if (package.criteria) {
        XmlDocument out("<c/>");
        out.SetWritable();
        package.criteria->WriteXml(&out);
      }
    }
  }
  return 0;
}
