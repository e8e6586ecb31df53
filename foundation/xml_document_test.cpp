/*
 * Exercises XmlDocument from text to saved file: what it parses or refuses, how its cursor moves,
 * how attribute text turns into numbers, and how changes reach the disk. Expected results come
 * from tables of cases, from plain TinyXML, or from the same text loaded as a file, which is
 * parsed in one piece. The big-list tests build one long text, parse it on several threads, and
 * compare flat dumps of both trees. Those tests install their own thread starter and pool, which
 * have to be put back in a fixed order. The nesting tests run on a deliberately small stack, so
 * recursion that goes too deep ends the run instead of passing unnoticed.
 */
#include "foundation/xml_document.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/file_system.h"
#include "foundation/parallel.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "tests/support/hidden_nesting.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sized_stack.h"

namespace {

using testing_support::ScratchDir;

// Turns a failed read into the text "<absent>", so a test can compare in one step and still tell a
// missing attribute from an empty one. A value of 512 bytes or more would also come back as
// "<absent>", because the buffer must hold the terminator too.
std::string Attribute(const XmlDocument& doc, const char* name) {
  char buffer[512];
  return doc.GetAttribute(name, buffer, sizeof(buffer)) ? buffer : "<absent>";
}

// One root element is required, and only white space, comments and a declaration may stand around
// it. A second root is refused even when a comment separates it from the first. IsOpen must agree
// with the result of Parse, and parsed text starts out read-only.
TEST(XmlDocumentParse, AcceptsWholeDocumentsOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"<a/>", true},
      {"<?xml version=\"1.0\"?>\n<a><b/></a>\n  \n", true},
      {"<!-- note --><a x='1'/><!-- after -->", true},
      {"<a/>garbage", false},
      {"<a><b></a>", false},
      {"<a/><b/>", false},
      {"<a/><!-- note --><a/>", false},
      {"", false},
      {"   ", false},
      {"not xml", false},
  };
  for (const Case& c : cases) {
    XmlDocument doc;
    EXPECT_EQ(doc.Parse(c.text), c.ok) << c.text;
    EXPECT_EQ(doc.IsOpen(), c.ok) << c.text;
    EXPECT_FALSE(doc.IsWritable());
  }
}

// A failed Parse does not fall back to the earlier tree. The document ends up closed, and from
// then on the name is null and each move below returns false rather than following a cursor into
// the old nodes.
TEST(XmlDocumentParse, FailedParseClosesAnOpenDocument) {
  XmlDocument doc("<root><a/></root>");
  ASSERT_TRUE(doc.IsOpen());
  EXPECT_FALSE(doc.Parse("<root/>trailing"));
  EXPECT_FALSE(doc.IsOpen());
  EXPECT_EQ(doc.ElementName(), nullptr);
  EXPECT_FALSE(doc.ToPath("a"));
  EXPECT_FALSE(doc.ToChild(nullptr));
  EXPECT_FALSE(doc.ToParent());
  EXPECT_FALSE(doc.ToNextSibling(nullptr));
}

// Builds the long runs of markup used below; a count of zero gives an empty string.
std::string Repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Balanced nesting, so a refusal is due to the depth and not to a missing end tag. Nested(2) is
// "<a><a></a></a>".
std::string Nested(int depth) { return Repeated("<a>", depth) + Repeated("</a>", depth); }

// TinyXML parses each element with a recursive call: nesting it would
// follow that deep must be refused before it starts, however the markup
// hides it, on a stack smaller than any thread of the program has.
TEST(XmlDocumentParse, RefusesNestingDeepEnoughToExhaustTheStack) {
  // The tags are never closed, so Parse would return false in the end anyway. What the test really
  // shows is that the refusal comes before the recursion: otherwise the small stack would overflow
  // first.
  const std::string open = Repeated("<a>", testing_support::kHiddenLevels);
  // The last two texts can be read in two ways. If the declaration ended at its first ">", the
  // tags after it would seem to sit in the value of r's attribute a; in fact that ">" is quoted
  // and the tags are real. In the other, "&#85;" is "U", so the encoding is UTF-8 and the byte C3
  // takes the quote after it into one character. The value then ends at the next double quote, and
  // the tags again become elements.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"plain", open},
      {"declaration before the root", "<?xml version=\"><r a='\"?>" + open + "'/>"},
      {"declaration naming UTF-8 by a reference",
       "<?xml version='1.0' encoding='&#85;TF-8'?><r a=\"\xC3\" b='\">" + open + "'/>"},
  };
  // The shared markup fragments need a root around them to stand as a document.
  for (const testing_support::HiddenNesting& hidden : testing_support::HiddenNestings())
    texts.emplace_back(hidden.how, "<r>" + hidden.markup + "</r>");
  ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes, [&texts] {
    for (const auto& text : texts) {
      XmlDocument doc;
      EXPECT_FALSE(doc.Parse(text.second.c_str())) << text.first;
      EXPECT_FALSE(doc.IsOpen()) << text.first;
    }
  }));
}

// How deep elements nest at and below `node` in a tree TinyXML built.
int TreeDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    deepest = std::max(deepest, TreeDepth(child));
  }
  // Text, comments and declarations pass their depth of 0 upward, so only elements add a level.
  return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

