// Authentication of the POSIX HTTP client: parsing WWW-Authenticate
// challenges, Basic credentials and MD5 Digest answers. NTLM, Negotiate and
// Passport have no answer here. Pure functions; a DigestState belongs to the
// connection that keeps it.
#ifndef TRELVAN_PLATFORM_POSIX_HTTP_AUTH_H_
#define TRELVAN_PLATFORM_POSIX_HTTP_AUTH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// One challenge of a WWW-Authenticate or Proxy-Authenticate header.
struct Challenge {
  std::string scheme;  // lower case
  std::vector<std::pair<std::string, std::string>> params;

  // The value of a parameter, its name compared without case; empty if absent.
  std::string Param(std::string_view name) const;
};

// Appends the challenges of one header value, in the server's order.
void ParseChallenges(std::string_view value, std::vector<Challenge>* out);

// Whether the challenge is Digest with an MD5 algorithm (or none named).
bool IsMd5Digest(const Challenge& c);

// The scheme bit (kHttpAuth*) this client can answer the challenge with, or 0.
uint32_t UsableScheme(const Challenge& c);

// What a connection keeps of the server's last Digest challenge.
struct DigestState {
  bool valid = false;
  std::string realm, nonce, opaque, algorithm;
  bool qopAuth = false;
  uint32_t count = 0;  // nonce count; restarts with a new nonce
};

// Takes over a Digest challenge.
void TakeDigest(const Challenge& c, DigestState* d);

// The Authorization header value answering `d` for one request; counts the
// nonce use.
std::string DigestAuthorization(DigestState* d, const std::string& user,
                                const std::string& password, const std::string& method,
                                const std::string& uri);

// The base64 form (with padding) of `in`.
std::string Base64(const std::string& in);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_POSIX_HTTP_AUTH_H_
