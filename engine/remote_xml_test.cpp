/*
 * Tests the depth count and the size, depth and syntax checks of ParseRemoteXml with texts at and
 * just past the limits. A last test damages sample records with a seeded number sequence and
 * passes what still parses to the manifest, product and product list readers; it asserts nothing
 * and passes by running to its end.
 */
#include "engine/remote_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_document.h"
#include "engine/manifest_info.h"
#include "engine/patch_list.h"
#include "engine/product_description.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/hidden_nesting.h"

namespace PatchClient {
namespace {

// The quoted ">" in each start tag must not be taken for the tag's end. Nested(2) gives two start
// tags followed by two end tags.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e a='>'>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

// A self-closing element adds no level, so "<a/>" counts 0. In the third text a and c make 2: b
// and d close themselves, and the "/>" inside the quoted value does not close c. Tags within
// comments and CDATA sections are not counted.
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
    EXPECT_EQ(XmlElementDepth(c.text.c_str(), 64), c.depth) << c.text;
  }
  // The scan stops once the limit is passed.
  const std::string deep = Nested(1000);
  EXPECT_EQ(XmlElementDepth(deep.c_str(), 64), 65);
}

TEST(RemoteXmlParse, RefusesOversizeAndDeepTextsWithALogLine) {
  testing_support::CapturingLogger log;
  // Starts open, so the IsOpen check after the first refusal shows that the old content was
  // dropped.
  XmlDocument doc("<old/>");

  // The blanks alone fill the limit; the 7 bytes of the r tags bring the size to 4194304 + 7 =
  // 4194311, the number expected in the log line.
  std::string large = "<r>" + std::string(kRemoteXmlMaxBytes, ' ') + "</r>";
  EXPECT_EQ(ParseRemoteXml(large.data(), large.size(), "productlist", &log, &doc),
            kRemoteXmlTooLarge);
  EXPECT_FALSE(doc.IsOpen());
  EXPECT_TRUE(
      log.Contains("Refused remote file [productlist]: [4194311] bytes is more than "
                   "the limit of [4194304].",
                   1))
      << log.Dump();

  log.Clear();
  const std::string deep = Nested(kRemoteXmlMaxDepth + 1);
  EXPECT_EQ(ParseRemoteXml(deep.data(), deep.size(), "game.prod.sig", &log, &doc),
            kRemoteXmlTooDeep);
  EXPECT_TRUE(
      log.Contains("Refused remote file [game.prod.sig]: elements nest deeper than [64] "
                   "levels.",
                   1))
      << log.Dump();

  // Levels hidden from a simpler reading of the markup count as well.
  for (const testing_support::HiddenNesting& hidden :
       testing_support::HiddenNestings(kRemoteXmlMaxDepth + 1)) {
    log.Clear();
    const std::string text = "<r>" + hidden.markup + "</r>";
    EXPECT_EQ(ParseRemoteXml(text.data(), text.size(), "x", &log, &doc), kRemoteXmlTooDeep)
        << hidden.how;
  }

  log.Clear();
  // Exactly 64 levels pass, as only a depth above the limit is refused. The document is left open
  // for the malformed texts that follow.
  const std::string limit = Nested(kRemoteXmlMaxDepth);
  EXPECT_EQ(ParseRemoteXml(limit.data(), limit.size(), "x", &log, &doc), kRemoteXmlOk);
  EXPECT_TRUE(doc.IsOpen());

  // The explicit length 9 keeps the 0 byte and the "<b/>" behind it; built from the bare literal,
  // the string would end after "<a/>" and parse.
  const std::string cases[] = {"", "<a>", "<a/>tail", std::string("<a/>\0<b/>", 9)};
  for (const std::string& text : cases) {
    EXPECT_EQ(ParseRemoteXml(text.data(), text.size(), "x", &log, &doc), kRemoteXmlMalformed)
        << text;
    EXPECT_FALSE(doc.IsOpen());
  }
  // Malformed texts are refused without a log line, unlike those over a limit.
  EXPECT_TRUE(log.Texts().empty()) << log.Dump();

  const std::string good = "<r><productList/></r>";
  EXPECT_EQ(ParseRemoteXml(good.data(), good.size(), "x", nullptr, &doc), kRemoteXmlOk);
  EXPECT_TRUE(doc.ToPath("productList"));
}