// Each way of writing a level is counted as TinyXML reads it: 256 levels
// parse, 257 are refused. TinyXML's own tree confirms what each level opens.
TEST(XmlDocumentParse, CountsTheLevelsTinyXmlOpens) {
  // In each case `open` must open exactly one level and `close` must end it. For a numeric
  // reference TinyXML searches ahead for ";" and then reads digits backwards to the nearest "x" or
  // "#". In "<a p='&#x' q=\"x1;'>" the reference therefore runs up to "x1;", the quote inside it
  // ends nothing, and the value stops at the later one. "<a>&#x</a>x1;" loses its end tag in the
  // same way and leaves a open.
  struct Case {
    const char* how;
    // Stands before the root and holds a declaration where the case needs a certain encoding. It
    // is also what selects the encoding argument of the reference parse below.
    std::string prefix;
    std::string open;
    std::string close;
  } cases[] = {
      {"plain", "", "<a>", "</a>"},
      {"quoted markup", "", "<a v='>' w=\"/>\" x=y>", "</a  >"},
      {"content that opens nothing", "",
       "<a><!-- <b> --><![CDATA[<c>]]><!DOCTYPE d><?pi e?>&lt;g>&#x3C;h&#62;", "</a>"},
      {"reference across a quote", "", "<a p='&#x' q=\"x1;'>", "</a>"},
      {"references across end tags", "", "<a>&#x</a>x1;", "</a>"},
      {"decimal reference across an end tag", "", "<a>&#</a>#1;", "</a>"},
      {"declaration with a quoted \">\"", "", "<?xml version=\"><b p='\"?><a>", "</a>"},
      {"UTF-8 lead byte before a quote", "", "<a p=\"\xC3\" q='\">", "</a>"},
      {"UTF-8 lead byte before an end tag", "", "<a>\xC3</a>", "</a>"},
      {"byte-order mark before a name", "",
       "<\xEF\xBB\xBF"
       "a>",
       "</a>"},
      {"lead byte after a declaration naming UTF-8 by a reference",
       "<?xml version='1.0' encoding='&#85;TF-8'?>", "<a p=\"\xC3\" q='\">", "</a>"},
      {"lead byte in a legacy encoding", "<?xml version='1.0' encoding='latin1'?>",
       "<a p=\"\xC3\" q='x'>", "</a>"},
  };
  struct Text {
    std::string what;
    std::string text;
    bool parses;
  };
  std::vector<Text> texts;
  for (const Case& c : cases) {
    // The two sides of the limit. The root r is one level itself, so the unit is repeated levels -
    // 1 times: 255 repeats give 256 levels and must parse, 256 repeats give 257 and must be
    // refused.
    for (int levels : {256, 257}) {
      const std::string text =
          c.prefix + "<r>" + Repeated(c.open, levels - 1) + Repeated(c.close, levels - 1) + "</r>";
      const std::string what = std::string(c.how) + ", " + std::to_string(levels) + " levels";
      // As XmlDocument has TinyXML read it: UTF-8 unless declared.
      TiXmlDocument reference;
      reference.Parse(text.c_str(), nullptr,
                      c.prefix.empty() ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_UNKNOWN);
      // TinyXML has to accept the text at both depths. Otherwise a refusal at 257 levels could
      // come from malformed markup and would say nothing about the limit.
      ASSERT_FALSE(reference.Error()) << what;
      // Guards the table itself: a unit that opened no level, or two, would be caught here before
      // XmlDocument is judged by it.
      ASSERT_EQ(TreeDepth(&reference), levels) << what;
      // Only the texts are collected here. The reference parse and TreeDepth recurse on the normal
      // stack, and the small stack is kept for XmlDocument alone.
      texts.push_back({what, text, levels <= 256});
    }
  }
  ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes, [&texts] {
    for (const Text& t : texts) {
      XmlDocument doc;
      EXPECT_EQ(doc.Parse(t.text.c_str()), t.parses) << t.what;
    }
  }));
}

// What TinyXML reads as text, a value, a comment or CDATA opens nothing,
// however many tags it seems to hold.
TEST(XmlDocumentParse, TagsTinyXmlReadsAsContentAreNotCounted) {
  // These tags are unclosed as well, so a text parses only if all of them are taken as content. A
  // check that merely counted "<a>" would refuse these documents.
  const std::string open = Repeated("<a>", testing_support::kHiddenLevels);
  // The last text is the counterpart of the UTF-8 one in the refusal test. Under ISO-8859-1 the
  // byte C3 is a character by itself, the quote after it ends the value of a, and the tags lie
  // inside the value of b.
  const std::pair<const char*, std::string> texts[] = {
      {"value", "<r v='" + open + "'/>"},
      {"comment and CDATA", "<r><!--" + open + "--><![CDATA[" + open + "]]></r>"},
      {"reference in text", "<r>&#x" + open + "x1;</r>"},
      {"lead byte in a legacy encoding",
       "<?xml version='1.0' encoding='ISO-8859-1'?><r a=\"\xC3\" b='\">" + open + "'/>"},
  };
  ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes, [&texts] {
    for (const auto& text : texts) {
      XmlDocument doc;
      EXPECT_TRUE(doc.Parse(text.second.c_str())) << text.first;
    }
  }));
}

// A UTF-8 lead byte announces more bytes than remain: the text ends at its
// terminator all the same. Bytes after the terminator that would close the
// document show whether the parser stepped over it.
TEST(XmlDocumentParse, SequenceCutByTheEndEndsTheText) {
  // `after` is chosen to fit the length the lead byte announces. E2 announces three bytes, so a
  // parser that trusted it would take E2, the terminator and "x", then find "\"/>" and accept the
  // document.
  struct Case {
    const char* text;
    const char* after;
  } cases[] = {
      {"<OlMFT><signature id=\"</OstselMFT\xC2", "\"/></OlMFT>"},
      {"<r a=\"\xE2", "x\"/>"},
      {"<r>\xF0", "xyz</r>"},
      {"<r><\xC3", "a/></r>"},
  };
  for (const Case& c : cases) {
    // The terminator is added as a single char, which keeps it inside the string, with `after`
    // following in the same buffer. A parser that steps over it still reads memory the string
    // owns, so the test fails on the result and not by chance.
    std::string buffer = std::string(c.text) + '\0' + c.after;
    XmlDocument doc;
    EXPECT_FALSE(doc.Parse(buffer.c_str())) << c.text;
    EXPECT_FALSE(doc.IsOpen());
  }
}

// References are turned into UTF-8 whether the encoding is declared, marked by a byte-order mark
// or not given at all: "&#x20AC;" becomes E2 82 AC and "&#233;" becomes C3 A9. The first expected
// value is split into two literals because a hex escape takes in all hex digits that follow, and
// "A" is one.
TEST(XmlDocumentParse, CharacterReferencesAreUnicode) {
  struct Case {
    const char* text;
    const char* value;
  } cases[] = {
      {"<r v='&#x20AC;&#233;A'/>",
       "\xE2\x82\xAC\xC3\xA9"
       "A"},
      {"\xEF\xBB\xBF<r v='&#x20AC;'/>", "\xE2\x82\xAC"},
      {"<?xml version='1.0' encoding='UTF-8'?><r v='&#x20AC;'/>", "\xE2\x82\xAC"},
      {"  <r v='pl\xC3\xA4yer'/>", "pl\xC3\xA4yer"},
  };
  for (const Case& c : cases) {
    XmlDocument doc(c.text);
    ASSERT_TRUE(doc.IsOpen()) << c.text;
    EXPECT_EQ(Attribute(doc, "v"), c.value) << c.text;
  }
}

