/*
 * Checks which lists FindXmlListSplits picks from small texts, where their offsets land, and which
 * inputs make it return false. ListOf repeats one child between two strings, and its result can be
 * the child of another call, which is how nested lists are built. Offsets are checked against the
 * text found at them, not against hand-counted positions.
 */
#include "foundation/xml_split.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `count` children "<f .../>" inside `open` ... `close`.
std::string ListOf(const std::string& open, const std::string& child, int count,
                   const std::string& close) {
  std::string text = open;
  for (int i = 0; i < count; ++i) text += child;
  return text + close;
}

TEST(XmlListSplit, FindsTheLongestPlainList) {
  // The value "/>" would end the tag too early in a scan that did not skip quoted values. The
  // newline after each child is whitespace and must not disqualify the list.
  const std::string text = "<?xml version=\"1.0\"?><!-- c --><r><a><x/><x/></a><m><files>" +
                           ListOf("", "<f n='a&gt;b' v=\"/>\"><s v='1'/></f>\n", 5, "") +
                           "</files></m></r>";
  std::vector<XmlListSplit> splits;
  // With a minimum of 3 only files qualifies: r and a have two children each, m and each f one.
  ASSERT_TRUE(FindXmlListSplits(text.c_str(), text.size(), 3, 4, &splits));
  ASSERT_EQ(splits.size(), 1u);
  const XmlListSplit& split = splits[0];
  ASSERT_EQ(split.childStarts.size(), 5u);
  EXPECT_EQ(text.compare(split.childStarts[0], 3, "<f "), 0);
  EXPECT_EQ(text.compare(split.contentEnd, 8, "</files>"), 0);
  EXPECT_EQ(text[split.contentBegin - 1], '>');
  EXPECT_EQ(split.path, (std::vector<uint32_t>{0, 1, 0}));  // r, its second child m, files
}

TEST(XmlListSplit, TakesTheLongestListsThatDoNotHoldEachOther) {
  // "outer" holds four lists of three; "b" (five) and "c" (four) stand
  // beside it.
  const std::string inner = ListOf("<l>", "<f/>", 3, "</l>");
  const std::string text = "<r>" + ListOf("<outer>", inner, 4, "</outer>") +
                           ListOf("<b>", "<f/>", 5, "</b>") + ListOf("<c>", "<f/>", 4, "</c>") +
                           "</r>";
  // In the first case b (5) is taken first, then outer and c (4 each); r and the inner lists
  // overlap one of these and are dropped. Sorting by position then puts outer before b.
  struct Case {
    size_t minChildren;
    size_t maxLists;
    std::vector<std::vector<uint32_t>> paths;
  } cases[] = {
      {3, 8, {{0, 0}, {0, 1}, {0, 2}}},  // "outer" rather than its shorter lists
      {4, 1, {{0, 1}}},
      {5, 8, {{0, 1}}},  // "r" holds three
      {6, 8, {}},
  };
  for (const Case& c : cases) {
    std::vector<XmlListSplit> splits;
    EXPECT_EQ(FindXmlListSplits(text.c_str(), text.size(), c.minChildren, c.maxLists, &splits),
              !c.paths.empty());
    std::vector<std::vector<uint32_t>> paths;
    for (const XmlListSplit& split : splits) {
      paths.push_back(split.path);
      for (size_t start : split.childStarts) EXPECT_EQ(text[start], '<');
    }
    if (!c.paths.empty()) {
      EXPECT_EQ(paths, c.paths) << c.minChildren << " " << c.maxLists;
    }
  }
}

// Each case but the last repeats its child four times, above the minimum of 3, so the count cannot
// be why it fails.
TEST(XmlListSplit, GivesUpOnMarkupItDoesNotFollow) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"comment in the list", ListOf("<r>", "<f/>", 4, "<!-- x --></r>")},
      {"CDATA", ListOf("<r>", "<f/>", 4, "<![CDATA[x]]></r>")},
      {"instruction inside", ListOf("<r>", "<f/>", 4, "<?pi x?></r>")},
      {"text between children", ListOf("<r>", "<f/>x", 4, "</r>")},
      {"unquoted attribute", ListOf("<r>", "<f a=1/>", 4, "</r>")},
      {"unterminated value", ListOf("<r>", "<f/>", 4, "<f a='1/></r>")},
      {"end tag of another name", ListOf("<r>", "<f></g>", 4, "</r>")},
      {"unclosed root", ListOf("<r>", "<f/>", 4, "")},
      {"unknown node", ListOf("<r>", "<1f/>", 4, "</r>")},
      {"doctype", ListOf("<!DOCTYPE r><r>", "<f/>", 4, "</r>")},
      {"text after the root", ListOf("<r>", "<f/>", 4, "</r>x")},
      {"too few children", ListOf("<r>", "<f/>", 2, "</r>")},
  };
  for (const Case& c : cases) {
    std::vector<XmlListSplit> splits;
    EXPECT_FALSE(FindXmlListSplits(c.text.c_str(), c.text.size(), 3, 4, &splits)) << c.what;
  }
}

// The root's four f and the outermost a would make a list, so only the depth can cause the
// refusal.
TEST(XmlListSplit, RefusesNestingDeeperThanTheParseAllows) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  const std::string text = ListOf("<r>", "<f/>", 4, deep + "</r>");
  std::vector<XmlListSplit> splits;
  EXPECT_FALSE(FindXmlListSplits(text.c_str(), text.size(), 3, 4, &splits));
}

}  // namespace
