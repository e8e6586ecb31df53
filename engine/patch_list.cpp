/*
 * Fills a manifest and its packs from the XML element under the cursor. The manifest's lists are
 * read one after the other into its members, and each "p" goes to the pack reader, whose failure
 * fails the whole manifest. The results of the other lists are not looked at.
 */
#include "engine/patch_list.h"

#include "engine/record_xml.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

ChildWalk ReadEntries(XmlDocument* doc, const char* container, const char* item,
                      std::vector<FileEntry>* out) {
  return ReadRecordList(doc, container, item, out);
}

}  // namespace

bool PackInfo::ReadXml(XmlDocument* doc) {
  *this = PackInfo();
  if (doc == nullptr || !doc->IsOpen()) return false;
  if (!ReadTextAttribute(*doc, "rpath", kPackTextLimit, &repositoryPath)) return false;
  if (!ReadTextAttribute(*doc, "name", kPackTextLimit, &name)) return false;
  int32_t noDeleteValue = 0;
  // Only a value above zero sets the flag; "-1" leaves it false.
  if (ReadSignedAttribute(*doc, "nodelete", &noDeleteValue)) noDelete = noDeleteValue > 0;
  const XmlDocument::Position here = doc->GetPosition();
  if (doc->ToChildPath("fsig")) {
    const bool signatureRead = packSignature.ReadXml(doc);
    // Returns to the pack element first, since "files" is its child and not a child of "fsig".
    doc->SetPosition(here);
    if (!signatureRead) return false;
  }
  // Needs kDone: a missing "files" fails the pack, while an empty one reads as no entries.
  return ReadRecordList(doc, "files", "f", &entries) == ChildWalk::kDone;
}

bool PatchList::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  ReadRepoList(doc, "manifestrepos", &manifestRepositories);
  ReadRepoList(doc, "filerepos", &fileRepositories);
  ReadEntries(doc, "files", "f", &files);
  std::vector<PackInfo>* packList = &packs;
  const ChildWalk packWalk = WalkChildren(doc, "packs", "p", [packList](XmlDocument* d) {
    packList->emplace_back();
    return packList->back().ReadXml(d);
  });
  if (packWalk == ChildWalk::kFailed) return false;
  ReadEntries(doc, "delete", "f", &deletes);
  ReadEntries(doc, "manifests", "manifest", &manifests);
  return true;
}

}  // namespace PatchClient
