/*
 * Converts between UTF-8 and UTF-16 and builds an owning wide string on those conversions. Two
 * step readers decode one code point at a time; the measuring functions and the converters share
 * them and the same size helpers, so a buffer of the measured length plus one holds the result.
 * WideString owns two heap blocks, the text and a UTF-8 copy made on request, and a change to the
 * text must drop that copy. Two small converter classes keep short results inside the object and
 * use the heap for longer ones.
 */
#include "foundation/wide_string.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr char32_t kByteOrderMark = 0xFEFF;

// Result of one decoding step. The code point is written and the index moved only with kOk, so
// callers must leave their loop on the other two.
enum Step { kEnd, kOk, kMalformed };

// Reads the code point at units[*i], advancing *i past it.
Step NextFromUtf16(const char16_t* units, int count, int* i, char32_t* cp) {
  // The count is tested before the unit is read, so a counted text needs no terminator. A negative
  // count leaves only the 0 to stop at.
  if ((count >= 0 && *i >= count) || units[*i] == 0) return kEnd;
  char32_t first = units[*i];
  if (first < 0xD800 || first > 0xDFFF) {
    *cp = first;
    *i += 1;
    return kOk;
  }
  // A low surrogate cannot come first.
  if (first > 0xDBFF) return kMalformed;
  if (count >= 0 && *i + 1 >= count) return kMalformed;
  char32_t second = units[*i + 1];  // the terminator at worst
  // A high surrogate needs a low one after it. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  if (second < 0xDC00 || second > 0xDFFF) return kMalformed;
  *cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  *i += 2;
  return kOk;
}

// Reads the code point at bytes[*i], advancing *i past it.
Step NextFromUtf8(const unsigned char* bytes, int count, int* i, char32_t* cp) {
  if ((count >= 0 && *i >= count) || bytes[*i] == 0) return kEnd;
  unsigned char lead = bytes[*i];
  int n;
  char32_t value;
  // The high bits of the lead byte give the sequence length, and the mask keeps its payload bits.
  // A stray continuation byte such as 0x80 matches no branch and is malformed.
  if (lead < 0x80) {
    n = 1;
    value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    value = lead & 0x07;
  } else {
    return kMalformed;
  }
  if (count >= 0 && count - *i < n) return kMalformed;
  for (int k = 1; k < n; ++k) {
    unsigned char b = bytes[*i + k];
    // A 0 ends the text: the sequence is cut, and reading on would pass it.
    if (b == 0) return kMalformed;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // An overlong 0 would end the wide text early, hiding what follows it.
  if (n > 1 && value == 0) return kMalformed;
  *cp = value;
  *i += n;
  return kOk;
}

// Measuring and writing both take their sizes from here, so they cannot disagree. The 0 for the
// mark makes both skip it.
int Utf8Bytes(char32_t cp) {
  if (cp == kByteOrderMark) return 0;
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp <= 0xFFFF) return 3;
  return 4;
}

int Utf16Units(char32_t cp) {
  if (cp == kByteOrderMark) return 0;
  return cp <= 0xFFFF ? 1 : 2;
}

int UnitLength(const char16_t* text) {
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Fills `block` of `length` + 1 units from `text` as Assign copies it.
void FillBlock(char16_t* block, int length, const char16_t* text, int count) {
  if (count < 0) {
    std::memcpy(block, text, sizeof(char16_t) * length);
  } else {
    int i = 0;
    for (; i < count && text[i] != 0; ++i) block[i] = text[i];
    // Zeroes what a short text leaves over: u"ab" with count 4 gives a, b, 0, 0 and then the final
    // 0, so no unit stays uninitialised.
    for (; i < count; ++i) block[i] = 0;
  }
  block[length] = 0;
}

char16_t FoldUnit(char16_t u) {
  return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u;
}

}  // namespace

