/*
 * Pins the formatter's dialect by running FormatNarrow, FormatWide and AppendFormat on fixed
 * inputs and comparing whole results. The larger tests hold their cases in local tables whose rows
 * pair a finished result with its expected text, and a loop at the end checks them. No state is
 * shared between tests, so they can run in any order. The expected strings are the contract for
 * texts read from data files, so a changed expectation changes what existing format strings print.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/wide_string_printer.h"

namespace {

// A scoped enum has no implicit conversion to int, so this passes only because MakeFormatArg casts
// it to its underlying type, which is int here; %d then prints 2.
enum class Level { kWarning = 2 };

TEST(FormatTest, NarrowTable) {
  WideString path(u"C:\\Game\\data\\patch.yav");
  // Initialising the array formats every row before the first comparison. Some rows depend on the
  // argument's size: a char of -1 under %x gives "ff", not eight digits. Others depend on UTF-8
  // lengths: "%.3ls" on two two-byte characters keeps only the first, because the second would
  // need a fourth byte. A negative "*" width of -3 left-aligns, giving "1  ".
  struct Case {
    std::string got;
    const char* expected;
  } cases[] = {
      {FormatNarrow("%hs: Failed to open archive [%ls].", "YAV::OpenYavArchive", path),
       "YAV::OpenYavArchive: Failed to open archive [C:\\Game\\data\\patch.yav]."},
      {FormatNarrow("[%-60hs]", "left"),
       "[left                                                        ]"},
      {FormatNarrow("[%10hs|%-4hs|%.2hs]", "r", "ab", "xyz"), "[         r|ab  |xy]"},
      {FormatNarrow("%1.0f%%", 99.6), "100%"},
      {FormatNarrow("%.2f %e %g", 2.5, 1000.0, 0.5), "2.50 1.000000e+03 0.5"},
      {FormatNarrow("%08X", 0xBEEFu), "0000BEEF"},
      {FormatNarrow("%08x%08x", 0x1u, 0xABCDEF12u), "00000001abcdef12"},
      {FormatNarrow("h=%08X", -1), "h=FFFFFFFF"},  // an int stays 32 bits
      {FormatNarrow("%I64x", 0x123456789ABCDEFULL), "123456789abcdef"},
      {FormatNarrow("%I64x", static_cast<int64_t>(-1)), "ffffffffffffffff"},
      {FormatNarrow("%I64d %I64u", INT64_MIN, UINT64_MAX),
       "-9223372036854775808 18446744073709551615"},
      {FormatNarrow("%lld %llu %hd %ld", -5LL, 5ULL, static_cast<short>(-3), 7L), "-5 5 -3 7"},
      {FormatNarrow("a=%d", 42), "a=42"},
      {FormatNarrow("%x", static_cast<char>(-1)), "ff"},
      {FormatNarrow("%u", static_cast<unsigned char>(200)), "200"},
      {FormatNarrow("%d", Level::kWarning), "2"},
      {FormatNarrow("%d %d", true, 'A'), "1 65"},
      {FormatNarrow("[%5d|%-5d|%05d|%+d|% d|%.3d|%.0d]", 42, 42, -42, 3, 3, 7, 0),
       "[   42|42   |-0042|+3| 3|007|]"},
      {FormatNarrow("%#x %#X %#o %#x", 255, 255, 8, 0), "0xff 0XFF 010 0"},
      {FormatNarrow("[%*d|%-*d|%.*f]", 4, 1, 3, 2, 1, 3.14159), "[   1|2  |3.1]"},
      {FormatNarrow("[%*d]", -3, 1), "[1  ]"},
      {FormatNarrow("%c%c%lc", 'o', 107, 0xE9), "ok\xC3\xA9"},
      {FormatNarrow("%s|%S|%ws", "n", u"w", std::string("std")), "n|w|std"},
      {FormatNarrow("%ls", u"\xD83D\xDE00"), "\xF0\x9F\x98\x80"},
      {FormatNarrow("%ls", u"\xFEFFx"), "x"},
      {FormatNarrow("%.3ls", u"\u00E9\u00E9"), "\xC3\xA9"},  // never half a character
      {FormatNarrow("100%% done"), "100% done"},
      {FormatNarrow("%I32d %Iu %zu", 1, 2u, sizeof(char)), "1 2 1"},
  };
  // The std::string operand makes this compare contents, not pointers. EXPECT_EQ does not stop the
  // test, so one run reports every failing row.
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.got);
}

TEST(FormatTest, NullTexts) {
  // A default-constructed WideString has no text and prints "(null)", while one built from u""
  // prints nothing. That is why the expected line below ends in a bare "|".
  WideString none;
  WideString empty(u"");
  const WideString* nullString = nullptr;
  // These variables keep their pointer types, so MakeFormatArg marks them as narrow and wide
  // texts. A literal nullptr takes its separate pointer branch instead.
  const char* nullText = nullptr;
  const char16_t* nullWide = nullptr;
  EXPECT_EQ(
      "(null)|(null)|(null)|(null)|(null)|",
      FormatNarrow("%hs|%ls|%ls|%s|%ls|%ls", nullText, nullWide, none, nullptr, nullString, empty));
  EXPECT_EQ(u"(null)|(null)|(null)", FormatWide(u"%hs|%ls|%s", nullText, nullWide, none));
  // A text that cannot become UTF-8 must not crash the line it is logged in.
  WideString lone(u"a\xDC00");
  EXPECT_EQ(nullptr, lone.Utf8());
  EXPECT_EQ("[(null)]", FormatNarrow("[%ls]", lone));
  // 0xC3 starts a two-byte UTF-8 sequence that never continues, so nothing can be decoded for the
  // wide output.
  EXPECT_EQ(u"[(null)]", FormatWide(u"[%hs]", "\xC3"));
  // Precision and width apply to the placeholder text too: four units of "(null)" leave "(nul",
  // then two spaces fill the width of 6.
  EXPECT_EQ("[  (nul]", FormatNarrow("[%6.4hs]", nullText));
  WideString named(u"name");
  EXPECT_EQ("name", FormatNarrow("%ls", &named));
}

TEST(FormatTest, WideTable) {
  WideString folder(u"Logs");
  WideString name(u"Trelvan");
  struct Case {
    WideString got;
    const char16_t* expected;
  } cases[] = {
      {FormatWide(u"%ls/%ls.%02d%02d%02d.Log", folder, name, 26, 1, 9), u"Logs/Trelvan.260109.Log"},
      {FormatWide(u"%s and %hs", u"wide", "caf\xC3\xA9"), u"wide and caf\u00E9"},
      {FormatWide(u"%hs", "\xF0\x9F\x98\x80"), u"\xD83D\xDE00"},
      {FormatWide(u"%ls", u"\xD800!"), u"\xD800!"},  // wide into wide as it stands
      {FormatWide(u"[%-6ls]", u"\u00E9"), u"[\u00E9     ]"},
      {FormatWide(u"%.1ls|", u"\xD83D\xDE00"), u"|"},  // a pair is not split
      {FormatWide(u"%08x%08x", 0u, 0xFFu), u"00000000000000ff"},
      {FormatWide(u"%1.0f%%", 12.4), u"12%"},
      {FormatWide(u"%c%c", u'\u00E9', 0x1F600), u"\u00E9\xD83D\xDE00"},
      {FormatWide(u"\u00FC%d", 1), u"\u00FC1"},
      {FormatWide(nullptr), u""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.got);
}

// Formats come from data files whose translators may write any
// placeholder: an argument is rendered by its own kind whatever the
// conversion, a missing one renders nothing, and nothing past the arguments
// is read.
TEST(FormatTest, MismatchedAndMissingArgumentsLeaveNoDebris) {
  WideString file(u"lumira.dll");
  // The address is only printed, never dereferenced.
  const void* pointer = reinterpret_cast<const void*>(0x10);
  // Two hex digits per byte, less the two appended next: with 8-byte pointers that is 14 zeros and
  // then "10".
  std::string pointerText(2 * sizeof(void*) - 2, '0');
  pointerText += "10";
  // The expected side is a std::string because the pointer rows compare with text built at run
  // time.
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      // The string table's "Could not write %ls (%ls)." given a name and 1.
      {FormatNarrow("Could not write %ls (%ls).", file, 1), "Could not write lumira.dll (1)."},
      {FormatNarrow("%hs|%s|%S", 5, -7, static_cast<int64_t>(-9000000000)), "5|-7|-9000000000"},
      {FormatNarrow("%ls", 5u), "5"},
      {FormatNarrow("%ls", UINT64_MAX), "18446744073709551615"},
      {FormatNarrow("[%4ls|%-4ls|%.1ls]", 1, 2, 345), "[   1|2   |345]"},
      {FormatNarrow("%s", 1.5), "1.5"},
      {FormatNarrow("%s", pointer), pointerText},
      {FormatNarrow("%d", "text"), "text"},
      {FormatNarrow("[%5d|%-5x|%.1d]", "ab", "cd", "ef"), "[   ab|cd   |ef]"},
      {FormatNarrow("%d", file), "lumira.dll"},
      {FormatNarrow("%x|%d", 1.5, 2), "1.5|2"},
      {FormatNarrow("%d", 1.5), "1.5"},
      {FormatNarrow("%#x", 255.0), "255"},
      {FormatNarrow("%d", nullptr), "(null)"},
      {FormatNarrow("%c", "abc"), "abc"},
      {FormatNarrow("%f", "abc"), "abc"},
      {FormatNarrow("%f", pointer), pointerText},
      {FormatNarrow("%p", 42), "42"},
      {FormatNarrow("%p", 2.5), "2.5"},
      {FormatNarrow("%#x|%ls", 255, 255), "0xff|255"},  // a fitting one keeps its form
      // More placeholders than arguments.
      {FormatNarrow("%d of %d", 1), "1 of "},
      {FormatNarrow("[%s %ls %hs]"), "[  ]"},
      {FormatNarrow("[%*d|%d]"), "[|]"},
      {FormatNarrow("[%5.*f]", 1), "[]"},
      // "*" given no integer leaves the argument to the conversion.
      {FormatNarrow("[%*ls]", "w"), "[w]"},
      {FormatNarrow("[%*d|%d]", "w", 1), "[w|1]"},
      {FormatNarrow("[%.*ls]", file), "[lumira.dll]"},
      {FormatNarrow("[%n|%d]", 1), "[|1]"},
      {FormatNarrow("%y %d", 3), "%y 3"},
      {FormatNarrow("50%"), "50%"},
      {FormatNarrow("%-"), "%-"},
      {FormatNarrow("%d", 1, 2, 3), "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.got);
  EXPECT_EQ(u"Could not write lumira.dll (1).",
            FormatWide(u"Could not write %ls (%ls).", u"lumira.dll", 1));
  EXPECT_EQ(u"Could not write lumira.dll (1).",
            FormatWide(u"Could not write %s (%d).", u"lumira.dll", 1));
  // Each argument here mismatches its conversion, and the UTF-8 text is still decoded for the wide
  // output.
  EXPECT_EQ(u"-3 caf\u00E9 2.5", FormatWide(u"%ls %d %ls", -3, "caf\xC3\xA9", 2.5));
  EXPECT_EQ(u"", FormatWide(u"%ls"));
  EXPECT_EQ(u"[]", FormatWide(u"[%d]"));
  EXPECT_EQ("", FormatNarrow(nullptr));
}

TEST(FormatTest, HugeWidthIsClamped) {
  // The requested width does not fit in 32 bits, so parsing must cope with the overflow as well as
  // the limit. The result is 4095 spaces and "1".
  EXPECT_EQ(4096u, FormatNarrow("%999999999999d", 1).size());
  // The precision clamps to 4096 decimals; the 2 taken off is the leading "1.".
  EXPECT_EQ(4096u, FormatNarrow("%.99999999f", 1.0).size() - 2);
}

TEST(FormatTest, PointerPrintsAsHex) {
  // Zero-filled to the full pointer width, so the expectation holds for 32-bit and 64-bit builds:
  // 8 or 16 digits ending in "FF".
  std::string expected(2 * sizeof(void*), '0');
  expected.back() = 'F';
  expected[expected.size() - 2] = 'F';
  EXPECT_EQ(expected, FormatNarrow("%p", reinterpret_cast<void*>(0xFF)));
}

TEST(FormatTest, AppendKeepsThePrefix) {
  std::string line = "(CONN:login) ";
  // The output string is extended, not cleared, so the prefix must survive.
  AppendFormat(&line, "%d bytes", 20);
  EXPECT_EQ("(CONN:login) 20 bytes", line);
}

}  // namespace
