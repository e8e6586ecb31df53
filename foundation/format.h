// The one printf-style formatter of the client: a variadic template that knows
// each argument's type, so formats read from data files (string table texts)
// can never read past the arguments or misinterpret them.
// Thread safety: every function here is safe to call from any thread.
//
// Dialect (the MSVC one the texts are written in):
//   %%                          a percent sign
//   %d %i %u %x %X %o           integers of any type. The value prints as the
//                               argument's own type: a negative int under %x
//                               gives 8 digits, a negative int64 16.
//   %c                          an integer as one character (code point)
//   %f %F %e %E %g %G %a %A     double (integers are converted)
//   %s %hs %ls %S %ws           text of either width; it is converted to the
//                               output's encoding (UTF-8 or UTF-16)
//   %p                          a pointer, as MSVC prints it (upper-case hex)
//   flags "-+ #0", a width, a precision, "*" for either (an int argument).
//   size prefixes h hh l ll L I I32 I64 z j t w are accepted and ignored:
//   the argument's type decides the size.
// Text arguments: const char* / char arrays / std::string / std::string_view
// (UTF-8), const char16_t* / std::u16string (UTF-16), WideString and
// const WideString*. A null text, a null WideString* and a WideString with no
// text print "(null)"; so does a wide text that cannot be converted to UTF-8
// (a lone surrogate) and UTF-8 text that cannot be decoded into a wide output.
// A precision on text counts output units and never splits a character.
// nullptr prints "(null)" under any conversion but %p; other pointers print
// as %p does, whatever the conversion.
//
// Texts reach players, whose translators may write any placeholder, so no
// fault shows as printf debris:
//   an argument its conversion does not   rendered by its own kind: an
//   fit ("%ls" given 1, "%d" given a      integer as decimal digits, a
//   text)                                 double as "%g", a text as itself,
//                                         a pointer as "%p"; the width stays,
//                                         the precision is dropped
//   a conversion without an argument      nothing (nothing past the
//                                         arguments is ever read)
//   "*" given no integer                  no width (or precision); the
//                                         argument is left to the conversion
//   %n                                    nothing; it takes no argument
//   an unknown conversion                 copied as written ("%y")
//   a lone "%" at the end                 "%"
// Extra arguments are ignored. Widths and precisions above 4096 are clamped.
// Narrow text is copied as it stands (not validated); wide output decodes it
// leniently (see wide_string.h).

#ifndef TRELVAN_FOUNDATION_FORMAT_H_
#define TRELVAN_FOUNDATION_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

class WideString;

namespace format_detail {

// One argument as the formatter sees it. Built by MakeFormatArg; callers of
// the templates below never touch it.
struct FormatArg {
  enum Kind : unsigned char { kNone, kSigned, kUnsigned, kDouble, kNarrow, kWide, kPointer };
  Kind kind = kNone;
  unsigned char size = 0;  // bytes of an integer argument
  int length = -1;         // units of a text; -1 up to its 0 terminator
  union {
    long long i;
    unsigned long long u;
    double d;
    const char* narrow;
    const char16_t* wide;
    const void* pointer;
  };
  FormatArg() : u(0) {}
};

FormatArg WideStringArg(const WideString& s);
FormatArg WideStringArg(const WideString* s);

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
FormatArg MakeFormatArg(const T& value) {
  using D = std::decay_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FormatArg::kPointer;
    a.pointer = nullptr;
  } else if constexpr (std::is_enum_v<D>) {
    return MakeFormatArg(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_integral_v<D>) {
    a.size = sizeof(D);
    if constexpr (std::is_signed_v<D>) {
      a.kind = FormatArg::kSigned;
      a.i = static_cast<long long>(value);
    } else {
      a.kind = FormatArg::kUnsigned;
      a.u = static_cast<unsigned long long>(value);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::kDouble;
    a.d = static_cast<double>(value);
  } else if constexpr (std::is_pointer_v<D>) {
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (std::is_same_v<P, char>) {
      a.kind = FormatArg::kNarrow;
      a.narrow = value;
    } else if constexpr (std::is_same_v<P, char16_t>) {
      a.kind = FormatArg::kWide;
      a.wide = value;
    } else if constexpr (std::is_same_v<P, WideString>) {
      return WideStringArg(static_cast<const WideString*>(value));
    } else {
      a.kind = FormatArg::kPointer;
      a.pointer = static_cast<const void*>(value);
    }
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = FormatArg::kNarrow;
    a.narrow = value.data();
    a.length = static_cast<int>(value.size());
  } else if constexpr (std::is_same_v<D, std::u16string> ||
                       std::is_same_v<D, std::u16string_view>) {
    a.kind = FormatArg::kWide;
    a.wide = value.data();
    a.length = static_cast<int>(value.size());
  } else if constexpr (std::is_same_v<D, WideString>) {
    return WideStringArg(value);
  } else {
    static_assert(kAlwaysFalse<T>, "this type cannot be formatted");
  }
  return a;
}

}  // namespace format_detail

// The engine under the templates: appends the formatted text to *out.
// `args` holds `count` arguments. A null format appends nothing.
void AppendFormatArgs(std::string* out, const char* format, const format_detail::FormatArg* args,
                      int count);
void AppendFormatArgs(std::u16string* out, const char16_t* format,
                      const format_detail::FormatArg* args, int count);

// Appends to *out (for callers that build a line from a prefix).
template <typename... Args>
void AppendFormat(std::string* out, const char* format, const Args&... args) {
  const format_detail::FormatArg list[sizeof...(Args) + 1] = {
      format_detail::MakeFormatArg(args)...};
  AppendFormatArgs(out, format, list, static_cast<int>(sizeof...(Args)));
}
template <typename... Args>
void AppendFormat(std::u16string* out, const char16_t* format, const Args&... args) {
  const format_detail::FormatArg list[sizeof...(Args) + 1] = {
      format_detail::MakeFormatArg(args)...};
  AppendFormatArgs(out, format, list, static_cast<int>(sizeof...(Args)));
}

// Narrow format in, UTF-8 text out. Never fails; a null format gives "".
//   FormatNarrow("%hs: Failed to open archive [%ls].", "YAV::OpenYavArchive", path)
template <typename... Args>
std::string FormatNarrow(const char* format, const Args&... args) {
  std::string out;
  AppendFormat(&out, format, args...);
  return out;
}

// Wide format in, WideString out (defined in wide_string.h, included below).
// A null format gives the empty text.
//   FormatWide(u"%ls/%ls.%02d%02d%02d.Log", folder, name, y, m, d)
// For a bounded result that can fail, use WideString::Format / FormatUtf8.
template <typename... Args>
WideString FormatWide(const char16_t* format, const Args&... args);

// FormatWide returns a WideString by value, so its definition needs the whole
// class; wide_string.h includes this header first and defines it.
#include "foundation/wide_string.h"

#endif  // TRELVAN_FOUNDATION_FORMAT_H_