bool IsExactUtf8(const char* text) {
  if (text == nullptr) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The range of the second byte narrows where a lead byte alone would let
    // an overlong form, a surrogate or a value past U+10FFFF through.
    int n;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80, which take one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      // E0 9F BF would be U+07FF, which fits two bytes, and ED A0 80 would be the surrogate
      // U+D800.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      // F0 8F BF BF would be U+FFFF, which fits three bytes, and F4 90 80 80 would be U+110000.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A terminator lies below the range, so a cut sequence fails here before p[2] is read. The
    // loop below stops at a 0 in the same way.
    if (p[1] < low || p[1] > high) return false;
    for (int k = 2; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    // The conversions drop the mark wherever it stands.
    if (lead == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return false;
    p += n;
  }
  return true;
}

int Utf8Length(const char16_t* text, int count) {
  if (text == nullptr) return 0;
  long long total = 0;
  int i = 0;
  char32_t cp;
  for (;;) {
    Step step = NextFromUtf16(text, count, &i, &cp);
    if (step == kEnd) break;
    if (step == kMalformed) return -1;
    total += Utf8Bytes(cp);
    // Keeps one int value free, so that callers can add 1 for the terminator without overflow. The
    // wider total cannot overflow before this test.
    if (total > INT_MAX - 1) return -1;
  }
  return static_cast<int>(total);
}

int Utf16Length(const char* text, int count) {
  if (text == nullptr) return 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  long long total = 0;
  int i = 0;
  char32_t cp;
  for (;;) {
    Step step = NextFromUtf8(bytes, count, &i, &cp);
    if (step == kEnd) break;
    if (step == kMalformed) return -1;
    total += Utf16Units(cp);
    if (total > INT_MAX - 1) return -1;
  }
  return static_cast<int>(total);
}

bool Utf16ToUtf8(char* out, int outSize, const char16_t* text, int count) {
  if (out == nullptr || outSize <= 0) return false;
  int pos = 0;
  int i = 0;
  char32_t cp;
  if (text != nullptr) {
    for (;;) {
      Step step = NextFromUtf16(text, count, &i, &cp);
      if (step == kEnd) break;
      if (step == kMalformed) return false;
      int k = Utf8Bytes(cp);
      if (k == 0) continue;
      // Checks room for the encoded bytes only; the terminator has its own check after the loop.
      // With outSize 3, "abc" passes here three times and then fails there, leaving the buffer
      // written but unterminated.
      if (k > outSize - pos) return false;
      switch (k) {
        case 1: out[pos] = static_cast<char>(cp); break;
        case 2:
          out[pos] = static_cast<char>(0xC0 | (cp >> 6));
          out[pos + 1] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
        case 3:
          // Splits the value into 4, 6 and 6 bits: 0x20AC gives E2, 82, AC.
          out[pos] = static_cast<char>(0xE0 | (cp >> 12));
          out[pos + 1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out[pos + 2] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
        default:
          out[pos] = static_cast<char>(0xF0 | (cp >> 18));
          out[pos + 1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out[pos + 2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out[pos + 3] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
      }
      pos += k;
    }
  }
  if (pos >= outSize) return false;
  out[pos] = 0;
  return true;
}

bool Utf8ToUtf16(char16_t* out, int outSize, const char* text, int count) {
  if (out == nullptr || outSize <= 0) return false;
  int pos = 0;
  if (text != nullptr) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    char32_t cp;
    for (;;) {
      Step step = NextFromUtf8(bytes, count, &i, &cp);
      if (step == kEnd) break;
      if (step == kMalformed) return false;
      int k = Utf16Units(cp);
      if (k == 0) continue;
      if (k > outSize - pos) return false;
      if (k == 1) {
        out[pos] = static_cast<char16_t>(cp);
      } else {
        // The lenient decoder can deliver values above U+10FFFF; the mask keeps even those inside
        // the high surrogate range.
        out[pos] = static_cast<char16_t>(0xD800 + (((cp - 0x10000) >> 10) & 0x3FF));
        // Subtracting 0x10000 would not change the low ten bits, so it is left out here.
        out[pos + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      }
      pos += k;
    }
  }
  if (pos >= outSize) return false;
  out[pos] = 0;
  return true;
}

void AsciiToLower(char* text) {
  if (text == nullptr) return;
  for (; *text != 0; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + 32);
  }
}

WideString::WideString() : text_(nullptr), utf8_(nullptr), length_(0) {}

WideString::WideString(const char* utf8, int count) : WideString() { AssignUtf8(utf8, count); }

WideString::WideString(const char16_t* text, int count) : WideString() { Assign(text, count); }

// Measures the text again instead of taking length_: a string made from u"ab" with count 4 has
// Length() 4, its copy has 2.
WideString::WideString(const WideString& other) : WideString() { Assign(other.text_, -1); }

WideString::WideString(WideString&& other) noexcept
    : text_(other.text_), utf8_(other.utf8_), length_(other.length_) {
  // Both objects now hold the same blocks; without this, both destructors would delete them.
  other.text_ = nullptr;
  other.utf8_ = nullptr;
  other.length_ = 0;
}

WideString::~WideString() { Clear(); }

void WideString::Assign(const char16_t* text, int count) {
  if (text == nullptr) {
    Clear();
    return;
  }
  // The new block is filled before the old one goes: `text` may lie in it.
  const int length = count < 0 ? UnitLength(text) : count;
  // If this throws, the string still holds its old text, because nothing has been freed yet.
  char16_t* block = new char16_t[static_cast<size_t>(length) + 1];
  FillBlock(block, length, text, count);
  Clear();
  text_ = block;
  length_ = length;
}

bool WideString::TryAssign(const char16_t* text, int count) {
  if (text == nullptr) {
    Clear();
    return true;
  }
  const int length = count < 0 ? UnitLength(text) : count;
  char16_t* block = new (std::nothrow) char16_t[static_cast<size_t>(length) + 1];
  if (block == nullptr) return false;
  FillBlock(block, length, text, count);
  Clear();
  text_ = block;
  length_ = length;
  return true;
}

void WideString::AssignUtf8(const char* utf8, int count) {
  // Utf16Length measures a null text as 0, which would give empty text; -1 sends it to the no-text
  // path instead.
  int length = utf8 == nullptr ? -1 : Utf16Length(utf8, count);
  if (length < 0) {
    Clear();
    return;
  }
  char16_t* block = new char16_t[length + 1];
  if (!Utf8ToUtf16(block, length + 1, utf8, count)) {
    delete[] block;
    Clear();
    return;
  }
  // Clear deletes the UTF-8 copy, which `utf8` may point to, so it has to wait until the
  // conversion is done.
  Clear();
  text_ = block;
  length_ = length;
}

WideString& WideString::operator=(const char16_t* text) {
  Assign(text, -1);
  return *this;
}

WideString& WideString::operator=(const char* utf8) {
  AssignUtf8(utf8, -1);
  return *this;
}

WideString& WideString::operator=(const WideString& other) {
  if (this != &other) Assign(other.text_, -1);
  return *this;
}

WideString& WideString::operator=(WideString&& other) noexcept {
  if (this != &other) {
    // Clearing first means the swap hands the other string the no-text state and not this string's
    // old text.
    Clear();
    std::swap(text_, other.text_);
    std::swap(utf8_, other.utf8_);
    std::swap(length_, other.length_);
  }
  return *this;
}

void WideString::Clear() {
  delete[] text_;
  text_ = nullptr;
  length_ = 0;
  FreeUtf8();
}

// Const because Utf8() is const and the cache is mutable. Code that edits text_ in place must call
// this, or Utf8() would go on returning the old text.
void WideString::FreeUtf8() const {
  delete[] utf8_;
  utf8_ = nullptr;
}

const char* WideString::Utf8() const {
  if (utf8_ != nullptr) return utf8_;
  if (text_ == nullptr) return nullptr;
  int bytes = Utf8Length(text_, -1);
  // A failure is not cached, so each call on such a text measures it again.
  if (bytes < 0) return nullptr;
  char* block = new char[bytes + 1];
  if (!Utf16ToUtf8(block, bytes + 1, text_, -1)) {
    delete[] block;
    return nullptr;
  }
  utf8_ = block;
  return utf8_;
}

int WideString::Compare(const char16_t* text) const {
  if (text == nullptr) return text_ != nullptr ? 1 : 0;
  if (text_ == nullptr) return -1;
  for (int i = 0;; ++i) {
    char16_t a = text_[i];
    char16_t b = text[i];
    // Where one text is a prefix of the other, its terminator meets a non-zero unit here and sorts
    // first.
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

// INT_MAX leaves the terminators to end the comparison.
int WideString::CompareNoCase(const char16_t* text) const { return CompareNoCaseN(text, INT_MAX); }

int WideString::CompareNoCaseN(const char16_t* text, int count) const {
  if (text == nullptr) return text_ != nullptr ? 1 : 0;
  if (text_ == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    int a = FoldUnit(text_[i]);
    int b = FoldUnit(text[i]);
    // Both are 16-bit values held in an int, so the difference cannot overflow: u"A" against u"c"
    // gives 97 - 99 = -2.
    if (a != b) return a - b;
    if (a == 0) break;
  }
  return 0;
}

int WideString::Find(const char16_t* text, int start) const {
  if (text_ == nullptr || text == nullptr || start < 0 || start > length_) return -1;
  int m = UnitLength(text);
  // When `text` is longer than the string the bound is negative and the loop does not run.
  for (int pos = start; pos <= length_ - m; ++pos) {
    if (std::memcmp(text_ + pos, text, sizeof(char16_t) * m) == 0) return pos;
  }
  return -1;
}

int WideString::RFind(const char16_t* text, int fromEnd) const {
  if (text_ == nullptr || text == nullptr || fromEnd < 0 || fromEnd > length_) return -1;
  int m = UnitLength(text);
  int n = length_;
  if (m > n) return -1;
  // Starts at least m units before the end, so memcmp stays inside the text. In u"a.b.Log",
  // looking for u"." with fromEnd 0 stops at index 3 and returns 7 - 1 - 3 = 3; fromEnd 4 starts
  // at index 2, stops at index 1 and returns 5.
  int skip = fromEnd > m - 1 ? fromEnd : m - 1;
  for (int pos = n - 1 - skip; pos >= 0; --pos) {
    if (std::memcmp(text_ + pos, text, sizeof(char16_t) * m) == 0) return n - 1 - pos;
  }
  return -1;
}

bool WideString::Truncate(unsigned index) {
  if (text_ == nullptr || index > static_cast<unsigned>(length_)) return false;
  if (index == static_cast<unsigned>(length_)) return true;
  // The block keeps its size; only the terminator and the length move.
  text_[index] = 0;
  length_ = static_cast<int>(index);
  FreeUtf8();
  return true;
}

int WideString::Replace(char16_t from, char16_t to) {
  if (text_ == nullptr) return 0;
  int replaced = 0;
  // Stops short of the final terminator, so even a `from` of 0 cannot overwrite it.
  for (int i = 0; i < length_; ++i) {
    if (text_[i] == from) {
      text_[i] = to;
      ++replaced;
    }
  }
  FreeUtf8();
  return replaced;
}

void WideString::ToLower() {
  if (text_ == nullptr) return;
  for (int i = 0; i < length_; ++i) text_[i] = FoldUnit(text_[i]);
  FreeUtf8();
}

bool WideString::Append(const char16_t* text) {
  if (text == nullptr) return true;
  if (text_ == nullptr || length_ == 0) {
    Assign(text, -1);
    return true;
  }
  int m = UnitLength(text);
  char16_t* block = new char16_t[static_cast<size_t>(length_) + m + 1];
  // Both parts are copied before Clear frees the old block, which `text` may point into: appending
  // u"ab" to itself reads it twice and gives u"abab".
  std::memcpy(block, text_, sizeof(char16_t) * length_);
  std::memcpy(block + length_, text, sizeof(char16_t) * m);
  block[length_ + m] = 0;
  int length = length_ + m;
  Clear();
  text_ = block;
  length_ = length;
  return true;
}

bool WideString::TakeFormatted(const std::u16string& result) {
  // Tested before anything is assigned, so a refusal leaves the string as it was. 1023 units pass
  // and 1024 do not.
  if (result.size() > 1023) return false;
  Assign(result.c_str(), -1);
  return true;
}

bool WideString::TakeFormattedUtf8(const std::string& result) {
  if (result.size() > 1023) return false;
  // AssignUtf8 would clear the string on malformed input, so the result is measured first to keep
  // the old text on failure.
  if (Utf16Length(result.c_str(), -1) < 0) return false;
  AssignUtf8(result.c_str(), -1);
  return true;
}

namespace format_detail {

FormatArg WideStringArg(const WideString& s) {
  FormatArg a;
  a.kind = FormatArg::kWide;
  a.wide = s.Text();
  return a;
}

FormatArg WideStringArg(const WideString* s) {
  FormatArg a;
  a.kind = FormatArg::kWide;
  // A null pointer and a string without text both end up as a null text.
  a.wide = s == nullptr ? nullptr : s->Text();
  return a;
}

}  // namespace format_detail

// text_ points at the inline buffer from the start, so the early return still leaves a valid empty
// text.
Utf8FromWide::Utf8FromWide(const char16_t* text) : text_(inline_) {
  inline_[0] = 0;
  int bytes = Utf8Length(text, -1);
  if (text == nullptr || bytes < 0) return;
  // 127 bytes and the terminator just fill the inline buffer; 128 bytes need the heap.
  if (bytes >= static_cast<int>(sizeof(inline_))) text_ = new char[bytes + 1];
  if (!Utf16ToUtf8(text_, bytes + 1, text, -1)) {
    // After the delete, the pointer must go back to the inline buffer, or the destructor would
    // free the block again.
    if (text_ != inline_) delete[] text_;
    text_ = inline_;
    inline_[0] = 0;
  }
}

Utf8FromWide::~Utf8FromWide() {
  if (text_ != inline_) delete[] text_;
}

WideFromUtf8::WideFromUtf8(const char* text) : text_(inline_) {
  inline_[0] = 0;
  int units = Utf16Length(text, -1);
  if (text == nullptr || units < 0) return;
  // The division turns the buffer's size in bytes into units, since `units` counts char16_t.
  if (units >= static_cast<int>(sizeof(inline_) / sizeof(inline_[0])))
    text_ = new char16_t[units + 1];
  if (!Utf8ToUtf16(text_, units + 1, text, -1)) {
    if (text_ != inline_) delete[] text_;
    text_ = inline_;
    inline_[0] = 0;
  }
}

WideFromUtf8::~WideFromUtf8() {
  // A pointer that differs from the inline buffer marks a heap block, the only case with something
  // to free.
  if (text_ != inline_) delete[] text_;
}
