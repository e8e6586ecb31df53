// WideString, the client's one string type: UTF-16 text (char16_t units) with
// a UTF-8 copy built on request, plus the UTF-8/UTF-16 conversions under it.
// Thread safety: a WideString is a value owned by one thread at a time.
// Utf8() fills a cache even on a const string, so a string shared between
// threads needs a lock around every use. The free functions are safe anywhere.
//
// A string is in one of three states: no text (Text() is null, IsEmpty()),
// empty text (Text() is u"", not IsEmpty()) or text. The no-text state sorts
// before every text, the empty one included, and equals only a null text.
//
// A count of -1 means "up to the 0 terminator" (units for wide text, bytes for
// UTF-8). The conversions drop the byte-order mark U+FEFF wherever it stands
// and decode UTF-8 leniently (continuation bytes are not checked, overlong
// forms are accepted) because the string table and NDA texts rely on both.

#ifndef TRELVAN_FOUNDATION_WIDE_STRING_H_
#define TRELVAN_FOUNDATION_WIDE_STRING_H_

#include <string>

#include "foundation/format.h"

// Number of UTF-8 bytes `text` converts to, terminator excluded; -1 when it is
// malformed (a lone or unpaired surrogate). A null text measures 0.
int Utf8Length(const char16_t* text, int count = -1);

// Number of UTF-16 units `text` converts to, terminator excluded; -1 when it
// is malformed (a bad lead byte, a sequence cut by the count or by the
// terminator, an overlong encoded 0). A null text measures 0.
int Utf16Length(const char* text, int count = -1);

// Converts into `out` (`outSize` bytes). True when the whole text and a 0
// terminator were written; false when malformed or when it does not fit (the
// contents of `out` are then unspecified).
bool Utf16ToUtf8(char* out, int outSize, const char16_t* text, int count = -1);

// Converts into `out` (`outSize` units); as Utf16ToUtf8.
bool Utf8ToUtf16(char16_t* out, int outSize, const char* text, int count = -1);

// Whether `text` is strict UTF-8 (no overlong form, every continuation byte
// in place, no encoded surrogate, nothing above U+10FFFF) holding no
// byte-order mark: exactly the texts that the lenient conversions above read
// as their bytes say and give back byte for byte. A null text is not.
bool IsExactUtf8(const char* text);

// Folds A-Z to a-z in place up to the terminator. A null text is left alone.
void AsciiToLower(char* text);

class WideString {
 public:
  // No text.
  WideString();
  // As AssignUtf8 / Assign on a new string.
  WideString(const char* utf8, int count = -1);
  WideString(const char16_t* text, int count = -1);
  // Copies the other's text up to its terminator (not its UTF-8 copy).
  WideString(const WideString& other);
  // Takes the other's buffers; the other is left with no text.
  WideString(WideString&& other) noexcept;
  ~WideString();

  // A null text gives no text. count -1 copies up to the terminator. With
  // count >= 0 the block holds count + 1 units: at most count units are
  // copied (stopping at a 0 unit, the rest is 0) and Length() is count.
  // `text` may point into this string.
  void Assign(const char16_t* text, int count = -1);
  // As Assign for a text whose size comes from outside: false, the string
  // unchanged, when its block cannot be had.
  bool TryAssign(const char16_t* text, int count = -1);
  // A null or malformed text gives no text. `utf8` may be this string's own
  // Utf8() copy.
  void AssignUtf8(const char* utf8, int count = -1);

  WideString& operator=(const char16_t* text);
  WideString& operator=(const char* utf8);
  WideString& operator=(const WideString& other);
  WideString& operator=(WideString&& other) noexcept;

  // No text.
  void Clear();

  // Null in the no-text state. Valid until the string next changes.
  const char16_t* Text() const { return text_; }
  int Length() const { return length_; }
  // True only in the no-text state; an empty text is not IsEmpty().
  bool IsEmpty() const { return text_ == nullptr; }
  // The text in UTF-8, built once and kept until the string changes. Null
  // when there is no text or it cannot be converted (a lone surrogate).
  const char* Utf8() const;

