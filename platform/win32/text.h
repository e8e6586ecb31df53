// UTF-8 and UTF-16 at the Win32 edge, and paths as the wide calls take
// them. Internal to platform/win32.
#ifndef TRELVAN_PLATFORM_WIN32_TEXT_H_
#define TRELVAN_PLATFORM_WIN32_TEXT_H_

#include <string>

namespace platform {
namespace win32 {

// `text` as UTF-16; false (leaving *out empty) when it is not valid UTF-8.
bool WideFromUtf8(const char* text, std::wstring* out);

// `text` (`length` units, or up to the terminator when -1) as UTF-8.
std::string Utf8FromWide(const wchar_t* text, int length = -1);

// The path for the wide file calls: "/" and "\" both work there, but a
// full path at or beyond the classic length limit gets the "\\?\" form so
// that long paths work too. False for a null, empty or invalid path.
bool WidePath(const char* path, std::wstring* out);

}  // namespace win32
}  // namespace platform

#endif  // TRELVAN_PLATFORM_WIN32_TEXT_H_
