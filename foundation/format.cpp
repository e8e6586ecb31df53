/*
 * Renders printf-style formats into UTF-8 or UTF-16 strings from an array of arguments that carry
 * their own kind and size. Both AppendFormatArgs overloads run the same Formatter template, which
 * copies plain text through and hands each '%' to Conversion. That parses flags, width, precision
 * and size prefixes, takes the next argument and picks a renderer; an argument of the wrong kind
 * is rendered by its own kind instead. Arguments are taken strictly left to right through one
 * cursor, with those for '*' before the value, so the parsing order is also the order of
 * consumption.
 */
#include "foundation/format.h"

#include <cstdio>
#include <cstring>

#include "foundation/wide_string.h"

namespace {

using format_detail::FormatArg;

// Formats come from data files too; an absurd width must not eat memory.
constexpr int kMaxWidth = 4096;

// One parsed conversion. Conversion keeps width within 0 to kMaxWidth and turns a negative '*'
// width into left plus its absolute value. Precision 0 is not the same as none: "%.0s" prints no
// text, "%s" prints all of it.
struct FieldFormat {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
  char conv = 0;
};

// A negative length means the text runs to its terminator, so it must have one even where a
// precision later cuts the output. The pointer must not be null; TextOf checks that first.
size_t NarrowLength(const FormatArg& a) {
  return a.length < 0 ? std::strlen(a.narrow) : static_cast<size_t>(a.length);
}

size_t WideLength(const FormatArg& a) {
  if (a.length >= 0) return static_cast<size_t>(a.length);
  size_t n = 0;
  while (a.wide[n] != 0) ++n;
  return n;
}

// Text of the argument in the output's encoding, converted by the same rules
// as WideString. False for a null text or one that cannot be converted.
bool TextOf(const FormatArg& a, std::string* out) {
  if (a.kind == FormatArg::kNarrow) {
    if (a.narrow == nullptr) return false;
    out->assign(a.narrow, NarrowLength(a));
    return true;
  }
  if (a.wide == nullptr) return false;
  int count = static_cast<int>(WideLength(a));
  int bytes = Utf8Length(a.wide, count);
  if (bytes < 0) return false;
  // The extra byte holds the converter's terminator, and the resize below drops it again.
  out->assign(static_cast<size_t>(bytes) + 1, '\0');
  if (!Utf16ToUtf8(&(*out)[0], bytes + 1, a.wide, count)) return false;
  out->resize(static_cast<size_t>(bytes));
  return true;
}

bool TextOf(const FormatArg& a, std::u16string* out) {
  if (a.kind == FormatArg::kWide) {
    if (a.wide == nullptr) return false;
    out->assign(a.wide, WideLength(a));
    return true;
  }
  if (a.narrow == nullptr) return false;
  int count = static_cast<int>(NarrowLength(a));
  int units = Utf16Length(a.narrow, count);
  if (units < 0) return false;
  out->assign(static_cast<size_t>(units) + 1, u'\0');
  if (!Utf8ToUtf16(&(*out)[0], units + 1, a.narrow, count)) return false;
  out->resize(static_cast<size_t>(units));
  return true;
}

// Largest cut of at most `limit` units that does not split a character.
size_t CutPoint(const std::string& s, size_t limit) {
  if (limit >= s.size()) return s.size();
  // s[cut] is the first byte left out, so a continuation byte there means the cut falls inside a
  // character. For the bytes 61 C3 A9 a limit of 2 lands on A9 and steps back to 1.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

size_t CutPoint(const std::u16string& s, size_t limit) {
  if (limit >= s.size()) return s.size();
  // A cut between a high and a low surrogate would leave half a pair, so the high one is dropped
  // as well.
  if (limit > 0 && s[limit] >= 0xDC00 && s[limit] <= 0xDFFF && s[limit - 1] >= 0xD800 &&
      s[limit - 1] <= 0xDBFF) {
    return limit - 1;
  }
  return limit;
}

void AppendCodePoint(std::string* out, unsigned long long v, bool isChar) {
  // Undoes sign extension: a char of -61 arrives as a huge unsigned value and becomes 0xC3 again.
  // It is then written as a raw byte, so a UTF-8 sequence can be passed one char at a time.
  if (isChar) v &= 0xFF;
  if (v < 0x80 || isChar) {
    out->push_back(static_cast<char>(v));
    return;
  }
  char16_t units[3] = {0, 0, 0};
  if (v <= 0xFFFF) {
    units[0] = static_cast<char16_t>(v);
  } else if (v <= 0x10FFFF) {
    // For 0x1F600 the rest is 0xF600: its upper bits give 0xD83D and its low ten bits 0xDE00. The
    // low half can mask v itself because 0x10000 has no bits in the lower ten.
    units[0] = static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
  }
  // Four bytes of UTF-8 at most, plus the terminator. A value above 0x10FFFF has left units[0] at
  // zero, which the test below relies on; a real zero was already written above.
  char bytes[5];
  // A surrogate or a value beyond Unicode has no UTF-8 form.
  if (units[0] == 0 || !Utf16ToUtf8(bytes, sizeof bytes, units, -1)) {
    out->push_back('?');
    return;
  }
  out->append(bytes);
}

void AppendCodePoint(std::u16string* out, unsigned long long v, bool isChar) {
  if (isChar) v &= 0xFF;
  // Surrogates are not filtered here, so a pair passed as two %c arguments joins up in the output.
  if (v <= 0xFFFF) {
    out->push_back(static_cast<char16_t>(v));
  } else if (v <= 0x10FFFF) {
    out->push_back(static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  } else {
    out->push_back(u'?');
  }
}

// The renderers append straight to out_. An instance is meant for one Run, since next_ is not
// reset between runs.
template <typename CharT>
class Formatter {
 public:
  using String = std::basic_string<CharT>;

  Formatter(String* out, const FormatArg* args, int count)
      : out_(out), args_(args), count_(count) {}

  void Run(const CharT* p) {
    while (*p != 0) {
      if (*p != '%') {
        const CharT* run = p;
        while (*p != 0 && *p != '%') ++p;
        out_->append(run, static_cast<size_t>(p - run));
        continue;
      }
      p = Conversion(p);
    }
  }

 private:
  void Ascii(const char* s) { Ascii(s, std::strlen(s)); }
  void Ascii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
      out_->push_back(static_cast<CharT>(static_cast<unsigned char>(s[i])));
  }

  // Null once the arguments are used up, so a format asking for too many never reads past the
  // array.
  const FormatArg* NextArg() { return next_ < count_ ? &args_[next_++] : nullptr; }

  static int Clamp(long long v) { return v > kMaxWidth ? kMaxWidth : static_cast<int>(v); }

  // Reads digits or '*'. A '*' takes the next argument when it is an
  // integer; any other argument is left for the conversion itself, which
  // then has no width or precision. False when '*' finds no argument.
  bool Number(const CharT*& p, int* value, bool* negative) {
    *negative = false;
    if (*p == '*') {
      ++p;
      if (next_ >= count_) return false;
      // Only looked at for now; next_ moves on after the kind proves to be an integer. So "%*s"
      // with a single text argument still prints that text, without a width.
      const FormatArg* a = &args_[next_];
      long long v;
      if (a->kind == FormatArg::kSigned) {
        v = a->i;
      } else if (a->kind == FormatArg::kUnsigned) {
        // Compared while still unsigned, because a value above the signed range could turn
        // negative in the cast and be taken for left alignment.
        v = a->u > static_cast<unsigned long long>(kMaxWidth) ? kMaxWidth
                                                              : static_cast<long long>(a->u);
      } else {
        *value = -1;
        return true;
      }
      ++next_;
      if (v < 0) {
        *negative = true;
        // The lowest long long has no positive counterpart, so large negatives are capped instead
        // of negated.
        v = v < -kMaxWidth ? kMaxWidth : -v;
      }
      *value = Clamp(v);
      return true;
    }
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
      // Digits past the cap are still consumed but no longer added, so v stays at 40969 or less
      // and cannot overflow. With no digits at all the result is 0, which makes "%.f" mean
      // precision 0.
      if (v <= kMaxWidth) v = v * 10 + (*p - '0');
      ++p;
    }
    *value = Clamp(v);
    return true;
  }

  // Handles the conversion starting at the '%' at `start`; returns where the
  // text continues.
  const CharT* Conversion(const CharT* start) {
    const CharT* p = start + 1;
    if (*p == '%') {
      out_->push_back('%');
      return p + 1;
    }
    FieldFormat field;
    // Flags may repeat and come in any order. Leading zeros end here, so "%05d" gives the zero
    // flag and width 5.
    for (;; ++p) {
      if (*p == '-') {
        field.left = true;
      } else if (*p == '+') {
        field.plus = true;
      } else if (*p == ' ') {
        field.space = true;
      } else if (*p == '#') {
        field.alt = true;
      } else if (*p == '0') {
        field.zero = true;
      } else {
        break;
      }
    }
    bool negative;
    if (!Number(p, &field.width, &negative)) return SkipRest(p);
    if (negative) field.left = true;
    // Number reports -1 for a '*' that met a non-integer argument; for a width that means none.
    if (field.width < 0) field.width = 0;
    if (*p == '.') {
      ++p;
      int precision;
      if (!Number(p, &precision, &negative)) return SkipRest(p);
      // A negative '*' precision counts as not given, while a negative width above means left
      // alignment.
      field.precision = negative ? -1 : precision;
    }
    // Size prefixes: the argument's own type decides the size.
    for (;;) {
      if (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z' || *p == 'j' || *p == 't' || *p == 'w') {
        ++p;
      } else if (*p == 'I') {
        ++p;
        // The digits of I64 and I32 belong to the prefix and would otherwise be taken for the
        // conversion letter.
        if ((p[0] == '6' && p[1] == '4') || (p[0] == '3' && p[1] == '2')) p += 2;
      } else {
        break;
      }
    }
    // The format ended inside a conversion: what was read is copied as text, and p stays on the
    // terminator so that Run stops.
    if (*p == 0) {
      out_->append(start, static_cast<size_t>(p - start));
      return p;
    }
    CharT c = *p++;
    // Units outside ASCII, negative ones included where char is signed, become '?', which is not
    // in the list below. Without this a wide unit could be narrowed into a valid letter.
    field.conv = (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    if (field.conv == 'n') return p;  // writes nothing, takes nothing
    // An unknown letter is copied with its whole conversion and takes no value argument, though a
    // '*' before it has already taken its own.
    if (std::strchr("diuxXocfFeEgGaAsSp", field.conv) == nullptr) {
      out_->append(start, static_cast<size_t>(p - start));
      return p;
    }
    // A conversion without an argument renders nothing.
    const FormatArg* a = NextArg();
    if (a == nullptr) return p;
    if (!Fits(field.conv, *a)) {
      AsItIs(field, *a);
      return p;
    }
    switch (field.conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': Integer(field, *a); break;
      case 'c': Character(field, *a); break;
      case 's':
      case 'S': Text(field, *a); break;
      case 'p': Pointer(field, *a); break;
      default: Floating(field, *a); break;
    }
    return p;
  }

  // Decides whether the renderer for conv can read this kind of argument; the renderers themselves
  // do not check again. A null kPointer fits %s so that it prints "(null)", and integers fit the
  // floating conversions because Floating converts them.
  static bool Fits(char conv, const FormatArg& a) {
    const bool isInteger = a.kind == FormatArg::kSigned || a.kind == FormatArg::kUnsigned;
    const bool isText = a.kind == FormatArg::kNarrow || a.kind == FormatArg::kWide;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': return isInteger;
      case 's':
      case 'S': return isText || (a.kind == FormatArg::kPointer && a.pointer == nullptr);
      case 'p': return isText || a.kind == FormatArg::kPointer;
      default: return isInteger || a.kind == FormatArg::kDouble;
    }
  }

  // An argument its conversion does not fit, rendered by its own kind: a
  // number as its decimal digits, a text as itself, a pointer as under %p.
  // The width and the '-' and '0' flags stay; a precision, which means
  // something else for each kind, is dropped.
  void AsItIs(FieldFormat field, const FormatArg& a) {
    // For "%.2d" with the text "hello" a kept precision would cut the output to "he". The field is
    // a copy, so these changes stay local.
    field.precision = -1;
    field.alt = false;
    switch (a.kind) {
      case FormatArg::kSigned: field.conv = 'd'; return Integer(field, a);
      case FormatArg::kUnsigned: field.conv = 'u'; return Integer(field, a);
      case FormatArg::kDouble: field.conv = 'g'; return Floating(field, a);
      case FormatArg::kPointer:
        if (a.pointer != nullptr) return Pointer(field, a);
        field.zero = false;
        return Text(field, a);
      default: field.zero = false; return Text(field, a);
    }
  }

  // After a '*' without an argument: skip to the end of the conversion so
  // its letter is not printed as text.
  const CharT* SkipRest(const CharT* p) {
    while (*p != 0 && !((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) ++p;
    // The first letter found may be a size prefix, as in "%*I64d", so prefixes and their digits
    // are skipped before the conversion letter is.
    while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z' || *p == 'j' || *p == 't' ||
           *p == 'w' || *p == 'I' || *p == '6' || *p == '4' || *p == '3' || *p == '2') {
      ++p;
    }
    return *p != 0 ? p + 1 : p;
  }

  void Pad(int n) {
    if (n > 0) out_->append(static_cast<size_t>(n), static_cast<CharT>(' '));
  }

  // Writes prefix (sign, "0x") and body padded to the width.
  void Padded(const FieldFormat& field, const char* prefix, const char* body, size_t bodyLen,
              bool zeroPad) {
    size_t prefixLen = std::strlen(prefix);
    // Negative when the content is wider than the field; nothing is padded or cut then.
    int fill = field.width - static_cast<int>(prefixLen + bodyLen);
    if (field.left) {
      Ascii(prefix, prefixLen);
      Ascii(body, bodyLen);
      Pad(fill);
    } else if (zeroPad) {
      // The prefix goes before the zeros: -42 under "%06d" becomes "-00042". Left alignment was
      // tested first, so '-' overrides '0'.
      Ascii(prefix, prefixLen);
      if (fill > 0) out_->append(static_cast<size_t>(fill), static_cast<CharT>('0'));
      Ascii(body, bodyLen);
    } else {
      Pad(fill);
      Ascii(prefix, prefixLen);
      Ascii(body, bodyLen);
    }
  }

  void Integer(const FieldFormat& field, const FormatArg& arg) {
    const FormatArg* a = &arg;
    bool isSigned = field.conv == 'd' || field.conv == 'i';
    bool negative = false;
    unsigned long long magnitude;
    if (a->kind == FormatArg::kSigned) {
      if (isSigned) {
        negative = a->i < 0;
        // Negating in unsigned arithmetic also works for the lowest long long, whose magnitude
        // does not fit the signed type.
        magnitude = negative ? 0 - static_cast<unsigned long long>(a->i)
                             : static_cast<unsigned long long>(a->i);
      } else {
        magnitude = static_cast<unsigned long long>(a->i);
        // Drops the sign extension beyond the argument's own size: a 4-byte -1 under %x gives
        // ffffffff, not sixteen f's. Eight bytes need no mask, and a shift by 64 would be
        // undefined.
        if (a->size < 8) magnitude &= (1ULL << (8 * a->size)) - 1;
      }
    } else {
      magnitude = a->u;
    }
    unsigned base = field.conv == 'o' ? 8 : (field.conv == 'x' || field.conv == 'X') ? 16 : 10;
    const char* digitSet = field.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[kMaxWidth + 32];
    // A 64-bit value needs at most 22 digits, in octal. digits is larger because a precision may
    // ask for up to kMaxWidth of them.
    char reversed[32];
    int n = 0;
    for (unsigned long long v = magnitude; v != 0; v /= base) reversed[n++] = digitSet[v % base];
    int len = 0;
    // Zero produces no digits in the loop above, so the default minimum of 1 prints its "0", and a
    // precision of 0 prints nothing.
    int minDigits = field.precision < 0 ? 1 : field.precision;
    // '#' in octal ensures a leading zero by asking for one more digit: 8 becomes "010". A
    // precision that already pads with zeros adds no further one.
    if (field.alt && base == 8 && minDigits <= n) minDigits = n + 1;
    for (int i = n; i < minDigits; ++i) digits[len++] = '0';
    while (n > 0) digits[len++] = reversed[--n];
    const char* prefix = "";
    if (negative) {
      prefix = "-";
    } else if (isSigned && field.plus) {
      prefix = "+";
    } else if (isSigned && field.space) {
      prefix = " ";
    } else if (field.alt && magnitude != 0 && base == 16) {
      prefix = field.conv == 'X' ? "0X" : "0x";
    }
    // A given precision switches zero padding off: 5 under "%05.2d" is padded with spaces to "
    // 05".
    Padded(field, prefix, digits, static_cast<size_t>(len), field.zero && field.precision < 0);
  }

  void Character(const FieldFormat& field, const FormatArg& arg) {
    const FormatArg* a = &arg;
    String one;
    unsigned long long value =
        a->kind == FormatArg::kSigned ? static_cast<unsigned long long>(a->i) : a->u;
    AppendCodePoint(&one, value, a->size == 1);
    // Width counts output units, not characters, so a two-byte character fills two columns of the
    // UTF-8 output.
    int fill = field.width - static_cast<int>(one.size());
    if (!field.left) Pad(fill);
    out_->append(one);
    if (field.left) Pad(fill);
  }

  void Floating(const FieldFormat& field, const FormatArg& arg) {
    const FormatArg* a = &arg;
    double value;
    if (a->kind == FormatArg::kDouble) {
      value = a->d;
    } else if (a->kind == FormatArg::kSigned) {
      value = static_cast<double>(a->i);
    } else {
      value = static_cast<double>(a->u);
    }
    // The host's printf is safe here: the format is built from parsed parts.
    char format[16];
    int f = 0;
    format[f++] = '%';
    if (field.left) format[f++] = '-';
    if (field.plus) format[f++] = '+';
    if (field.space) format[f++] = ' ';
    if (field.alt) format[f++] = '#';
    if (field.zero) format[f++] = '0';
    // Width and precision are passed as arguments, so the format has a small fixed bound. A
    // precision of -1 passed this way counts as omitted, which gives the default digits.
    format[f++] = '*';
    format[f++] = '.';
    format[f++] = '*';
    format[f++] = field.conv;
    format[f] = 0;
    // The first call only measures; the second writes into a buffer of that size plus the
    // terminator.
    int needed = std::snprintf(nullptr, 0, format, field.width, field.precision, value);
    if (needed <= 0) return;
    std::string buffer(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(&buffer[0], buffer.size(), format, field.width, field.precision, value);
    Ascii(buffer.data(), static_cast<size_t>(needed));
  }

  // A text, or a null pointer as "(null)".
  void Text(const FieldFormat& field, const FormatArg& arg) {
    const FormatArg* a = &arg;
    String text;
    const bool isNull = a->kind == FormatArg::kPointer;
    // A text that fails conversion is shown as "(null)" too. Clearing comes first because TextOf
    // may have left partial output.
    if (isNull || !TextOf(*a, &text)) {
      text.clear();
      for (const char* s = "(null)"; *s != 0; ++s) text.push_back(static_cast<CharT>(*s));
    }
    // The precision limits units of the output encoding, after conversion, and applies to "(null)"
    // as well.
    size_t len =
        field.precision < 0 ? text.size() : CutPoint(text, static_cast<size_t>(field.precision));
    int fill = field.width - static_cast<int>(len);
    if (!field.left) Pad(fill);
    out_->append(text, 0, len);
    if (field.left) Pad(fill);
  }

  void Pointer(const FieldFormat& field, const FormatArg& arg) {
    const FormatArg* a = &arg;
    const void* pointer = a->kind == FormatArg::kNarrow ? static_cast<const void*>(a->narrow)
                          : a->kind == FormatArg::kWide ? static_cast<const void*>(a->wide)
                                                        : a->pointer;
    unsigned long long v = reinterpret_cast<uintptr_t>(pointer);
    // Two digits per byte, leading zeros kept and no "0x", so the length is fixed for the
    // platform. Filling from the end puts the lowest four bits last.
    char digits[2 * sizeof(void*)];
    for (int i = static_cast<int>(sizeof(digits)) - 1; i >= 0; --i) {
      digits[i] = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    }
    Padded(field, "", digits, sizeof(digits), false);
  }

  String* out_;
  // Borrowed from the caller, like out_, and must outlive the run.
  const FormatArg* args_;
  int count_;
  int next_ = 0;
};

}  // namespace

// Appends after what *out already holds. Arguments the format does not use are ignored.
void AppendFormatArgs(std::string* out, const char* format, const FormatArg* args, int count) {
  if (out == nullptr || format == nullptr) return;
  Formatter<char>(out, args, count).Run(format);
}

void AppendFormatArgs(std::u16string* out, const char16_t* format, const FormatArg* args,
                      int count) {
  if (out == nullptr || format == nullptr) return;
  Formatter<char16_t>(out, args, count).Run(format);
}
