// Text helpers of the POSIX HTTP client: UTF-16 to UTF-8 and ASCII
// comparisons that ignore case. Pure functions, safe from any thread.
#ifndef TRELVAN_PLATFORM_POSIX_HTTP_TEXT_H_
#define TRELVAN_PLATFORM_POSIX_HTTP_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Characters up to the terminator.
size_t Length16(const char16_t* s);

// Appends the UTF-8 form of `n` UTF-16 units; a lone surrogate becomes U+FFFD.
void AppendUtf8(std::string* out, const char16_t* s, size_t n);

// The UTF-8 form of a terminated text; empty for null.
std::string Utf8(const char16_t* s);

char Lower(char c);
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_POSIX_HTTP_TEXT_H_
