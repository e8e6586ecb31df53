// Turns the system's paths into POSIX ones. Internal to platform/posix.
#ifndef TRELVAN_PLATFORM_POSIX_NATIVE_PATH_H_
#define TRELVAN_PLATFORM_POSIX_NATIVE_PATH_H_

#include <string>

namespace platform {
namespace posix {

// `path` with every "\" replaced by "/". A null path gives the empty text.
inline std::string NativePath(const char* path) {
  std::string out = path ? path : "";
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace posix
}  // namespace platform

#endif  // TRELVAN_PLATFORM_POSIX_NATIVE_PATH_H_
