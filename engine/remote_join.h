// Joins repository-relative paths ("/" separators) as the engine forms the
// remote paths of manifests, loose files and pack entries. Pure function.
#ifndef TRELVAN_ENGINE_REMOTE_JOIN_H_
#define TRELVAN_ENGINE_REMOTE_JOIN_H_

#include <string>

namespace PatchClient {

// `tail` without its leading "/"; after `head` and a "/" unless `head` is
// empty or already ends in one.
inline std::string remoteJoin(const std::string& head, const std::string& tail) {
  size_t skip = 0;
  while (skip < tail.size() && tail[skip] == '/') ++skip;
  std::string out = head;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(tail, skip, std::string::npos);
  return out;
}

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_REMOTE_JOIN_H_