// A path starts below the root wherever the cursor stands, so "Log" is found from inside login,
// while "Root" is a miss. Names are compared whole, so "Log" does not stop at login and "Logi"
// matches neither. The first match in document order wins, here NAME with v='1'.
TEST(XmlDocumentNavigation, PathsMatchWholeNamesInAnyCase) {
  XmlDocument doc("<Root><Log/><login><other/><NAME v='1'/><name v='2'/></login></Root>");
  ASSERT_TRUE(doc.IsOpen());
  ASSERT_TRUE(doc.ToPath("Login::Name"));
  EXPECT_STREQ(doc.ElementName(), "NAME");
  EXPECT_EQ(Attribute(doc, "v"), "1");

  ASSERT_TRUE(doc.ToPath("Log"));
  EXPECT_STREQ(doc.ElementName(), "Log");

  // Near misses: a cut-off name, an empty part at either end, and the root's own name.
  struct Case {
    const char* path;
  } misses[] = {{"Logi"}, {"Login::"}, {"Login::Name::"}, {"Root"}, {"::Login"}, {"Login::Nam"}};
  for (const Case& c : misses) {
    // Puts the cursor on a known element before each miss, so the check after it shows that a
    // failed ToPath moves nothing.
    ASSERT_TRUE(doc.ToPath("Log"));
    EXPECT_FALSE(doc.ToPath(c.path)) << c.path;
    EXPECT_STREQ(doc.ElementName(), "Log") << c.path;
  }
}

// ToChild compares case exactly, unlike ToPath, so it passes over Item and lands on item. Null
// stands for the first child element of whatever name.
TEST(XmlDocumentNavigation, ChildIsCaseSensitiveAndParentStopsAtRoot) {
  XmlDocument doc("<root><Item/><item id='x'/></root>");
  ASSERT_TRUE(doc.ToChild("item"));
  EXPECT_EQ(Attribute(doc, "id"), "x");
  EXPECT_FALSE(doc.ToChild(nullptr));  // no children
  ASSERT_TRUE(doc.ToParent());
  EXPECT_STREQ(doc.ElementName(), "root");
  // The root has no parent to move to: the call fails and the cursor stays, so a loop that climbs
  // until ToParent fails ends on the root.
  EXPECT_FALSE(doc.ToParent());
  EXPECT_STREQ(doc.ElementName(), "root");
  ASSERT_TRUE(doc.ToChildPath(nullptr));
  EXPECT_STREQ(doc.ElementName(), "Item");
}

// The step matches names as paths do, whole and in any case: F counts as f, ff does not, and
// comments and text between the elements are passed over.
TEST(XmlDocumentNavigation, SiblingWalkVisitsEachMatchInOrder) {
  XmlDocument doc(
      "<m><files><f n='1'/><x n='skip'/><!-- c --><F n='2'/>text<ff n='no'/><f "
      "n='3'/></files></m>");
  ASSERT_TRUE(doc.ToPath("files::f"));
  std::string seen;
  // ToPath already stands on the first match, so the body runs before the first step. A plain
  // while loop would miss n='1'.
  do {
    seen += Attribute(doc, "n") + ",";
  } while (doc.ToNextSibling("f"));
  EXPECT_EQ(seen, "1,2,3,");
  EXPECT_EQ(Attribute(doc, "n"), "3");  // a failed step leaves the cursor

  ASSERT_TRUE(doc.ToPath("files::f"));
  seen.clear();
  do {
    seen += Attribute(doc, "n") + ",";
  } while (doc.ToNextSibling(nullptr));
  // With null the walk takes in all five elements, including x and ff, but still not the comment
  // or the text.
  EXPECT_EQ(seen, "1,skip,2,no,3,");

  // The walk never climbs out of the parent.
  ASSERT_TRUE(doc.ToPath("files"));
  EXPECT_FALSE(doc.ToNextSibling(nullptr));
  EXPECT_STREQ(doc.ElementName(), "files");
}

TEST(XmlDocumentNavigation, PositionBringsTheCursorBack) {
  XmlDocument doc("<r><s n='a'><p><q/></p></s><s n='b'/></r>");
  ASSERT_TRUE(doc.ToPath("s"));
  // Remembers s so that the walk can go on from there after a descent. From q, two levels further
  // down, the step to the next s would find no sibling.
  XmlDocument::Position stage = doc.GetPosition();
  ASSERT_TRUE(doc.ToChildPath("p::q"));
  ASSERT_TRUE(doc.SetPosition(stage));
  ASSERT_TRUE(doc.ToNextSibling("S"));
  EXPECT_EQ(Attribute(doc, "n"), "b");
  // A default-made position names no element. It is refused, and the cursor stays on the second s.
  EXPECT_FALSE(doc.SetPosition(XmlDocument::Position()));
  EXPECT_EQ(Attribute(doc, "n"), "b");
}

TEST(XmlDocumentAttributes, TextNeedsRoomForItsTerminator) {
  XmlDocument doc("<r v='abcd' e=''/>");
  char buffer[8];
  // Filled with a non-zero byte, so a missing terminator would show up in the string comparison.
  std::memset(buffer, 'z', sizeof(buffer));
  // "abcd" needs five bytes, four characters and the terminator: size 4 fails, size 5 is just
  // enough. The empty value still needs one byte.
  EXPECT_FALSE(doc.GetAttribute("v", buffer, 4));
  EXPECT_TRUE(doc.GetAttribute("v", buffer, 5));
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_TRUE(doc.GetAttribute("e", buffer, 1));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(doc.GetAttribute("missing", buffer, sizeof(buffer)));
  EXPECT_FALSE(doc.GetAttribute(nullptr, buffer, sizeof(buffer)));
}

