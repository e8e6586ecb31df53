/*
 * Maps a repository's URL to and from the "url" attribute of an XML element, and gathers the
 * "repo" children of a container into a list.
 */
#include "engine/repo_url.h"

#include "engine/record_xml.h"
#include "foundation/xml_document.h"

namespace PatchClient {

bool RepoUrl::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  return ReadTextAttribute(*doc, "url", kRecordTextLimit, &url_);
}

bool RepoUrl::WriteXml(XmlDocument* doc) const {
  if (doc == nullptr || !doc->IsOpen() || !doc->IsWritable()) return false;
  return doc->SetAttribute("url", url_.str().c_str());
}

bool ReadRepoList(XmlDocument* doc, const char* container, RepoList* out) {
  return WalkChildren(doc, container, "repo", [out](XmlDocument* d) {
           // A fresh entry for each element, so a failed read cannot carry over the previous
           // element's URL.
           RepoUrl repo;
           repo.ReadXml(d);
           out->push_back(repo);
           return true;
         }) != ChildWalk::kNoContainer;
}

}  // namespace PatchClient