  // -1, 0 or 1, by unsigned unit values; a prefix sorts first. A null `text`
  // gives 1 when this string has text (even empty) and 0 when it has none;
  // with no text any non-null `text` gives -1.
  int Compare(const char16_t* text) const;
  int Compare(const WideString& other) const { return Compare(other.text_); }
  bool operator<(const char16_t* text) const { return Compare(text) < 0; }
  bool operator<(const WideString& other) const { return Compare(other.text_) < 0; }
  bool operator==(const char16_t* text) const { return Compare(text) == 0; }
  bool operator==(const WideString& other) const { return Compare(other.text_) == 0; }
  bool operator!=(const char16_t* text) const { return Compare(text) != 0; }
  bool operator!=(const WideString& other) const { return Compare(other.text_) != 0; }
  // Folds A-Z only. Same null rules as Compare; otherwise the difference of
  // the first differing folded units (not clamped to -1..1).
  int CompareNoCase(const char16_t* text) const;
  // As CompareNoCase over at most the first `count` units of each.
  int CompareNoCaseN(const char16_t* text, int count) const;

  // Index of the first occurrence of `text` at or after `start`; an empty
  // `text` is found at `start`. -1 when there is no text, `text` is null,
  // start < 0, start > Length() or there is no occurrence.
  int Find(const char16_t* text, int start = 0) const;
  // Last occurrence, the limit and the result counted from the last unit:
  // a match that ends the string gives Length(text) - 1 (".Log" gives 3).
  // -1 when there is no text, `text` is null, fromEnd < 0 or > Length(),
  // `text` is longer than the string or there is no occurrence.
  int RFind(const char16_t* text, int fromEnd = 0) const;

  // Cuts the text at `index` in place. False when there is no text or index
  // > Length(); true without change (UTF-8 copy kept) when index == Length().
  bool Truncate(unsigned index);
  // Replaces every `from` unit by `to`; returns how many were replaced.
  int Replace(char16_t from, char16_t to);
  // Folds A-Z to a-z.
  void ToLower();
  // Appends `text` (may point into this string). A null `text` changes
  // nothing; on no text or empty text it is Assign(text). Returns true.
  bool Append(const char16_t* text);
  bool Append(const WideString& other) { return Append(other.text_); }

  // Formats (see format.h) with a wide format. False, string unchanged, when
  // `format` is null or the result is longer than 1023 units.
  template <typename... Args>
  bool Format(const char16_t* format, const Args&... args);
  // Formats with a narrow format and takes the result as UTF-8. False, string
  // unchanged, when `format` is null, the result is longer than 1023 bytes or
  // it is not valid UTF-8.
  template <typename... Args>
  bool FormatUtf8(const char* format, const Args&... args);

 private:
  bool TakeFormatted(const std::u16string& result);
  bool TakeFormattedUtf8(const std::string& result);
  void FreeUtf8() const;

  char16_t* text_;
  mutable char* utf8_;
  int length_;
};

inline bool operator==(const char16_t* text, const WideString& s) { return s == text; }
inline bool operator!=(const char16_t* text, const WideString& s) { return s != text; }

// Converts a wide text to UTF-8 for the length of one call. Texts below 128
// bytes stay in the object; longer ones take a heap block it frees.
class Utf8FromWide {
 public:
  // A null or malformed text gives "".
  explicit Utf8FromWide(const char16_t* text);
  ~Utf8FromWide();
  Utf8FromWide(const Utf8FromWide&) = delete;
  Utf8FromWide& operator=(const Utf8FromWide&) = delete;

  // Never null.
  const char* Get() const { return text_; }

 private:
  char inline_[128];
  char* text_;
};

// Converts a UTF-8 text to UTF-16 for the length of one call; as Utf8FromWide
// with 128 units.
class WideFromUtf8 {
 public:
  // A null or malformed text gives u"".
  explicit WideFromUtf8(const char* text);
  ~WideFromUtf8();
  WideFromUtf8(const WideFromUtf8&) = delete;
  WideFromUtf8& operator=(const WideFromUtf8&) = delete;

  // Never null.
  const char16_t* Get() const { return text_; }

 private:
  char16_t inline_[128];
  char16_t* text_;
};

template <typename... Args>
bool WideString::Format(const char16_t* format, const Args&... args) {
  if (format == nullptr) return false;
  std::u16string result;
  AppendFormat(&result, format, args...);
  return TakeFormatted(result);
}

template <typename... Args>
bool WideString::FormatUtf8(const char* format, const Args&... args) {
  if (format == nullptr) return false;
  std::string result;
  AppendFormat(&result, format, args...);
  return TakeFormattedUtf8(result);
}

template <typename... Args>
WideString FormatWide(const char16_t* format, const Args&... args) {
  std::u16string result;
  AppendFormat(&result, format, args...);
  return WideString(result.c_str(), -1);
}

#endif  // TRELVAN_FOUNDATION_WIDE_STRING_H_
