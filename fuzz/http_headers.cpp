// The HTTP client's header texts without a socket: the input as a
// WWW-Authenticate value (challenges parsed, a Digest one taken over and
// answered twice), as a URL split by HttpCrackUrl, and as a path escaped
// for a request line. Complements http_response, which reaches these
// through a peer at a much lower rate.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/wide_string.h"
#include "platform/http.h"
#include "platform/posix/http_auth.h"
#include "platform/posix/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<Challenge> challenges;
  ParseChallenges(text, &challenges);
  DigestState digest;
  for (const Challenge& c : challenges) {
    UsableScheme(c);
    if (IsMd5Digest(c)) {
      TakeDigest(c, &digest);
      DigestAuthorization(&digest, "player", "secret", "GET", "/a?b");
      DigestAuthorization(&digest, "player", "secret", "GET", "/a?b");
    }
  }
  EscapeObjectName(text);

  const WideString url(text.c_str());
  if (url.Text() != nullptr) {
    char16_t host[64], path[256], extra[256];
    HttpUrlComponents parts;
    parts.hostName = host;
    parts.hostNameLength = 64;
    parts.urlPath = path;
    parts.urlPathLength = 256;
    parts.extraInfo = extra;
    parts.extraInfoLength = 256;
    HttpCrackUrl(url.Text(), 0, &parts);
    // Small buffers too: each part must respect the room it is given.
    char16_t tiny[2];
    HttpUrlComponents small;
    small.hostName = tiny;
    small.hostNameLength = 2;
    HttpCrackUrl(url.Text(), 0, &small);
  }
  return 0;
}
