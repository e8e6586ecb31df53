// HttpCrackUrl as WinHttpCrackUrl.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

namespace platform {

// Length fields enter as buffer capacities in characters and leave as the lengths found. On
// failure the fields of c keep their values.
bool HttpCrackUrl(const char16_t* url, uint32_t length, HttpUrlComponents* c) {
  if (url == nullptr || c == nullptr) {
    SetHttpLastError(kHttpErrorInvalidParameter);
    return false;
  }
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  // A null buffer with length 0 leaves the part out.
  parts.lpszHostName = reinterpret_cast<wchar_t*>(c->hostName);
  parts.dwHostNameLength = c->hostName ? c->hostNameLength : 0;
  parts.lpszUrlPath = reinterpret_cast<wchar_t*>(c->urlPath);
  parts.dwUrlPathLength = c->urlPath ? c->urlPathLength : 0;
  parts.lpszExtraInfo = reinterpret_cast<wchar_t*>(c->extraInfo);
  parts.dwExtraInfoLength = c->extraInfo ? c->extraInfoLength : 0;
  // A length of 0 makes WinHTTP read url up to its terminating null.
  if (!WinHttpCrackUrl(reinterpret_cast<const wchar_t*>(url), length, 0, &parts)) {
    SetHttpLastError(GetLastError());
    return false;
  }
  c->scheme = parts.nScheme;
  c->port = parts.nPort;
  if (c->hostName) c->hostNameLength = parts.dwHostNameLength;
  if (c->urlPath) c->urlPathLength = parts.dwUrlPathLength;
  if (c->extraInfo) c->extraInfoLength = parts.dwExtraInfoLength;
  return true;
}

}  // namespace platform
