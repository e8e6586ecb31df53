// HttpCrackUrl, and the escaping of request paths.
#include "platform/posix/http_url.h"

#include <cstdint>
#include <cstring>

#include "platform/http.h"
#include "platform/posix/http_text.h"

namespace platform {
namespace {

// Records the error and returns false, so that a caller can do both in one return statement.
bool Fail(uint32_t error) {
  SetHttpLastError(error);
  return false;
}

// A null buf means the caller does not want this part. *len comes in as the capacity with
// terminator and goes out as the length without it: "host" needs 5 and leaves 4.
bool Put(char16_t* buf, uint32_t* len, const char16_t* s, size_t n) {
  if (!buf) return true;
  if (n + 1 > *len) return false;
  std::memcpy(buf, s, n * sizeof(char16_t));
  buf[n] = 0;
  *len = uint32_t(n);
  return true;
}

// Only s is folded, so lit must be lower case.
bool Ascii16NoCase(const char16_t* s, size_t n, const char* lit) {
  size_t m = std::strlen(lit);
  if (n != m) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s[i];
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
    if (c != char16_t(lit[i])) return false;
  }
  return true;
}

}  // namespace

// "%" stays as it is, so an existing %20 is not escaped twice. A space becomes %20, and the two
// bytes C3 A9 become %C3%A9.
std::string EscapeObjectName(const std::string& raw) {
  static const char kUnsafe[] = " \"#<>[\\]^`{|}~";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7F || std::strchr(kUnsafe, c) != nullptr) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

bool HttpCrackUrl(const char16_t* url, uint32_t length, HttpUrlComponents* c) {
  if (!url || !c) return Fail(kHttpErrorInvalidParameter);
  size_t n = length ? length : Length16(url);
  size_t colon = 0;
  while (colon < n && url[colon] != ':') {
    char16_t ch = url[colon];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
              (colon > 0 && ((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.'));
    if (!ok) return Fail(kHttpErrorUnrecognizedScheme);
    ++colon;
  }
  // The length test must stand before the two reads of url. Text without a colon reports an
  // unrecognized scheme; "http:/" reports an invalid URL.
  if (colon == 0 || colon + 2 >= n + 0 || url[colon + 1] != '/' || url[colon + 2] != '/')
    return Fail(colon == n ? kHttpErrorUnrecognizedScheme : kHttpErrorInvalidUrl);
  int32_t scheme;
  uint16_t port;
  if (Ascii16NoCase(url, colon, "http")) {
    scheme = kHttpSchemeHttp;
    port = 80;
  } else if (Ascii16NoCase(url, colon, "https")) {
    scheme = kHttpSchemeHttps;
    port = 443;
  } else {
    return Fail(kHttpErrorUnrecognizedScheme);
  }
  size_t authStart = colon + 3;
  size_t authEnd = authStart;
  while (authEnd < n && url[authEnd] != '/' && url[authEnd] != '?' && url[authEnd] != '#')
    ++authEnd;
  size_t hostStart = authStart;
  // The host starts after the last "@", so user information is skipped and not reported.
  for (size_t i = authStart; i < authEnd; ++i)
    if (url[i] == '@') hostStart = i + 1;
  size_t hostEnd = authEnd;
  size_t portStart = authEnd;
  // The colons of an IPv6 literal must not be taken for the port separator. The brackets stay in
  // the host name, and OpenHttpSocket removes them.
  if (hostStart < authEnd && url[hostStart] == '[') {
    size_t close = hostStart;
    while (close < authEnd && url[close] != ']') ++close;
    if (close == authEnd) return Fail(kHttpErrorInvalidUrl);
    hostEnd = close + 1;
    if (hostEnd < authEnd) {
      if (url[hostEnd] != ':') return Fail(kHttpErrorInvalidUrl);
      portStart = hostEnd + 1;
    }
  } else {
    for (size_t i = hostStart; i < authEnd; ++i)
      if (url[i] == ':') {
        hostEnd = i;
        portStart = i + 1;
        break;
      }
  }
  // An empty port, as in "host:", keeps the default of the scheme.
  if (portStart < authEnd) {
    uint32_t p = 0;
    for (size_t i = portStart; i < authEnd; ++i) {
      if (url[i] < '0' || url[i] > '9') return Fail(kHttpErrorInvalidUrl);
      p = p * 10 + uint32_t(url[i] - '0');
      // Checking after each digit keeps p at 655359 or less, so a long row of digits can't
      // overflow it.
      if (p > 65535) return Fail(kHttpErrorInvalidUrl);
    }
    if (p == 0) return Fail(kHttpErrorInvalidUrl);
    port = uint16_t(p);
  }
  size_t pathEnd = authEnd;
  while (pathEnd < n && url[pathEnd] != '?' && url[pathEnd] != '#') ++pathEnd;
  c->scheme = scheme;
  c->port = port;
  // The parts are written in turn, so when one buffer is too small, scheme, port and earlier parts
  // have already been set.
  if (!Put(c->hostName, &c->hostNameLength, url + hostStart, hostEnd - hostStart) ||
      !Put(c->urlPath, &c->urlPathLength, url + authEnd, pathEnd - authEnd) ||
      !Put(c->extraInfo, &c->extraInfoLength, url + pathEnd, n - pathEnd))
    return Fail(kHttpErrorInsufficientBuffer);
  return true;
}

}  // namespace platform
