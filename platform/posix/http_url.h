// URL text of the POSIX HTTP client: the object-name escaping WinHTTP
// applies to request paths. Pure functions, safe from any thread.
#ifndef TRELVAN_PLATFORM_POSIX_HTTP_URL_H_
#define TRELVAN_PLATFORM_POSIX_HTTP_URL_H_

#include <string>

namespace platform {

// WinHTTP's escaping of an object name: the unsafe characters of RFC 1738
// except "%", controls, space and every non-ASCII byte of the UTF-8 form.
std::string EscapeObjectName(const std::string& raw);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_POSIX_HTTP_URL_H_
