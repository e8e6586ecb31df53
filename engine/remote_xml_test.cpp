#include "engine/remote_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_document.h"
#include "tests/support/capturing_logger.h"

namespace PatchClient {
namespace {

std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e a='>'>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST(RemoteXmlDepth, CountsElementsOnly) {
  struct Case {
    std::string text;
    int depth;
  } cases[] = {
      {"<a/>", 0},
      {"<a></a>", 1},
      {"<?xml version='1.0'?><a><b/><c x=\"/>\"><d /></c></a>", 2},
      {"<a><!-- <b><c><d> --><![CDATA[<x><y>]]></a>", 1},
      {Nested(10), 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlNestingDepth(c.text.data(), c.text.size(), 64), c.depth) << c.text;
  }
  // The scan stops once the limit is passed.
  const std::string deep = Nested(1000);
  EXPECT_EQ(XmlNestingDepth(deep.data(), deep.size(), 64), 65);
}

TEST(RemoteXmlParse, RefusesOversizeAndDeepTextsWithALogLine) {
  testing_support::CapturingLogger log;
  XmlDocument doc("<old/>");

  std::string large = "<r>" + std::string(kRemoteXmlMaxBytes, ' ') + "</r>";
  EXPECT_EQ(ParseRemoteXml(large.data(), large.size(), "productlist", &log, &doc),
            kRemoteXmlTooLarge);
  EXPECT_FALSE(doc.IsOpen());
  EXPECT_TRUE(log.Contains("Refused remote file [productlist]: [4194311] bytes is more than "
                           "the limit of [4194304].", 1))
      << log.Dump();

  log.Clear();
  const std::string deep = Nested(kRemoteXmlMaxDepth + 1);
  EXPECT_EQ(ParseRemoteXml(deep.data(), deep.size(), "game.prod.sig", &log, &doc),
            kRemoteXmlTooDeep);
  EXPECT_TRUE(log.Contains("Refused remote file [game.prod.sig]: elements nest deeper than [64] "
                           "levels.", 1))
      << log.Dump();

  log.Clear();
  const std::string limit = Nested(kRemoteXmlMaxDepth);
  EXPECT_EQ(ParseRemoteXml(limit.data(), limit.size(), "x", &log, &doc), kRemoteXmlOk);
  EXPECT_TRUE(doc.IsOpen());

  const std::string cases[] = {"", "<a>", "<a/>tail", std::string("<a/>\0<b/>", 9)};
  for (const std::string& text : cases) {
    EXPECT_EQ(ParseRemoteXml(text.data(), text.size(), "x", &log, &doc), kRemoteXmlMalformed)
        << text;
    EXPECT_FALSE(doc.IsOpen());
  }
  EXPECT_TRUE(log.Texts().empty()) << log.Dump();

  const std::string good = "<r><productList/></r>";
  EXPECT_EQ(ParseRemoteXml(good.data(), good.size(), "x", nullptr, &doc), kRemoteXmlOk);
  EXPECT_TRUE(doc.ToPath("productList"));
}

}  // namespace
}  // namespace PatchClient