// Network records are outside input: whatever the damage, parsing and
// reading them as any record must neither crash nor read out of bounds.
TEST(RemoteXmlParse, RandomlyDamagedRecordsAreReadSafely) {
  // One sample for each reader called below, taken in turn by round % 3.
  const std::string bases[] = {
      "<doc><Manifest>"
      "<manifestrepos><repo url='m1'/></manifestrepos><filerepos><repo url='f1'/></filerepos>"
      "<files><f n='a' ul='10' cl='8' ct='1' t='5' rh='ab'><sig id='2' v='AQID'/></f></files>"
      "<packs><p rpath='data' name='data.yav' nodelete='1'><fsig id='2' v='AQID'/>"
      "<files><f ph='1' sh='2' ul='1f' ml='4' mc='9' ft='0'/></files></p></packs>"
      "<delete><f n='old.dll'/></delete><manifests><manifest n='sub.xml' ul='10'/></manifests>"
      "</Manifest></doc>",
      "<OstrelMFT><product serial='12' maxpatchsize='100' launchenabled='false'>"
      "<manifestrepos><repo url='m'/></manifestrepos><filerepos><repo url='f'/></filerepos>"
      "<stages><stage name='s' priority='a' verifyunpacked='1'><completion><pause/></completion>"
      "<packages><package name='p' rpath='r' priority='2'><criteria><MatchInvert>"
      "<MatchVariable name='os' value='win'/></MatchInvert><MatchAll/></criteria>"
      "<manifest n='m.xml'/></package></packages></stage></stages></product></OstrelMFT>",
      "<r><productList><prod name='a' description='d' prodfile='a.prod'>"
      "<manifestrepos><repo url='u'/></manifestrepos><depends><product name='b' "
      "description='e' prodfile='b.prod'><manifestrepos><repo url='v'/></manifestrepos>"
      "</product></depends></prod></productList></r>",
  };
  // The explicit 0 is one of the characters to pick from; the "- 1" at its use leaves out only the
  // literal's own terminator.
  const char kSpecial[] = "<>/='\"&!?-[] \0";
  uint32_t seed = 4242;
  // The fixed seed gives the same numbers on each run. The shift drops the low 8 bits, which
  // repeat after short periods in a generator that wraps at a power of two.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Hostile numbers and texts, put into attribute values.
  const std::string junk[] = {
      "ffffffffffff", "-1", "99999999999999999999999", std::string(600, 'A'), "=", "0x", " "};
  for (int round = 0; round < 5000; ++round) {
    std::string text = bases[round % 3];
    // Mostly edits that keep the markup, so that much of the damage still
    // parses and reaches the record readers.
    const int edits = 1 + next() % 3;
    for (int i = 0; i < edits; ++i) {
      const size_t at = next() % text.size();
      const size_t quote = text.find('\'', at);
      switch (next() % 10) {
        case 0: text[at] = kSpecial[next() % (sizeof kSpecial - 1)]; break;
        case 1: text[at] = static_cast<char>(next()); break;
        case 2: text.erase(at, 1 + next() % 8); break;
        case 3: text.insert(at, text.substr(next() % text.size(), 1 + next() % 40)); break;
        case 4: text[at] = "0123456789abcdefzZ"[next() % 18]; break;
        // Half of the draws, 5 to 9, come here. After an opening quote the junk leads the value,
        // so url='m1' can become url='-1m1'; after a closing quote it lands between attributes.
        // With no quote left the edit does nothing.
        default:
          if (quote != std::string::npos) text.insert(quote + 1, junk[next() % 7]);
          break;
      }
      // Keeps the size above 0 for the remainders taken by the next edit and by the cut below.
      if (text.empty()) text = "<";
    }
    // About one text in 16 is cut short, possibly to nothing.
    if (next() % 16 == 0) text.resize(next() % text.size());
    XmlDocument doc;
    if (ParseRemoteXml(text.data(), text.size(), "fuzz.xml", nullptr, &doc) != kRemoteXmlOk) {
      continue;
    }
    // Lookups and readers may move the cursor, so each of the three attempts starts again from
    // this position.
    const XmlDocument::Position root = doc.GetPosition();
    if (doc.ToPath("manifest")) {
      PatchList list;
      list.ReadXml(&doc);
    }
    doc.SetPosition(root);
    if (doc.ToPath("product")) {
      ManifestInfo info;
      info.ReadXml(&doc);
      // Sorted too, since the priorities may come from damaged text.
      SortStagesByPriority(&info.stages);
    }
    doc.SetPosition(root);
    if (ToProductList(&doc)) {
      std::vector<ProductSpec> products;
      ReadProductList(&doc, &products);
    }
  }
}

}  // namespace
}  // namespace PatchClient
