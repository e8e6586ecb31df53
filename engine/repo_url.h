// One entry of a repository list ("manifestrepos", "filerepos"): the base
// URL of a repository, read from and written to a "repo" element.
// Threading: a value owned by one thread at a time.
#ifndef TRELVAN_ENGINE_REPO_URL_H_
#define TRELVAN_ENGINE_REPO_URL_H_

#include <vector>

#include "engine/utf8_text.h"

class XmlDocument;

namespace PatchClient {

class RepoUrl {
 public:
  RepoUrl() = default;
  explicit RepoUrl(const char* url) : url_(url) {}

  // Reads "url" (at most 511 bytes) of the current element. False, URL
  // unchanged, when the document is closed or "url" is missing or too long.
  bool ReadXml(XmlDocument* doc);
  // Sets "url" on the current element, "" when there is no URL. False when
  // the document is closed or not writable.
  bool WriteXml(XmlDocument* doc) const;

  // Null when the entry has no URL.
  const char* url() const { return url_.get(); }
  void setUrl(const char* url) { url_.assign(url); }

  bool operator==(const RepoUrl& other) const { return url_ == other.url_; }

 private:
  Utf8Text url_;
};

typedef std::vector<RepoUrl> RepoList;

// Appends one entry per "repo" child of the current element's child
// `container`, in document order; a "repo" without a usable "url" adds an
// entry without a URL. False (nothing appended) when there is no such child.
// The cursor is left where it was.
bool ReadRepoList(XmlDocument* doc, const char* container, RepoList* out);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_REPO_URL_H_