// Follows the rules of strtoul with a 32-bit result. Values too large are clamped, and a minus
// sign wraps the value around: "-4294967295" gives 4294967296 - 4294967295 = 1. "-4294967296" is
// already out of range before the sign counts, so it is clamped. Characters after the number make
// the call fail, even a trailing blank. The empty text succeeds with 0, while blanks alone or a
// lone sign fail.
TEST(XmlDocumentAttributes, UnsignedNumbersReadAsThirtyTwoBitUnsignedLong) {
  struct Case {
    const char* text;
    bool hex;
    bool ok;
    // Checked when the call fails too, since the number read so far is still stored: "12x" returns
    // false and leaves 12.
    uint32_t value;
  } cases[] = {
      {"12x", false, false, 12},
      {"4294967295", false, true, 0xFFFFFFFFu},
      {"4294967296", false, true, 0xFFFFFFFFu},  // clamped, not 0
      {"99999999999999999999999", false, true, 0xFFFFFFFFu},
      {"", false, true, 0},
      {" \t7", false, true, 7},
      {"+8", false, true, 8},
      {"-1", false, true, 0xFFFFFFFFu},
      {"-4294967295", false, true, 1},
      {"-4294967296", false, true, 0xFFFFFFFFu},
      {"  ", false, false, 0},
      {"-", false, false, 0},
      {"7 ", false, false, 7},
      {"ff", true, true, 0xFF},
      {"0xFf", true, true, 0xFF},
      {"0x", true, false, 0},
      {"1z", true, false, 1},
      {"a", true, true, 10},
      {"100000000", true, true, 0xFFFFFFFFu},
      {"ffffffff", true, true, 0xFFFFFFFFu},
      {"x", true, false, 0},
  };
  for (const Case& c : cases) {
    std::string text = std::string("<r v=\"") + c.text + "\"/>";
    XmlDocument doc(text.c_str());
    ASSERT_TRUE(doc.IsOpen()) << text;
    // A start value that no case expects, so a call that leaves the output untouched is noticed.
    uint32_t value = 12345;
    const bool ok = c.hex ? doc.GetAttributeHex("v", &value) : doc.GetAttributeUInt("v", &value);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Signed reads are more lenient than unsigned ones: " -12abc" succeeds with -12, whereas "1000abc"
// fails as unsigned, though 1000 is stored. Both clamp at the ends of their range, and a signed
// text without leading digits fails.
TEST(XmlDocumentAttributes, SixtyFourBitAndSignedNumbers) {
  XmlDocument doc(
      "<r big='18446744073709551615' over='18446744073709551616' part='1000abc' "
      "neg=' -12abc' word='abc' huge='99999999999' low='-99999999999'>  42 rest</r>");
  uint64_t u64 = 0;
  EXPECT_TRUE(doc.GetAttributeUInt64("big", &u64));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_TRUE(doc.GetAttributeUInt64("over", &u64));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_FALSE(doc.GetAttributeUInt64("part", &u64));
  EXPECT_EQ(u64, 1000u);
  EXPECT_FALSE(doc.GetAttributeUInt64("missing", &u64));

  int32_t i = 7;
  EXPECT_TRUE(doc.GetAttributeInt("neg", &i));
  EXPECT_EQ(i, -12);
  EXPECT_FALSE(doc.GetAttributeInt("word", &i));
  EXPECT_TRUE(doc.GetAttributeInt("huge", &i));
  EXPECT_EQ(i, INT32_MAX);
  EXPECT_TRUE(doc.GetAttributeInt("low", &i));
  EXPECT_EQ(i, INT32_MIN);

  EXPECT_TRUE(doc.GetTextInt(&i));
  EXPECT_EQ(i, 42);
  // Having no child differs from having a child without digits. The empty c makes GetTextInt fail,
  // while r, whose first child is an element, succeeds with 0. Code that uses the result must not
  // take success as proof that a number was there.
  XmlDocument empty("<r><c/>x</r>");
  ASSERT_TRUE(empty.ToChild("c"));
  EXPECT_FALSE(empty.GetTextInt(&i));
  ASSERT_TRUE(empty.ToParent());
  EXPECT_TRUE(empty.GetTextInt(&i));  // first child is an element: no digits
  EXPECT_EQ(i, 0);
}

// CreatePath works from the cursor, not from the root, and leaves the cursor on the last element
// of the path. The steps back to the parent between the calls are therefore part of the set-up.
TEST(XmlDocumentChanges, CreatePathReusesOnlyWholeNames) {
  ScratchDir dir;
  XmlDocument doc(dir.Path("new.xml").c_str(), true, "Root");
  ASSERT_TRUE(doc.IsOpen());
  // This element is here as a trap: a lookup by prefix would take "ab" for the "A" of the next
  // path.
  ASSERT_TRUE(doc.CreatePath("ab", false));
  ASSERT_TRUE(doc.ToParent());

  ASSERT_TRUE(doc.CreatePath("A::B", false));
  EXPECT_STREQ(doc.ElementName(), "B");
  ASSERT_TRUE(doc.ToParent());
  EXPECT_STREQ(doc.ElementName(), "A");
  ASSERT_TRUE(doc.ToParent());

  // An existing path is walked, not duplicated; alwaysCreateLast adds one.
  ASSERT_TRUE(doc.CreatePath("a::b", false));
  EXPECT_STREQ(doc.ElementName(), "B");
  ASSERT_TRUE(doc.ToPath("A"));
  ASSERT_TRUE(doc.CreatePath("b", true));
  EXPECT_STREQ(doc.ElementName(), "b");
  // Goes back to the first B and counts on from it: one more match is the element just added, and
  // a third would mean that the earlier walk had made a duplicate.
  ASSERT_TRUE(doc.ToPath("A::B"));
  ASSERT_TRUE(doc.ToNextSibling("b"));
  EXPECT_FALSE(doc.ToNextSibling("b"));

  ASSERT_TRUE(doc.ToPath("A"));
  // Names are cut to 255 characters, so this request for 300 still succeeds, but under a shorter
  // name than was asked for.
  std::string longName(300, 'n');
  ASSERT_TRUE(doc.CreatePath(longName.c_str(), false));
  EXPECT_EQ(std::string(doc.ElementName()), std::string(255, 'n'));

  // A path with an empty part creates nothing.
  ASSERT_TRUE(doc.ToPath("A"));
  EXPECT_FALSE(doc.CreatePath("x::::y", false));
  EXPECT_FALSE(doc.CreatePath("x::", false));
  EXPECT_STREQ(doc.ElementName(), "A");
  // Shows that the path is checked before the first part is created; otherwise x would be left
  // behind by the two failed calls.
  EXPECT_FALSE(doc.ToChildPath("x"));
}

// Parsed text refuses additions, attribute changes, removal and saving until SetWritable is
// called. Being writable still does not give it a file name, so Save needs one.
TEST(XmlDocumentChanges, ReadOnlyDocumentsRefuseChanges) {
  XmlDocument doc("<r><a/></r>");
  EXPECT_FALSE(doc.CreatePath("b", false));
  EXPECT_FALSE(doc.SetAttribute("k", "v"));
  ASSERT_TRUE(doc.ToChild("a"));
  EXPECT_FALSE(doc.RemoveCurrent());
  EXPECT_FALSE(doc.Save("/nonexistent/x.xml"));
  EXPECT_FALSE(doc.Save(nullptr));

  doc.SetWritable();
  EXPECT_TRUE(doc.SetAttribute("k", "v"));
  EXPECT_EQ(Attribute(doc, "k"), "v");
  EXPECT_FALSE(doc.Save(nullptr));  // a parsed text has no file name
}

// After a removal the cursor moves to the parent, so repeated calls work their way up: b, then a,
// and then the root would be next. The root is refused, which keeps the document from ending up
// without an element.
TEST(XmlDocumentChanges, RemoveCurrentNeverRemovesTheRoot) {
  XmlDocument doc("<r><a><b/></a><c/></r>");
  doc.SetWritable();
  EXPECT_FALSE(doc.RemoveCurrent());
  EXPECT_STREQ(doc.ElementName(), "r");
  ASSERT_TRUE(doc.ToPath("a::b"));
  ASSERT_TRUE(doc.RemoveCurrent());
  EXPECT_STREQ(doc.ElementName(), "a");
  ASSERT_TRUE(doc.RemoveCurrent());
  EXPECT_STREQ(doc.ElementName(), "r");
  ASSERT_TRUE(doc.ToChild(nullptr));
  EXPECT_STREQ(doc.ElementName(), "c");
}

// The root name passed in is used when the file does not exist, and null falls back to "config".
// Save with null writes to the path the document was opened with.
TEST(XmlDocumentFiles, MissingFileOpensWritableWithANewRoot) {
  ScratchDir dir;
  struct Case {
    const char* root;
    const char* expected;
  } cases[] = {{"PatchConfig", "PatchConfig"}, {nullptr, "config"}};
  for (const Case& c : cases) {
    const std::string path = dir.Path(std::string("missing_") + c.expected + ".xml");
    XmlDocument doc(path.c_str(), true, c.root);
    ASSERT_TRUE(doc.IsOpen());
    EXPECT_TRUE(doc.IsWritable());
    EXPECT_STREQ(doc.ElementName(), c.expected);
    ASSERT_TRUE(doc.CreatePath("Login", false));
    ASSERT_TRUE(doc.SetAttribute("name", "pl\xC3\xA4yer"));
    ASSERT_TRUE(doc.Save(nullptr));

    // Opened read-only, where a missing file would leave the document closed. That it opens at all
    // proves the save reached the disk.
    XmlDocument back(path.c_str(), false, nullptr);
    ASSERT_TRUE(back.IsOpen());
    EXPECT_FALSE(back.IsWritable());
    EXPECT_STREQ(back.ElementName(), c.expected);
    ASSERT_TRUE(back.ToPath("login"));
    EXPECT_EQ(Attribute(back, "name"), "pl\xC3\xA4yer");
  }
}

TEST(XmlDocumentFiles, ReadOnlyOnMissingOrMalformedFileIsClosed) {
  ScratchDir dir;
  const std::string malformed = dir.WriteFile("bad.xml", "<r><a></r>");
  const std::string trailing = dir.WriteFile("trail.xml", "<r/>junk");
  const std::string twoRoots = dir.WriteFile("two.xml", "<r/><r/>");
  // Without write access no root is made up, even though a name for one is passed. Closed
  // documents must also refuse moves, with null as well as with a path.
  for (const std::string& path : {dir.Path("none.xml"), malformed, trailing, twoRoots}) {
    XmlDocument doc(path.c_str(), false, "r");
    EXPECT_FALSE(doc.IsOpen()) << path;
    EXPECT_FALSE(doc.ToPath("a"));
    EXPECT_FALSE(doc.ToChildPath(nullptr));
  }
  // Writable: a malformed file that left a root element is not taken over.
  for (const std::string& path : {malformed, twoRoots}) {
    // Opening a broken file for writing must neither turn it into an empty document nor touch its
    // bytes, or the user's content would be lost on the next save.
    const std::string before = ScratchDir::ReadFile(path);
    XmlDocument doc(path.c_str(), true, "r");
    EXPECT_FALSE(doc.IsOpen()) << path;
    EXPECT_EQ(ScratchDir::ReadFile(path), before) << path;
  }
}

// A path with a backslash as separator has to reach the same file. Saving keeps the byte-order
// mark but writes no carriage returns, so a loaded file with Windows line ends does not come back
// byte for byte.
TEST(XmlDocumentFiles, LoadsWithBackslashesAndCarriageReturns) {
  ScratchDir dir;
  dir.WriteFile("cfg.xml", "\xEF\xBB\xBF<r>\r\n  <Item v='1'/>\r\n</r>\r\n");
  std::string path = dir.path() + "\\cfg.xml";
  XmlDocument doc(path.c_str(), true, nullptr);
  ASSERT_TRUE(doc.IsOpen());
  ASSERT_TRUE(doc.ToPath("item"));
  ASSERT_TRUE(doc.SetAttribute("v", "2"));
  ASSERT_TRUE(doc.Save(nullptr));
  const std::string saved = ScratchDir::ReadFile(dir.Path("cfg.xml"));
  EXPECT_EQ(saved.compare(0, 3, "\xEF\xBB\xBF"), 0) << "byte-order mark kept";
  EXPECT_EQ(saved.find('\r'), std::string::npos);
  XmlDocument back(dir.Path("cfg.xml").c_str(), false, nullptr);
  ASSERT_TRUE(back.ToPath("Item"));
  EXPECT_EQ(Attribute(back, "v"), "2");
}

TEST(XmlDocumentFiles, UnreadableExistingFileIsNotReplaced) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("busy.xml", "<r><keep/></r>");
  // A writer holds the file, so reading it is refused.
  platform::FileHandle holder =
      platform::OpenFile(path.c_str(), platform::kFileReadWrite, platform::kOpenExisting);
  ASSERT_NE(holder, platform::kNoFile);
  // A file that exists but cannot be read must not be treated like a missing one. With write
  // access and a root name given, that mistake would produce a new document whose save wipes out
  // the content.
  XmlDocument doc(path.c_str(), true, "r");
  EXPECT_FALSE(doc.IsOpen());
  platform::CloseFile(holder);
  EXPECT_EQ(ScratchDir::ReadFile(path), "<r><keep/></r>");
}

TEST(XmlDocumentFiles, SaveToANewNameAndAFailedSaveKeepTheOldFile) {
  ScratchDir dir;
  const std::string original = "<r><old/></r>";
  const std::string path = dir.WriteFile("user.xml", original);
  XmlDocument doc(path.c_str(), true, nullptr);
  ASSERT_TRUE(doc.IsOpen());
  ASSERT_TRUE(doc.CreatePath("new", false));
  // Makes the output far larger than the 64 bytes allowed below, so the write is sure to stop
  // before its end.
  ASSERT_TRUE(doc.SetAttribute("v", std::string(20000, 'v').c_str()));

  // The disk "fills up" after 64 bytes: the save fails part-way through.
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit to make a save fail part-way";
#endif
  bool saved;
  {
    // The limit lives only for this block. The checks and the further saves after it need to write
    // normally.
    testing_support::ScopedFileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    saved = doc.Save(nullptr);
  }

  EXPECT_FALSE(saved);
  EXPECT_EQ(ScratchDir::ReadFile(path), original);
  int32_t entries = 0;
  // Called without a buffer, just for the number of entries. ".", ".." and user.xml make three, so
  // a fourth would be a leftover from the failed save.
  ListDirectory(WideString(dir.path().c_str()), nullptr, &entries);
  EXPECT_LE(entries, 3) << "a temporary file was left behind (. and .. aside)";

  // The same document saves under a new name, which it then keeps.
  ASSERT_TRUE(doc.Save(dir.Path("copy.xml").c_str()));
  XmlDocument copy(dir.Path("copy.xml").c_str(), false, nullptr);
  ASSERT_TRUE(copy.ToPath("new"));
  // One byte more than the value, for the terminator. The comparison below goes through c_str,
  // which leaves that byte out.
  std::string value(20001, '\0');
  ASSERT_TRUE(copy.GetAttribute("v", &value[0], value.size()));
  EXPECT_EQ(value.c_str(), std::string(20000, 'v'));
  // Changes the document after it was saved under the new name. Save with null must now write
  // copy.xml, which gains w="1", while user.xml keeps its first content.
  ASSERT_TRUE(doc.SetAttribute("w", "1"));
  ASSERT_TRUE(doc.Save(nullptr));
  EXPECT_EQ(ScratchDir::ReadFile(path), original);
  EXPECT_NE(ScratchDir::ReadFile(dir.Path("copy.xml")).find("w=\"1\""), std::string::npos);

  EXPECT_FALSE(doc.Save(dir.Path("no/such/folder.xml").c_str()));
  EXPECT_EQ(ScratchDir::ReadFile(path), original);
}

// ---- big lists parsed on several threads

// Counts thread starts; fails them when asked. While it lives, a thread
// pool of its own, as wide as the program's, is installed, so that the
// starts of its first use are seen.
class CountingStarter : public platform::ThreadStarter {
 public:
  // Members are set up in the order they are declared, so the counting starter is installed before
  // the pool is built, and the pool is complete before it is handed out.
  explicit CountingStarter(bool fail)
      : fail_(fail),
        previous_(platform::SetThreadStarter(this)),
        pool_(platform::ProcessorCount() - 1),
        previousPool_(GenThread::SetParallelPool(&pool_)) {}
  ~CountingStarter() override {
    // Undone in reverse: first the program's pool comes back so that no new work arrives here,
    // then this pool is stopped, and only then does the old starter return. In another order, work
    // could reach a stopped pool or a start could go to a starter being destroyed.
    GenThread::SetParallelPool(previousPool_);
    pool_.Stop();
    platform::SetThreadStarter(previous_);
  }
  platform::Thread* Start(platform::ThreadRoutine routine, void* arg) override {
    // Counted before the outcome is decided, so a test can tell that threads were asked for even
    // when none is given.
    ++starts;
    return fail_ ? nullptr : platform::SystemThreadStarter()->Start(routine, arg);
  }
  // Atomic, as starts may be requested from more than one thread. It is declared before the
  // private members and so is already zero when the constructor installs this object.
  std::atomic<int> starts{0};

 private:
  bool fail_;
  platform::ThreadStarter* previous_;
  GenThread::ParallelPool pool_;
  GenThread::ParallelPool* previousPool_;
};

// A manifest-like text of about 1.3 MB: `head`, a list of 4096 entries
// (every seventh named "g", each with a child), then `tail`. Entry
// `oddOne` (when not negative) gets `odd` as extra attributes.
std::string BigList(const std::string& head, const std::string& tail, int oddOne = -1,
                    const std::string& odd = "") {
  std::string text = head;
  const std::string value(220, 'Q');
  // Each entry's start tag is formatted here and is cut at 511 characters, so `odd` has to stay
  // short. The long value is added to the string outside this buffer.
  char line[512];
  for (int i = 0; i < 4096; ++i) {
    // Entries 6, 13, 20 and so on are named g. A walk by name therefore has to skip six entries at
    // a time and crosses the places where the list is cut.
    const char* name = i % 7 == 6 ? "g" : "f";
    std::snprintf(line, sizeof(line), "\n   <%s n=\"d/file%05d &amp; &#x20AC;.bin\" k='%d'%s>",
                  name, i, i, i == oddOne ? odd.c_str() : "");
    text += line;
    text += "<sig id=\"2\" v=\"" + value + "\"/></" + name + ">";
  }
  return text + "\n" + tail;
}

const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OstrelMFT>\n <manifest>\n  <files>";
const char kTail[] = "  </files>\n  <packs><p n='x'>5</p></packs>\n </manifest>\n</OstrelMFT>\n";

// Every element through the cursor, in document order: name, attributes,
// leading number of the first child, then the children; checks that each
// child leads back to its parent.
void Dump(XmlDocument* doc, std::string* out) {
  out->append("<").append(doc->ElementName());
  for (const char* name : {"n", "k", "id", "v"}) {
    char buffer[512];
    if (doc->GetAttribute(name, buffer, sizeof(buffer)))
      out->append(" ").append(name).append("=").append(buffer);
  }
  // An element whose first child is another element reads as 0, so list entries show " #0" while
  // their empty sig shows no number. Both trees must agree on this detail as well.
  int32_t number = 0;
  if (doc->GetTextInt(&number)) out->append(" #").append(std::to_string(number));
  out->append(">");
  const XmlDocument::Position here = doc->GetPosition();
  if (doc->ToChild(nullptr)) {
    do {
      const XmlDocument::Position child = doc->GetPosition();
      Dump(doc, out);
      // Returns to the child before stepping on, so the walk also relies on stored positions and
      // not just on the recursion leaving the cursor in place.
      doc->SetPosition(child);
    } while (doc->ToNextSibling(nullptr));
    EXPECT_TRUE(doc->ToParent());
    // Compares the element itself and not its name, since a child from a separately parsed part
    // could lead to a different node of the same name.
    EXPECT_EQ(doc->GetPosition().element, here.element);
  }
  doc->SetPosition(here);
  // The end mark keeps the nesting visible: without it, a child and a next sibling would give the
  // same text.
  out->append("</>");
}

// A closed document gives an empty string, so two refused texts compare as equal; whether they are
// open has to be checked separately.
std::string Dump(XmlDocument* doc) {
  std::string out;
  if (doc->IsOpen()) Dump(doc, &out);
  return out;
}

TEST(XmlDocumentBigList, ReadsTheSameAsTheOnePieceParse) {
  if (platform::ProcessorCount() < 2)
    GTEST_SKIP() << "one processor: every text is parsed in one piece";
  // Deep nesting in one entry that the cut points do not see.
  std::string hidden = BigList(kHead, kTail);
  // The text "k='5'" with its closing quote occurs first in entry 5, and the 5 added is its
  // length, so the insertion lands right after that attribute. Read quote by quote, the tags sit
  // in the value of b. Read as TinyXML does, the reference runs to "x1;", the value ends there and
  // the tags become elements.
  hidden.insert(hidden.find("k='5'") + 5,
                " a='&#x' b=\"x1;'>" + Repeated("<a>", testing_support::kHiddenLevels) + "\"");
  struct Case {
    const char* what;
    std::string text;
    // False means that the text must not be split: a legacy encoding, a comment between the
    // entries, or 300 nested elements, which is over the limit of 256.
    bool apart;  // parsed on several threads
  } cases[] = {
      {"declared UTF-8", BigList(kHead, kTail), true},
      {"byte-order mark", "\xEF\xBB\xBF" + BigList("<OstrelMFT><manifest><files>", kTail), true},
      {"the list is the root", BigList("<files>", "</files>"), true},
      {"two lists",
       BigList(kHead, "</files><packs><p n='y'><files>" +
                          BigList("", "</files></p></packs></manifest></OstrelMFT>")),
       true},
      {"duplicate attribute late in the list", BigList(kHead, kTail, 4000, " k='1'"), true},
      {"legacy encoding",
       BigList("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><files>", "</files></r>", 5,
               " x='\xE9'"),
       false},
      {"comment in the list", BigList(kHead, "<!-- c -->" + std::string(kTail)), false},
      {"elements nested too deep", BigList(kHead, Nested(300) + kTail), false},
      {"nesting hidden in an entry", hidden, true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.WriteFile("big.xml", c.text);
    XmlDocument reference(path.c_str(), false, nullptr);  // files are parsed in one piece
    // Made anew for each case, so the count starts at zero and its unused pool has to start
    // threads. A pool already running would show no starts.
    CountingStarter starter(false);
    XmlDocument doc;
    EXPECT_EQ(doc.Parse(c.text.c_str()), reference.IsOpen()) << c.what;
    EXPECT_EQ(starter.starts > 0, c.apart) << c.what;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two very long dumps.
    EXPECT_TRUE(Dump(&doc) == Dump(&reference)) << c.what;
  }
}

TEST(XmlDocumentBigList, NamedWalksAndPathsCrossThePartsOfTheList) {
  if (platform::ProcessorCount() < 2)
    GTEST_SKIP() << "one processor: every text is parsed in one piece";
  const std::string text = BigList(kHead, kTail);
  CountingStarter starter(false);
  XmlDocument doc(text.c_str());
  ASSERT_TRUE(doc.IsOpen());
  ASSERT_GT(starter.starts, 0);
  ASSERT_TRUE(doc.ToPath("manifest::FILES::g::sig"));
  EXPECT_EQ(Attribute(doc, "id"), "2");
  ASSERT_TRUE(doc.ToPath("manifest::files"));
  // The cursor is placed with the exact name, as ToChild needs, but the steps below use "G", as
  // siblings match in any case.
  ASSERT_TRUE(doc.ToChild("g"));
  int walked = 0;
  do {
    // The nth match, counted from zero, is entry 7n + 6: 6, 13 and so on up to 584 * 7 + 6 = 4094.
    // A match lost or repeated at a cut would shift the numbers from there on.
    EXPECT_EQ(Attribute(doc, "k"), std::to_string(walked * 7 + 6));
    ++walked;
  } while (doc.ToNextSibling("G"));
  // 4096 / 7 is 585 in whole numbers, which is the number of complete groups of seven, each with
  // one g at its end.
  EXPECT_EQ(walked, 4096 / 7);
  // From the list's last child back up and on to the list's sibling.
  ASSERT_TRUE(doc.ToParent());
  EXPECT_STREQ(doc.ElementName(), "files");
  ASSERT_TRUE(doc.ToNextSibling(nullptr));
  EXPECT_STREQ(doc.ElementName(), "packs");
  ASSERT_TRUE(doc.ToChildPath("p"));
  int32_t number = 0;
  EXPECT_TRUE(doc.GetTextInt(&number));
  EXPECT_EQ(number, 5);
}

TEST(XmlDocumentBigList, WithoutThreadsOrMadeWritableItIsTheSameDocument) {
  if (platform::ProcessorCount() < 2)
    GTEST_SKIP() << "one processor: every text is parsed in one piece";
  const std::string text = BigList(kHead, kTail);
  ScratchDir dir;
  XmlDocument reference(dir.WriteFile("in.xml", text).c_str(), false, nullptr);
  const std::string expected = Dump(&reference);
  {
    // No thread can be started here, yet threads are asked for. The parse has to finish on the
    // calling thread with the same result.
    CountingStarter starter(true);
    XmlDocument doc;
    ASSERT_TRUE(doc.Parse(text.c_str()));
    EXPECT_GT(starter.starts, 0);
    EXPECT_TRUE(Dump(&doc) == expected);
  }
  XmlDocument doc(text.c_str());
  // Joins the separately parsed parts into one tree, which saving needs. The dump checks the
  // joined tree, and comparing the saved files also covers what a dump leaves out, such as the
  // declaration.
  doc.SetWritable();
  EXPECT_TRUE(Dump(&doc) == expected);
  ASSERT_TRUE(doc.Save(dir.Path("apart.xml").c_str()));
  reference.SetWritable();
  ASSERT_TRUE(reference.Save(dir.Path("whole.xml").c_str()));
  EXPECT_TRUE(ScratchDir::ReadFile(dir.Path("apart.xml")) ==
              ScratchDir::ReadFile(dir.Path("whole.xml")));
}

// Joining the parts replaces the list's nodes: the cursor moves with its
// element, and a position taken inside the list before is refused instead
// of pointing at freed nodes.
TEST(XmlDocumentBigList, MadeWritableInsideTheListTheCursorFollows) {
  if (platform::ProcessorCount() < 2)
    GTEST_SKIP() << "one processor: every text is parsed in one piece";
  const std::string text = BigList(kHead, kTail);
  CountingStarter starter(false);
  XmlDocument doc(text.c_str());
  ASSERT_TRUE(doc.IsOpen());
  ASSERT_GT(starter.starts, 0);
  ASSERT_TRUE(doc.ToPath("manifest::files"));
  const XmlDocument::Position list = doc.GetPosition();
  ASSERT_TRUE(doc.ToChild(nullptr));
  // Starting from entry 0, 3000 steps lead to the entry with k='3000', far enough in to lie beyond
  // the first part of the list.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(doc.ToNextSibling(nullptr));
  const XmlDocument::Position entry = doc.GetPosition();
  // The cursor is one level below the entry, so the joining has to carry over a place inside an
  // entry and not merely the entry's number.
  ASSERT_TRUE(doc.ToChild("sig"));

  doc.SetWritable();
  EXPECT_STREQ(doc.ElementName(), "sig");
  ASSERT_TRUE(doc.ToParent());
  EXPECT_EQ(Attribute(doc, "k"), "3000");
  ASSERT_TRUE(doc.ToNextSibling(nullptr));
  EXPECT_EQ(Attribute(doc, "k"), "3001");
  // Both old positions are refused, even the one taken on the list element itself, and the failed
  // calls leave the cursor on entry 3001. Positions needed after SetWritable have to be taken
  // again, as `joined` is below.
  EXPECT_FALSE(doc.SetPosition(entry));
  EXPECT_FALSE(doc.SetPosition(list));
  EXPECT_EQ(Attribute(doc, "k"), "3001");
  // Changes land in the joined tree.
  ASSERT_TRUE(doc.SetAttribute("k", "changed"));
  ASSERT_TRUE(doc.ToParent());
  EXPECT_STREQ(doc.ElementName(), "files");
  const XmlDocument::Position joined = doc.GetPosition();
  ASSERT_TRUE(doc.ToPath("manifest::packs"));
  EXPECT_TRUE(doc.SetPosition(joined));
  EXPECT_STREQ(doc.ElementName(), "files");
}

// Reading the runs of a list on several threads: every child once, in
// order when the runs are joined, with what lies below each child, and the
// cursor where it was; a view can be neither left nor made writable.
class RunDumps : public XmlDocument::iRunReader {
 public:
  // `views` is true when the list has several runs and ReadRun is given restricted views. With a
  // single run the reader gets the document itself, where the calls to SetWritable and ToParent
  // would really take effect.
  RunDumps(size_t runs, bool views) : dumps(runs), calls(0), views_(views) {}
  // May run on several threads at once. Each call writes only to dumps[run], a slot of its own in
  // a vector that is never resized, so no lock is needed; only the shared count is atomic.
  void ReadRun(size_t run, XmlDocument* view) override {
    ++calls;
    if (views_) {
      view->SetWritable();
      EXPECT_FALSE(view->IsWritable());
      EXPECT_FALSE(view->ToParent());
    }
    // The view starts on the list element, and its children are just those of this run. The
    // sibling walk ends at the end of the run, so nothing is read twice.
    if (!view->ToChild(nullptr)) return;
    do {
      Dump(view, &dumps[run]);
    } while (view->ToNextSibling(nullptr));
  }
  std::vector<std::string> dumps;
  std::atomic<int> calls;

 private:
  const bool views_;
};

TEST(XmlDocumentBigList, RunsOfTheListReadOnThreadsJoinToTheWholeList) {
  const std::string text = BigList(kHead, kTail);
  ScratchDir dir;
  XmlDocument reference(dir.WriteFile("big.xml", text).c_str(), false, nullptr);
  ASSERT_TRUE(reference.ToPath("manifest::files"));
  std::string expected;
  ASSERT_TRUE(reference.ToChild(nullptr));
  do {
    Dump(&reference, &expected);
  } while (reference.ToNextSibling(nullptr));
  // Back on the list element, as RunCount and ReadRuns refer to the children of the element under
  // the cursor.
  ASSERT_TRUE(reference.ToParent());
  // One run is read through the document itself.
  RunDumps whole(reference.RunCount(), false);
  EXPECT_EQ(reference.ReadRuns(&whole), 1u);
  EXPECT_TRUE(whole.dumps[0] == expected);
  EXPECT_STREQ(reference.ElementName(), "files");

  for (bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "on threads" : "no thread to be had");
    // Parsed before the starter below is installed, so the list is in parts even in the round
    // where no thread can be had. Only the reading is then left without threads.
    XmlDocument doc(text.c_str());
    ASSERT_TRUE(doc.ToPath("manifest::files"));
    const size_t runs = doc.RunCount();
    if (platform::ProcessorCount() >= 2) {
      EXPECT_GT(runs, 1u);
    }
    CountingStarter starter(!threads);
    RunDumps read(runs, runs > 1);
    EXPECT_EQ(doc.ReadRuns(&read), runs);
    EXPECT_EQ(read.calls, static_cast<int>(runs));
    std::string joined;
    // Joined by run number and not by the order in which the threads finished, which is what makes
    // the result match the document order.
    for (const std::string& dump : read.dumps) joined += dump;
    EXPECT_TRUE(joined == expected);
    EXPECT_STREQ(doc.ElementName(), "files");
    // The views were each asked to become writable; that must not have reached the document they
    // belong to.
    EXPECT_FALSE(doc.IsWritable());
    // The list's sibling has a single run.
    ASSERT_TRUE(doc.ToNextSibling(nullptr));
    EXPECT_EQ(doc.RunCount(), 1u);
  }
  XmlDocument closed;
  EXPECT_EQ(closed.RunCount(), 0u);
  // With no document open there are no runs, so the null reader is not called.
  EXPECT_EQ(closed.ReadRuns(nullptr), 0u);
}

}  // namespace
