/*
 * Checks condition trees from XML text to final answer, and the variable snapshot they are
 * evaluated against. The evaluation, reading and writing tests parse fragments through
 * ReadCondition, whose result outlives the document it came from. The creation and snapshot tests
 * call the functions directly, the latter with a real variable store instead of a hand-made map.
 */
#include "engine/criteria.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/variable_store.h"
#include "foundation/xml_document.h"
#include "tests/support/wide_string_printer.h"

namespace PatchClient {
namespace {

// Reads `inner` as the children of a "criteria" element, as a package does.
std::unique_ptr<iCriterion> ReadCondition(const std::string& inner) {
  XmlDocument doc(("<r><criteria>" + inner + "</criteria></r>").c_str());
  if (!doc.ToPath("criteria")) return nullptr;
  // MatchAll can read the wrapper because ReadXml looks at the children and not at the current
  // element's name. Conditions side by side must therefore all hold.
  std::unique_ptr<iCriterion> all(new MatchAll());
  if (!all->ReadXml(&doc)) return nullptr;
  EXPECT_STREQ(doc.ElementName(), "criteria");
  return all;
}

// The keys are written in lower case because this map bypasses the store. "empty" exists with no
// characters, unlike a variable that is not set.
VariableMap Variables() {
  VariableMap variables;
  variables[WideString(u"system.os.name")] = WideString(u"Windows");
  variables[WideString(u"system.lang")] = WideString(u"en");
  variables[WideString(u"empty")] = WideString(u"");
  return variables;
}

// With system.lang set to "en", the deeply nested case resolves from the inside out: the match is
// true, the inner inversion false, the MatchAll around that false and the outer inversion true.
TEST(CriteriaEvaluate, Table) {
  struct Case {
    const char* xml;
    bool holds;
  } cases[] = {
      {"", true},
      {"<MatchVariable name='System.OS.Name' value='WINDOWS'/>", true},
      {"<MatchVariable name='system.os.name' value='Windows 7'/>", false},
      {"<MatchVariable name='unset.variable' value=''/>", false},
      {"<MatchInvert><MatchVariable name='unset.variable' value='x'/></MatchInvert>", true},
      {"<MatchVariable name='empty' value=''/>", true},
      {"<matchall><MatchVariable name='system.lang' value='EN'/>"
       "<MATCHVARIABLE name='system.os.name' value='windows'/></matchall>",
       true},
      {"<MatchAll><MatchVariable name='system.lang' value='de'/>"
       "<MatchVariable name='system.os.name' value='windows'/></MatchAll>",
       false},
      // Only the first child of an inversion counts.
      {"<MATCHINVERT><MatchVariable name='system.lang' value='de'/>"
       "<MatchVariable name='system.lang' value='en'/></MATCHINVERT>",
       true},
      {"<MatchInvert><MatchAll/></MatchInvert>", false},
      // Nesting to any depth.
      {"<MatchInvert><MatchAll><MatchInvert><MatchAll>"
       "<MatchVariable name='system.lang' value='en'/></MatchAll></MatchInvert>"
       "</MatchAll></MatchInvert>",
       true},
      {"<!-- note --><MatchVariable name='system.lang' value='en'/>text", true},
  };
  const VariableMap variables = Variables();
  for (const Case& c : cases) {
    std::unique_ptr<iCriterion> condition = ReadCondition(c.xml);
    ASSERT_NE(condition, nullptr) << c.xml;
    EXPECT_EQ(condition->Evaluate(variables), c.holds) << c.xml;
    // A clone is a deep copy that answers the same.
    std::unique_ptr<iCriterion> clone = condition->Clone();
    // The original goes first, so the clone's answer below cannot lean on nodes the two share.
    condition.reset();
    EXPECT_EQ(clone->Evaluate(variables), c.holds) << c.xml;
  }
}

// Element names ignore case but attribute names do not, hence "Name" among the failures. The byte
// C3 starts a two-byte UTF-8 sequence that is never completed. In the last case the first child
// reads well, yet its unknown sibling spoils the whole list.
TEST(CriteriaRead, UnreadableConditions) {
  const std::string long512(512, 'v');
  const std::string cases[] = {
      "<MatchAny/>",
      "<MatchAll><MatchVariables name='a' value='b'/></MatchAll>",
      "<MatchInvert/>",
      "<MatchInvert>text only</MatchInvert>",
      "<MatchVariable name='a'/>",
      "<MatchVariable value='b'/>",
      "<MatchVariable Name='a' value='b'/>",
      "<MatchVariable name='a' value='" + long512 + "'/>",
      "<MatchVariable name='a' value='\xC3'/>",
      "<MatchVariable name='a' value='b'/><Unknown/>",
  };
  for (const std::string& xml : cases) EXPECT_EQ(ReadCondition(xml), nullptr) << xml;
  // 511 bytes is the longest value accepted, one less than the 512 refused above.
  EXPECT_NE(ReadCondition("<MatchVariable name='a' value='" + std::string(511, 'v') + "'/>"),
            nullptr);
}

// "Match" and "MatchAllx" show that neither a prefix nor a longer name is enough.
TEST(CriteriaCreate, ByNameInAnyCase) {
  EXPECT_STREQ(CreateCriterion("matchall")->ElementName(), "MatchAll");
  EXPECT_STREQ(CreateCriterion("MATCHINVERT")->ElementName(), "MatchInvert");
  EXPECT_STREQ(CreateCriterion("MatchVariable")->ElementName(), "MatchVariable");
  EXPECT_EQ(CreateCriterion("MatchAllx"), nullptr);
  EXPECT_EQ(CreateCriterion("Match"), nullptr);
  EXPECT_EQ(CreateCriterion(nullptr), nullptr);
}

TEST(CriteriaWrite, WrittenTreeReadsBackTheSame) {
  std::unique_ptr<iCriterion> condition = ReadCondition(
      "<MatchVariable name='System.Lang' value='En'/>"
      "<MatchInvert><MatchAll><MatchVariable name='a' value='1'/></MatchAll></MatchInvert>");
  ASSERT_NE(condition, nullptr);
  XmlDocument out("<r/>");
  out.SetWritable();
  ASSERT_TRUE(out.CreatePath("criteria", false));
  ASSERT_TRUE(condition->WriteXml(&out));
  EXPECT_STREQ(out.ElementName(), "criteria");
  ASSERT_TRUE(out.ToPath("criteria::MatchVariable"));
  char buffer[32];
  ASSERT_TRUE(out.GetAttribute("name", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "system.lang");  // stored lower-cased
  // ReadXml reads the children of the current element, so the cursor must climb from MatchVariable
  // back to criteria.
  ASSERT_TRUE(out.ToParent());
  std::unique_ptr<iCriterion> back(new MatchAll());
  ASSERT_TRUE(back->ReadXml(&out));
  struct Check {
    const char* lang;
    const char* a;
    bool holds;
  } checks[] = {{"en", "0", true}, {"EN", "1", false}, {"de", "0", false}};
  // The tree requires lang to equal "En" in any case and a not to equal "1". So "en" with "0"
  // holds, "EN" with "1" fails on the inversion, and "de" with "0" fails on the first condition.
  for (const Check& c : checks) {
    VariableMap variables;
    variables[WideString(u"system.lang")] = WideString(c.lang);
    variables[WideString(u"a")] = WideString(c.a);
    EXPECT_EQ(condition->Evaluate(variables), c.holds);
    EXPECT_EQ(back->Evaluate(variables), c.holds);
  }
}

TEST(CriteriaVariables, SnapshotFromTheStore) {
  std::unique_ptr<iVariableStore> store(CreateVariableStore());
  store->set(u"System.OS.Name", u"Win32");
  store->set(u"nothing", nullptr);
  VariableMap variables;
  // Must be gone afterwards: the snapshot replaces the map instead of merging into it.
  variables[WideString(u"stale")] = WideString(u"x");
  SnapshotVariables(store.get(), &variables);
  EXPECT_EQ(variables.count(WideString(u"stale")), 0u);
  EXPECT_EQ(variables[WideString(u"system.os.name")], WideString(u"Win32"));
  // The constructor lower-cases this name to fit the stored key, while the value is folded only
  // during the comparison.
  MatchVariable os(WideString(u"SYSTEM.OS.NAME"), WideString(u"win32"));
  EXPECT_TRUE(os.Evaluate(variables));
  // A variable set from a null text matches no value, not even "".
  MatchVariable nothing(WideString(u"nothing"), WideString(u""));
  EXPECT_FALSE(nothing.Evaluate(variables));
}

}  // namespace
}  // namespace PatchClient
