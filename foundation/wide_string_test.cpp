/*
 * Pins down the contract of the UTF-16 string class and of the free conversions between UTF-8 and
 * UTF-16. A string with no text and a string holding empty text are kept apart throughout, in
 * comparison, search, truncation and the UTF-8 form. Many tests walk a local table of inputs and
 * expected results, while the tests on aliasing, caching and formatting run as sequences in which
 * each step starts from the text the previous one left. The conversion tests cover the same rules
 * a second time without the class: measured lengths, buffer sizes and the stack converters.
 */
#include "foundation/wide_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "tests/support/wide_string_printer.h"

namespace {

enum class State { kNone, kEmpty, kText };

// The default branch serves kText, and its "abc" is what the lengths of 3 and the prefix rows in
// the comparison table rely on.
WideString Make(State s) {
  switch (s) {
    case State::kNone: return WideString();
    case State::kEmpty: return WideString(u"");
    default: return WideString(u"abc");
  }
}

TEST(WideStringTest, ThreeStatesUnderComparison) {
  struct Case {
    State state;
    // A null pointer stands for no text, so it equals a default-constructed string and sorts
    // before u"".
    const char16_t* other;
    int compare;
    // True for no text alone: a string made from u"" has length 0 and still reports false.
    bool isEmpty;
    int length;
  } cases[] = {
      {State::kNone, nullptr, 0, true, 0},
      {State::kNone, u"", -1, true, 0},
      {State::kNone, u"a", -1, true, 0},
      {State::kEmpty, nullptr, 1, false, 0},
      {State::kEmpty, u"", 0, false, 0},
      {State::kEmpty, u"a", -1, false, 0},
      {State::kText, nullptr, 1, false, 3},
      {State::kText, u"", 1, false, 3},
      {State::kText, u"abc", 0, false, 3},
      {State::kText, u"abcd", -1, false, 3},  // a prefix sorts first
      {State::kText, u"ab", 1, false, 3},
      {State::kText, u"abd", -1, false, 3},
      {State::kText, u"ab\xFFFF", -1, false, 3},  // units compare unsigned
  };
  for (const Case& c : cases) {
    WideString s = Make(c.state);
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(c.compare, s.Compare(c.other));
    // The operators must agree with the sign of Compare, including against a null pointer; a row
    // with -1 expects == false, != true and < true.
    EXPECT_EQ(c.compare == 0, s == c.other);
    EXPECT_EQ(c.compare != 0, s != c.other);
    EXPECT_EQ(c.compare < 0, s < c.other);
    EXPECT_EQ(c.isEmpty, s.IsEmpty());
    EXPECT_EQ(c.length, s.Length());
  }
}

// Keys go in out of order, and the walk must give no text, "", "a", "b". If operator< held no text
// and "" to be equal, they would share one entry and the second step would already reach "a".
TEST(WideStringTest, MapOrderPutsNoTextFirst) {
  std::map<WideString, int> m;
  m[WideString(u"b")] = 3;
  m[WideString(u"")] = 2;
  m[WideString()] = 1;
  m[WideString(u"a")] = 4;
  auto it = m.begin();
  EXPECT_TRUE(it->first.IsEmpty());
  // Each check advances the shared iterator, so these lines depend on their order.
  EXPECT_EQ(u"", (++it)->first);
  EXPECT_EQ(u"a", (++it)->first);
  EXPECT_EQ(u"b", (++it)->first);
}

TEST(WideStringTest, CompareNoCase) {
  WideString s(u"Data\\Patch");
  EXPECT_EQ(0, s.CompareNoCase(u"data\\PATCH"));
  EXPECT_EQ(u'a' - u'b', WideString(u"A").CompareNoCase(u"b"));  // not clamped
  EXPECT_NE(0, WideString(u"\u00C4").CompareNoCase(u"\u00E4"));  // ASCII only
  // The count limits how many units are compared: the first four fold to "data" on both sides,
  // while the fifth sets a backslash against a slash and differs.
  EXPECT_EQ(0, s.CompareNoCaseN(u"DATA/x", 4));
  EXPECT_NE(0, s.CompareNoCaseN(u"DATA/x", 5));
  // Folding case does not merge the two kinds of empty: no text still sorts before "", and ""
  // after null.
  EXPECT_EQ(-1, WideString().CompareNoCase(u""));
  EXPECT_EQ(1, WideString(u"").CompareNoCase(nullptr));
}

TEST(WideStringTest, AssignWithCount) {
  WideString s;
  s.Assign(u"abcdef", 3);
  EXPECT_EQ(3, s.Length());
  EXPECT_EQ(u"abc", s);
  s.Assign(u"ab", 4);  // stops at the source's end and fills with 0
  EXPECT_EQ(4, s.Length());
  // Five units are compared: the four that were asked for and the terminator after them, which the
  // literal supplies as its own closing 0.
  EXPECT_EQ(0, std::memcmp(s.Text(), u"ab\0\0", 5 * sizeof(char16_t)));
  // A null source wins over the count: the result is no text, not three zero units.
  s.Assign(nullptr, 3);
  EXPECT_TRUE(s.IsEmpty());
}

// Assigning part of a string to itself must copy before the old block goes;
// under AddressSanitizer a read of the freed block fails the test.
TEST(WideStringTest, AssignFromOwnText) {
  WideString s(u"prefix/name.Log");
  // Offset 7 steps over "prefix/", and -1 takes everything up to the terminator.
  s.Assign(s.Text() + 7, -1);
  EXPECT_EQ(u"name.Log", s);
  s.Assign(s.Text() + 1, 3);
  EXPECT_EQ(u"ame", s);
  // Here the source lies in the UTF-8 copy the string keeps for itself, so that copy too must
  // outlive the read, just like the wide block.
  s.AssignUtf8(s.Utf8() + 1, -1);
  EXPECT_EQ(u"me", s);
  s = s.Text();
  EXPECT_EQ(u"me", s);
  s = s;
  EXPECT_EQ(u"me", s);
  // The source is the very text being extended; it must be read as "me" even if the append moves
  // the text to a larger block.
  s.Append(s.Text());
  EXPECT_EQ(u"meme", s);
}

TEST(WideStringTest, Utf8CopyIsKeptUntilChange) {
  WideString s(u"caf\u00E9");
  const char* first = s.Utf8();
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("caf\xC3\xA9", first);
  // Pointer equality shows that the second call returns the stored copy instead of converting
  // again.
  EXPECT_EQ(first, s.Utf8());
  EXPECT_TRUE(s.Truncate(4));  // the length: no change, copy kept
  EXPECT_EQ(first, s.Utf8());
  // Truncate can only shorten: 5 exceeds the four units of the text, so the call fails and leaves
  // it alone.
  EXPECT_FALSE(s.Truncate(5));
  // This changes the text, so the pointer in `first` must not be used from here on; the checks
  // below ask for the UTF-8 form anew.
  EXPECT_TRUE(s.Truncate(3));
  EXPECT_STREQ("caf", s.Utf8());
  s.Replace(u'x', u'y');
  EXPECT_STREQ("caf", s.Utf8());
  s.ToLower();
  // The UTF-8 form was read just before these changes; a stale copy would still say "caf".
  s.Append(u"E");
  EXPECT_STREQ("cafE", s.Utf8());
  EXPECT_EQ(nullptr, WideString().Utf8());
  EXPECT_STREQ("", WideString(u"").Utf8());
  // With no text there is nothing to cut, so even length 0 is refused, unlike on an empty text.
  EXPECT_FALSE(WideString().Truncate(0));
}

TEST(WideStringTest, LoneSurrogateHasNoUtf8) {
  WideString s(u"a\xD800z");
  EXPECT_EQ(3, s.Length());
  EXPECT_EQ(nullptr, s.Utf8());
  EXPECT_EQ(nullptr, s.Utf8());  // nothing half-built was stored
  // Copying must carry over the wide units directly, since this text has no UTF-8 form to go
  // through.
  WideString copy(s);
  EXPECT_EQ(s, copy);
}

TEST(WideStringTest, Utf8Construction) {
  // A count of -1 reads up to the terminator. Some literals are split because a following "A" or
  // "b" is a hex digit and would be taken into the escape. The lenient rows follow from the bit
  // arithmetic: C1 81 gives (1 << 6) | 1 = 0x41, "A", and C3 29 gives (3 << 6) + 0x29 = 0xE9.
  struct Case {
    const char* utf8;
    int count;
    const char16_t* expected;  // null: no text
  } cases[] = {
      {"abc", -1, u"abc"},
      {"", -1, u""},
      {nullptr, -1, nullptr},
      {"\xEF\xBB\xBF"
       "A",
       -1, u"A"},                                 // byte-order mark dropped
      {"\xF0\x9F\x98\x80", -1, u"\xD83D\xDE00"},  // supplementary plane
      {"abcdef", 2, u"ab"},
      {"\xC3", -1, nullptr},         // cut by the terminator
      {"\xE2\x82\xAC", 2, nullptr},  // cut by the count
      {"\x80", -1, nullptr},         // bad lead byte
      {"\xF8\x80\x80\x80\x80", -1, nullptr},
      {"a\xC0\x80"
       "b",
       -1, nullptr},                // overlong 0 would cut the text
      {"\xC1\x81", -1, u"A"},       // other overlong forms pass
      {"\xC3\x29", -1, u"\x00E9"},  // continuation bits taken as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8 ? c.utf8 : "(null)");
    WideString s(c.utf8, c.count);
    // A failed conversion leaves no text rather than an empty one, which is why the "" row takes
    // the other branch.
    if (c.expected == nullptr) {
      EXPECT_TRUE(s.IsEmpty());
    } else {
      EXPECT_EQ(c.expected, s);
      EXPECT_EQ(static_cast<int>(std::u16string(c.expected).size()), s.Length());
    }
  }
}

// Strict UTF-8 is exactly what the lenient conversions give back byte for
// byte: names judged by their bytes must be the names the program uses.
TEST(ConversionTest, ExactUtf8IsWhatTheConversionsGiveBackUnchanged) {
  struct Case {
    const char* text;
    bool exact;
  } cases[] = {
      {"a.txt", true},
      {"donn\xC3\xA9"
       "es/\xC3\xA9t\xC3\xA9.txt",
       true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF, below the surrogates
      {"\xEE\x80\x80", true},      // U+E000, above them
      {"", true},
      {"\xC0\xAE\xC0\xAE/x", false},  // overlong "."
      {"\xC1\x83ON", false},          // overlong "C"
      {"\xE0\x80\xAE", false},        // three-byte overlong "."
      {"\xF0\x80\x80\xAE", false},    // four-byte overlong "."
      {"\xE0\x9F\xBF", false},        // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},    // overlong U+FFFF
      {"COM\xC2\x39", false},         // a digit where a continuation belongs
      {"\xE2\x82", false},            // cut by the terminator
      {"\x80", false},                // continuation without a lead
      {"\xED\xA0\x80", false},        // encoded surrogate
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      {".\xEF\xBB\xBF.", false},  // the mark, which the conversions drop
  };
  for (const Case& c : cases) EXPECT_EQ(IsExactUtf8(c.text), c.exact) << c.text;
  EXPECT_FALSE(IsExactUtf8(nullptr));

  // Every text of one or two bytes, and the three- and four-byte ones whose
  // lead and second byte carry the rules: exact exactly when the text comes
  // back unchanged from its wide form.
  auto check = [](const std::string& text) {
    const WideString wide(text.c_str());
    // The order matters: a failed conversion leaves no text, and the null test must come before
    // the comparison, because comparing a std::string with a null pointer is undefined. For C1 81
    // the wide form is "A", which comes back as one byte, so `same` is false and IsExactUtf8 must
    // say false too.
    const bool same = !wide.IsEmpty() && wide.Utf8() != nullptr && text == wide.Utf8();
    return IsExactUtf8(text.c_str()) == same;
  };
  // 0x80 and 0xBF are the ends of the continuation range, 0x9F and 0xA0 meet at the boundary some
  // leads impose, and 0x29 and 0xC0 lie outside the range.
  const unsigned char tails[] = {0x29, 0x80, 0x9F, 0xA0, 0xBF, 0xC0};
  // Mismatches are counted and checked once at the end, as the loops try 261,120 texts: 255 of one
  // byte, 65,025 of two, 48,960 of three and 146,880 of four.
  size_t wrong = 0;
  // Bytes start at 1 because a 0 would end the text early.
  for (int a = 1; a < 256; ++a) {
    if (!check(std::string(1, static_cast<char>(a)))) ++wrong;
    for (int b = 1; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      if (!check(two)) ++wrong;
      if (a < 0xE0) continue;
      for (unsigned char c : tails) {
        if (!check(two + static_cast<char>(c))) ++wrong;
        if (a < 0xF0) continue;
        for (unsigned char d : tails) {
          if (!check(two + static_cast<char>(c) + static_cast<char>(d))) ++wrong;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Lengths leave out the terminator and any leading byte-order mark. Invalid input gives -1, while
// null gives 0. U+07FF takes two bytes and U+0800 three, hence 5 for that row.
TEST(ConversionTest, Lengths) {
  struct Case {
    const char16_t* wide;
    int count;
    int utf8;
  } wide[] = {
      {u"\xFEFF"
       u"A",
       -1, 1},
      {u"\xD83D\xDE00", -1, 4},
      {u"\x07FF\x0800", -1, 5},
      {u"\xDE00", -1, -1},       // lone low surrogate
      {u"a\xD83D", -1, -1},      // high surrogate at the end
      {u"\xD83D\xDE00", 1, -1},  // pair cut by the count
      {u"\xD83D"
       u"a",
       -1, -1},
      {nullptr, -1, 0},
  };
  for (const auto& c : wide) EXPECT_EQ(c.utf8, Utf8Length(c.wide, c.count));
  struct Case8 {
    const char* utf8;
    int count;
    int units;
  } narrow[] = {
      {"\xEF\xBB\xBF"
       "A",
       -1, 1},
      {"\xF0\x9F\x98\x80", -1, 2},
      {"\xC3", -1, -1},
      {"\xE2\x82", 2, -1},
      {"ab\0cd", 5, 2},  // a 0 byte ends the text even within the count
  };
  for (const auto& c : narrow) EXPECT_EQ(c.units, Utf16Length(c.utf8, c.count));
}

TEST(ConversionTest, SupplementaryBothWays) {
  char bytes[8];
  // The pair stands for 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  ASSERT_TRUE(Utf16ToUtf8(bytes, sizeof bytes, u"\xD83D\xDE00", -1));
  EXPECT_STREQ("\xF0\x9F\x98\x80", bytes);
  char16_t units[4];
  // The capacity is given in char16_t units, not bytes; the result needs three, two surrogates and
  // the terminator.
  ASSERT_TRUE(Utf8ToUtf16(units, 4, "\xF0\x9F\x98\x80", -1));
  EXPECT_EQ(std::u16string(u"\xD83D\xDE00"), std::u16string(units));
}

TEST(ConversionTest, BufferMustHoldTheTerminator) {
  char bytes[8];
  const char16_t* text = u"h\u00E9llo";  // 6 bytes
  EXPECT_FALSE(Utf16ToUtf8(bytes, 6, text, -1));
  EXPECT_TRUE(Utf16ToUtf8(bytes, 7, text, -1));
  EXPECT_STREQ("h\xC3\xA9llo", bytes);
  EXPECT_FALSE(Utf16ToUtf8(bytes, 2, text, -1));  // cannot split the 2-byte sequence
  char16_t units[4];
  EXPECT_FALSE(Utf8ToUtf16(units, 2, "\xF0\x9F\x98\x80", -1));
  EXPECT_TRUE(Utf8ToUtf16(units, 3, "\xF0\x9F\x98\x80", -1));
  EXPECT_FALSE(Utf8ToUtf16(units, 1, "\xF0\x9F\x98\x80", -1));
  // The mark needs no room.
  EXPECT_TRUE(Utf8ToUtf16(units, 2,
                          "\xEF\xBB\xBF"
                          "A",
                          -1));
  // Even an empty result needs room for its terminator, so capacity 0 fails and 1 is enough.
  EXPECT_FALSE(Utf8ToUtf16(units, 0, "", -1));
  EXPECT_TRUE(Utf8ToUtf16(units, 1, "", -1));
}

TEST(ConversionTest, AsciiToLowerLeavesOtherBytes) {
  // C3 89 is a capital letter in UTF-8 whose lower case would be C3 A9; it must stay as it is.
  char text[] = "ABC\xC3\x89z";
  AsciiToLower(text);
  EXPECT_STREQ("abc\xC3\x89z", text);
  AsciiToLower(nullptr);
}

// Tells whether `p` points into the object's own bytes, the end excluded. Addresses are compared
// as integers because ordering pointers into unrelated objects is unspecified.
bool Inside(const void* p, const void* object, size_t size) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(object);
  return a >= b && a < b + size;
}

// A text of 127 units plus its terminator fills 128 places and stays inside the converter object;
// one more unit moves it outside. The pointers from Get() are used only while their converter
// lives, and the temporaries below last to the end of their statement.
TEST(ConversionTest, StackConvertersSpillAt128) {
  std::u16string w127(127, u'x');
  std::u16string w128(128, u'x');
  Utf8FromWide small(w127.c_str());
  Utf8FromWide large(w128.c_str());
  EXPECT_TRUE(Inside(small.Get(), &small, sizeof small));
  EXPECT_FALSE(Inside(large.Get(), &large, sizeof large));
  EXPECT_EQ(std::string(127, 'x'), small.Get());
  EXPECT_EQ(std::string(128, 'x'), large.Get());
  // Null and unconvertible input both give "" here, where WideString::Utf8() gives null.
  EXPECT_STREQ("", Utf8FromWide(nullptr).Get());
  EXPECT_STREQ("", Utf8FromWide(u"\xD800").Get());

  std::string n127(127, 'y');
  std::string n128(128, 'y');
  WideFromUtf8 wsmall(n127.c_str());
  WideFromUtf8 wlarge(n128.c_str());
  EXPECT_TRUE(Inside(wsmall.Get(), &wsmall, sizeof wsmall));
  EXPECT_FALSE(Inside(wlarge.Get(), &wlarge, sizeof wlarge));
  EXPECT_EQ(std::u16string(128, u'y'), wlarge.Get());
  EXPECT_EQ(std::u16string(), WideFromUtf8("\xC3").Get());
}

TEST(WideStringTest, Find) {
  WideString s(u"a.b.c");
  // A start equal to the length is still valid and finds the empty text there (5 gives 5); one
  // past it, or a negative start, finds nothing.
  struct Case {
    const char16_t* text;
    int start;
    int expected;
  } cases[] = {
      {u".", 0, 1}, {u".", 2, 3},   {u".", 4, -1}, {u"", 5, 5},
      {u"", 6, -1}, {u".", -1, -1}, {u"c", 4, 4},  {u"a.b.c.", 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, s.Find(c.text, c.start)) << c.start;
  EXPECT_EQ(-1, WideString().Find(u"", 0));
  EXPECT_EQ(-1, s.Find(nullptr, 0));
}

TEST(WideStringTest, RFind) {
  // Positions count back from the last unit, which is 0, for both `fromEnd` and the result. In
  // "Trelvan.Log", 11 units long, the match begins at index 7, so the result is 10 - 7 = 3. In
  // "a.Log.Log" a `fromEnd` of 4 passes over the match at distance 3 and finds the one at 8 - 1 =
  // 7.
  struct Case {
    const char16_t* string;
    const char16_t* text;
    int fromEnd;
    int expected;
  } cases[] = {
      {u"Trelvan.Log", u".Log", 0, 3}, {u".Log", u".Log", 0, 3}, {u"Trelvan.Logs", u".Log", 0, 4},
      {u"Log", u".Log", 0, -1},                                // shorter than the search text
      {u"a.Log.Log", u".Log", 4, 7},                           // skips the last match
      {u"a.Log.Log", u".Log", 8, -1},  {u"abc", u"c", 3, -1},  // fromEnd == length: nothing left
      {u"abc", u"c", 4, -1},           {u"abc", u"a", -1, -1},   {u"abc", u"", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, WideString(c.string).RFind(c.text, c.fromEnd)) << c.fromEnd;
  }
  EXPECT_EQ(-1, WideString().RFind(u"", 0));
}

TEST(WideStringTest, ReplaceLowerAppend) {
  WideString s(u"Data\\Patch\\A.yav");
  EXPECT_EQ(2, s.Replace(u'\\', u'/'));
  s.ToLower();
  EXPECT_EQ(u"data/patch/a.yav", s);
  EXPECT_EQ(0, WideString().Replace(u'a', u'b'));

  WideString none;
  // Appending to no text creates the text.
  none.Append(u"x");
  EXPECT_EQ(u"x", none);
  WideString empty(u"");
  EXPECT_TRUE(empty.Append(nullptr));
  EXPECT_FALSE(empty.IsEmpty());  // appending nothing keeps the empty text
  empty.Append(u"y");
  EXPECT_EQ(u"y", empty);
  empty.Append(u"");
  EXPECT_EQ(u"y", empty);
  EXPECT_EQ(1, empty.Length());
}

TEST(WideStringTest, CopyAndMove) {
  WideString a(u"value");
  // Asking for the UTF-8 form first makes the copy and the move below run on a string that already
  // holds its converted copy.
  ASSERT_NE(nullptr, a.Utf8());
  WideString b(a);
  // The copy has a block of its own, so changing or destroying one string leaves the other intact.
  EXPECT_NE(a.Text(), b.Text());
  EXPECT_EQ(a, b);
  WideString c(std::move(a));
  EXPECT_EQ(u"value", c);
  EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move)
  b = WideString(u"other");
  EXPECT_EQ(u"other", b);
  b = WideString();
  EXPECT_TRUE(b.IsEmpty());
}

TEST(WideStringTest, FormatLimitIs1023Units) {
  WideString s(u"old");
  std::u16string fits(1023, u'x');
  std::u16string over(1024, u'x');
  EXPECT_TRUE(s.Format(u"%ls", fits));
  EXPECT_EQ(1023, s.Length());
  // A fresh short text makes the next check meaningful: a failed Format must leave it untouched,
  // not cut or cleared.
  s = u"old";
  EXPECT_FALSE(s.Format(u"%ls", over));
  EXPECT_EQ(u"old", s);
  // Padding counts towards the limit just as text does: a width of 1024 fails and 1023 passes.
  EXPECT_FALSE(s.Format(u"%1024d", 1));
  EXPECT_TRUE(s.Format(u"%1023d", 1));
  EXPECT_EQ(1023, s.Length());
  EXPECT_FALSE(s.Format(nullptr));
}

TEST(WideStringTest, FormatUtf8) {
  WideString s(u"old");
  // The argument's two-byte sequence becomes one unit, so seven formatted bytes end up as six
  // units.
  EXPECT_TRUE(s.FormatUtf8("%hs=%d", "caf\xC3\xA9", 7));
  EXPECT_EQ(u"caf\u00E9=7", s);
  EXPECT_TRUE(s.FormatUtf8("%s", std::string(1023, 'a')));
  EXPECT_EQ(1023, s.Length());
  s = u"old";
  EXPECT_FALSE(s.FormatUtf8("%s", std::string(1024, 'a')));
  EXPECT_EQ(u"old", s);
  // Invalid UTF-8 is a failure, not a silent loss of the text.
  EXPECT_FALSE(s.FormatUtf8("bad \xC3"));
  EXPECT_EQ(u"old", s);
  // The bad byte arrives through an argument this time, so the formatted result has to be checked
  // and not just the format string.
  EXPECT_FALSE(s.FormatUtf8("%hs", "\xFF"));
  EXPECT_EQ(u"old", s);
}

TEST(WideStringTest, FormatMayUseItsOwnText) {
  WideString s(u"dir");
  // Both arguments refer to the text about to be replaced, one as the object and one as a pointer,
  // so the result must be complete before the old text goes.
  EXPECT_TRUE(s.Format(u"%ls\\%ls", s, s.Text()));
  EXPECT_EQ(u"dir\\dir", s);
}

}  // namespace
