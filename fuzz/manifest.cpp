// A package's manifest and the patch-set records made from it: the parse,
// the lists of loose files, packs and their entries, deletes and further
// manifests, the remote paths joined onto a repository location, the merge
// into one stage's set and the patch-size sum over the claimed lengths; a
// loose name judged safe must be the name the program uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/patch_list.h"
#include "engine/patch_set.h"
#include "engine/patch_set_builder.h"
#include "engine/remote_join.h"
#include "engine/remote_location.h"
#include "foundation/wide_string.h"
#include "foundation/xml_document.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace PatchClient;
  const std::string text(reinterpret_cast<const char*>(data), size);
  XmlDocument doc;
  if (!doc.Parse(text.c_str()) || !doc.ToPath("manifest")) return 0;
  PatchList list;
  list.ReadXml(&doc);
  fuzz_support::DiscardingLogger log;

  RemoteLocation location;
  location.SetProductName(u"game");
  location.Append(WideString("data"));
  setUnpackedRemotePath(location, &list.files);
  LooseMap loose, deletes;
  mergeUnpackedFiles(&list.files, &loose);
  mergeUnpackedFiles(&list.deletes, &deletes);
  PackMap packs;
  mergePacks(location, &list.packs, &packs, 2, &log);
  for (const FileEntry& entry : list.manifests) {
    remoteJoin(location.GetUrlPathUtf8(), entry.name.get() != nullptr ? entry.name.get() : "");
  }

  std::unique_ptr<PatchSet> set(new PatchSet());
  for (auto& entry : loose) {
    const char* name = entry.second.name.get() != nullptr ? entry.second.name.get() : "";
    // A name that passes is the name the program uses: its wide form gives
    // back the same bytes.
    if (isSafeGamePath(name)) {
      const WideString wide(name);
      if (wide.Utf8() == nullptr || std::strcmp(wide.Utf8(), name) != 0) std::abort();
    }
    looseEntryKey(entry.second);
    set->getLooseFiles().push_back(entry.second);
  }
  for (auto& entry : deletes) set->getDeletes().push_back(entry.second);
  for (auto& merged : packs) {
    PackInfo pack;
    pack.name = merged.second.name;
    pack.repositoryPath = merged.second.repositoryPath;
    for (auto& entry : merged.second.entries) {
      entry.second.action = 2;
      pack.entries.push_back(entry.second);
    }
    set->getPacks().push_back(std::move(pack));
  }
  set->updateRestartRequired();
  set->getFileCount();
  PatchSetList sets;
  sets.Append(std::move(set));
  calculatePatchSize(&sets, &log);
  return 0;
}
