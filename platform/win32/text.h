// UTF-8 and UTF-16 at the Win32 edge, and paths as the wide calls take
// them. Internal to platform/win32.
#ifndef TRELVAN_PLATFORM_WIN32_TEXT_H_
#define TRELVAN_PLATFORM_WIN32_TEXT_H_

#include <string>

namespace platform {
namespace win32 {

// A wide text kept unit for unit in a narrow string, for the platform's
// own records of paths the system gave (a sweep's folders, a writer's
// marker), which no conversion may change; and back.
std::string BytesOfWide(const std::wstring& text);
std::wstring WideOfBytes(const std::string& bytes);

// `text` as UTF-16; false (leaving *out empty) when it is not valid UTF-8.
bool WideFromUtf8(const char* text, std::wstring* out);

// `text` (`length` units, or up to the terminator when -1) as UTF-8.
// A unit that is no character (a lone surrogate) becomes U+FFFD.
std::string Utf8FromWide(const wchar_t* text, int length = -1);

// The same for a name or path the system gave, unit for unit: a lone
// surrogate becomes the three bytes it would have, which no strict reading
// takes for text (IsExactUtf8, WideFromUtf8 and WidePath refuse them). So a
// name that is no text is never taken for the other name U+FFFD makes.
std::string Utf8FromSystemWide(const wchar_t* text, int length = -1);

// The path for the wide file calls: "/" and "\" both work there, but a
// full path at or beyond the classic length limit gets the "\\?\" form so
// that long paths work too. False for a null, empty or invalid path.
bool WidePath(const char* path, std::wstring* out);

// The same for a path already wide, as the system gave it or put together
// from such parts: *path gets the "\\?\" form where it needs one, unit for
// unit otherwise. False when its full form cannot be had.
bool FitWidePath(std::wstring* path);

}  // namespace win32
}  // namespace platform

#endif  // TRELVAN_PLATFORM_WIN32_TEXT_H_
