// Lets GoogleTest print a WideString in failure messages (as UTF-8).
// Include it in any test that compares WideStrings.

#ifndef TRELVAN_TESTS_SUPPORT_WIDE_STRING_PRINTER_H_
#define TRELVAN_TESTS_SUPPORT_WIDE_STRING_PRINTER_H_

#include <ostream>

#include "foundation/wide_string.h"

inline void PrintTo(const WideString& s, std::ostream* os) {
  if (s.IsEmpty()) {
    *os << "(no text)";
    return;
  }
  // Not Utf8(): printing must not change the string's cache.
  std::string text = FormatNarrow("%ls", s);
  *os << "u\"" << text << "\" (" << s.Length() << " units)";
}

#endif  // TRELVAN_TESTS_SUPPORT_WIDE_STRING_PRINTER_H_
