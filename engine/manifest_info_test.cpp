/*
 * Checks the reading of product files and the priority sorts by building small XML texts and
 * comparing the parsed records. Package, Stage and ProductFile nest their strings from the inside
 * out, and Read parses the result and holds document, records and outcome together. The tests go
 * from product attributes and required lists through stages to packages, then to sorting. Several
 * cases pin down parsing at its edges: trailing letters, overflow, hex digits and letter case.
 */
#include "engine/manifest_info.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_document.h"
#include "tests/support/hidden_nesting.h"
#include "tests/support/sized_stack.h"

namespace PatchClient {
namespace {

// Without these two required lists ManifestInfo::ReadXml returns false before it reaches the
// stages.
const char kLists[] =
    "<manifestrepos><repo url='m'/></manifestrepos><filerepos><repo url='f'/></filerepos>";

std::string ProductFile(const std::string& attributes, const std::string& stages) {
  return "<OstrelMFT><product " + attributes + ">" + kLists + "<stages>" + stages +
         "</stages></product></OstrelMFT>";
}

std::string Stage(const std::string& attributes, const std::string& packages = "") {
  return "<stage " + attributes + "><packages>" + packages + "</packages></stage>";
}

std::string Package(const std::string& attributes, const std::string& children = "") {
  return "<package " + attributes + ">" + children + "</package>";
}

// Parses a text and reads its product element at once. ok is false both when the path is not found
// and when ReadXml fails, and info keeps what was read up to then.
struct Read {
  explicit Read(const std::string& xml) : doc(xml.c_str()) {
    ok = doc.ToPath("product") && info.ReadXml(&doc);
  }
  XmlDocument doc;
  ManifestInfo info;
  bool ok = false;
};

TEST(ManifestInfoRead, ProductAttributes) {
  // Numbers are taken from the leading digits: 7x gives 7 and abc gives 0, while
  // 18446744073709551616, which is 2 to the 64th, clamps to UINT64_MAX. Only the word false, in
  // either letter case, turns launchEnabled off, so 0 and falsey leave it on.
  struct Case {
    const char* attributes;
    uint64_t serial, forceCheck, maxPatchSize;
    bool launchEnabled;
    const char* launchFile;
  } cases[] = {
      {"", 0, 0, 0, true, nullptr},
      {"serial='12' forcecheckserial='7x' maxpatchsize='1000abc'", 12, 7, 1000, true, nullptr},
      {"maxpatchsize='abc' serial='18446744073709551616'", UINT64_MAX, 0, 0, true, nullptr},
      {"launchenabled='FALSE' launchfile='game.exe'", 0, 0, 0, false, "game.exe"},
      {"launchenabled='false'", 0, 0, 0, false, nullptr},
      {"launchenabled='0'", 0, 0, 0, true, nullptr},
      {"launchenabled='falsey'", 0, 0, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    Read r(ProductFile(c.attributes, ""));
    ASSERT_TRUE(r.ok) << c.attributes;
    EXPECT_EQ(r.info.serial, c.serial) << c.attributes;
    EXPECT_EQ(r.info.forceCheckSerial, c.forceCheck) << c.attributes;
    EXPECT_EQ(r.info.maxPatchSize, c.maxPatchSize) << c.attributes;
    EXPECT_EQ(r.info.launchEnabled, c.launchEnabled) << c.attributes;
    EXPECT_STREQ(r.info.launchFile.get(), c.launchFile) << c.attributes;
  }
}

TEST(ManifestInfoRead, RequiredLists) {
  // Each document leaves out one of manifestrepos, filerepos and stages, in that order; an empty
  // element would satisfy the requirement.
  const char* documents[] = {
      "<r><product><filerepos/><stages/></product></r>",
      "<r><product><manifestrepos/><stages/></product></r>",
      "<r><product><manifestrepos/><filerepos/></product></r>",
  };
  for (const char* text : documents) {
    Read r(text);
    EXPECT_FALSE(r.ok) << text;
  }
  Read ok("<r><product><MANIFESTREPOS/><FileRepos/><Stages/></product></r>");
  EXPECT_TRUE(ok.ok);
}

// Nesting that a simpler scan than TinyXML's misses makes a product file
// malformed, on a stack smaller than any thread of the program has.
TEST(ManifestInfoRead, HiddenDeepNestingIsMalformed) {
  for (const testing_support::HiddenNesting& hidden : testing_support::HiddenNestings()) {
    const std::string text =
        ProductFile("serial='3'", Stage("name='s'", Package("name='p'", hidden.markup)));
    // Both start as true, so the expectations below fail unless the lambda ran and overwrote them.
    bool read = true;
    bool open = true;
    ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes, [&] {
      Read r(text);
      read = r.ok;
      open = r.doc.IsOpen();
    }));
    EXPECT_FALSE(read) << hidden.how;
    // The package has no rpath, so read would be false for a well-formed text too; open being
    // false is what shows that the document itself was rejected.
    EXPECT_FALSE(open) << hidden.how;
  }
}

TEST(StageRead, PriorityVerifyAndCompletion) {
  // Priorities are hex: a is 10, 10 is 16, and x is no number, so the default 10 stays.
  // verifyunpacked is decimal: 0 and 00 give false, and text such as no keeps the default true.
  struct Case {
    const char* attributes;
    int32_t priority;
    bool verify;
  } cases[] = {
      {"name='s'", 10, true},
      {"name='s' priority='a'", 10, true},
      {"name='s' priority='10'", 16, true},
      {"name='s' priority='x'", 10, true},
      {"name='s' priority='ffffffff'", -1, true},
      {"name='s' priority='100000000'", -1, true},  // clamps to ffffffff
      {"name='s' verifyunpacked='0'", 10, false},
      {"name='s' verifyunpacked='00'", 10, false},
      {"name='s' verifyunpacked='no'", 10, true},
      {"name='s' verifyunpacked='2'", 10, true},
  };
  for (const Case& c : cases) {
    Read r(ProductFile("", Stage(c.attributes)));
    ASSERT_TRUE(r.ok) << c.attributes;
    ASSERT_EQ(r.info.stages.size(), 1u);
    EXPECT_EQ(r.info.stages[0].priority, c.priority) << c.attributes;
    EXPECT_EQ(r.info.stages[0].verifyUnpacked, c.verify) << c.attributes;
  }
  // The first stage shows that flag names ignore case, the second that restartIfPatchedNot is not
  // taken for restartIfPatched by its prefix.
  Read flags(ProductFile("",
                         "<stage name='s'><completion><RESTARTIFPATCHED/></completion>"
                         "<packages/></stage>"
                         "<stage name='t'><completion><pause/><restartIfPatchedNot/>"
                         "</completion><packages/></stage>"));
  ASSERT_TRUE(flags.ok);
  EXPECT_FALSE(flags.info.stages[0].pause);
  EXPECT_TRUE(flags.info.stages[0].restartIfPatched);
  EXPECT_TRUE(flags.info.stages[1].pause);
  EXPECT_FALSE(flags.info.stages[1].restartIfPatched);
}

TEST(StageRead, StageWithoutPackagesOrNameIsKeptAndReadingGoesOn) {
  // The second stage lacks packages and the third lacks a name, yet both take their place, so
  // indexes still follow the document.
  Read r(ProductFile("", Stage("name='one'", Package("name='p' rpath='r'")) +
                             "<stage name='two'/>" + "<stage priority='5'><packages/></stage>" +
                             Stage("name='four'")));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.info.stages.size(), 4u);
  EXPECT_EQ(r.info.stages[0].packages.size(), 1u);
  EXPECT_STREQ(r.info.stages[1].name.get(), "two");
  EXPECT_TRUE(r.info.stages[1].packages.empty());
  EXPECT_EQ(r.info.stages[2].name.get(), nullptr);
  EXPECT_STREQ(r.info.stages[3].name.get(), "four");
}

// A product file whose package cannot be read must not count as read: the
// package would be skipped silently and the run would report success.
TEST(StageRead, BrokenPackageFailsTheProductFile) {
  // In order: no name, no rpath, an unknown criterion, a MatchVariable without a value and a
  // MatchInvert with nothing to invert.
  const std::string broken[] = {
      Package("rpath='r'"),
      Package("name='p'"),
      Package("name='p' rpath='r'", "<criteria><MatchNothing/></criteria>"),
      Package("name='p' rpath='r'",
              "<downloadcriteria><MatchVariable name='a'/></downloadcriteria>"),
      Package("name='p' rpath='r'", "<criteria><MatchInvert/></criteria>"),
  };
  for (const std::string& package : broken) {
    Read r(ProductFile("", Stage("name='s'", Package("name='ok' rpath='r'") + package)));
    EXPECT_FALSE(r.ok) << package;
    // The stage is read directly here, because ManifestInfo::ReadXml does not pass packageFailed
    // on to its caller.
    XmlDocument doc(ProductFile("", Stage("name='s'", package)).c_str());
    ASSERT_TRUE(doc.ToPath("product::stages::stage"));
    StageInfo stage;
    bool packageFailed = false;
    EXPECT_FALSE(stage.ReadXml(&doc, &packageFailed));
    EXPECT_TRUE(packageFailed);
  }
}

TEST(PackageRead, FieldsCriteriaAndManifest) {
  // The first package sets each field, with 1z read as priority 1 and ul as hex, so 20 means 32.
  // The second gives text that is no number, so priority is 0 and noDelete stays false.
  Read r(ProductFile(
      "", Stage("name='s'",
                Package("name='p' rpath='data/p' priority='1z' nodelete='1'",
                        "<criteria><MatchVariable name='System.OS.Name' value='Win32'/></criteria>"
                        "<downloadcriteria/>"
                        "<manifest n='p.xml' ul='20' ct='1' cl='8'/>") +
                    Package("name='q' rpath='q' priority='zz' nodelete='yes'"))));
  ASSERT_TRUE(r.ok);
  const StageInfo& stage = r.info.stages[0];
  ASSERT_EQ(stage.packages.size(), 2u);
  const PackageInfo& p = stage.packages[0];
  EXPECT_STREQ(p.name.get(), "p");
  EXPECT_STREQ(p.repositoryPath.get(), "data/p");
  EXPECT_EQ(p.priority, 1u);
  EXPECT_TRUE(p.noDelete);
  ASSERT_NE(p.criteria, nullptr);
  ASSERT_NE(p.downloadCriteria, nullptr);  // empty: holds
  EXPECT_STREQ(p.manifest.name.get(), "p.xml");
  EXPECT_EQ(p.manifest.uncompressedLength, 0x20u);
  EXPECT_EQ(p.manifest.storedLength, 8u);
  EXPECT_EQ(p.manifest.compressionType, 1);

  VariableMap variables;
  // The file has System.OS.Name and Win32, so the match has to hold despite the different case of
  // both name and value.
  variables[WideString(u"system.os.name")] = WideString(u"WIN32");
  EXPECT_TRUE(p.criteria->Evaluate(variables));
  EXPECT_TRUE(p.downloadCriteria->Evaluate(VariableMap()));
  EXPECT_FALSE(p.criteria->Evaluate(VariableMap()));

  const PackageInfo& q = stage.packages[1];
  EXPECT_EQ(q.priority, 0u);
  EXPECT_FALSE(q.noDelete);
  EXPECT_EQ(q.criteria, nullptr);
  EXPECT_FALSE(q.manifest.has(kMarkName));

  // Copies clone the conditions.
  PackageInfo copy = p;
  ASSERT_NE(copy.criteria, nullptr);
  EXPECT_NE(copy.criteria.get(), p.criteria.get());
  EXPECT_TRUE(copy.criteria->Evaluate(variables));
}

TEST(PrioritySort, StableSignedStagesUnsignedPackages) {
  // The priorities are 10, 16, 10 by default, -1 and 10, as hex digits read the same in either
  // case.
  Read r(ProductFile("", Stage("name='a10' priority='a'") + Stage("name='h10' priority='10'") +
                             Stage("name='def'") + Stage("name='neg' priority='ffffffff'") +
                             Stage("name='a10b' priority='A'")));
  ASSERT_TRUE(r.ok);
  std::vector<StageInfo> stages = r.info.stages;
  SortStagesByPriority(&stages);
  // Sorted, -1 comes first and 16 last; a10, def and a10b all have 10 and keep document order.
  const char* order[] = {"neg", "a10", "def", "a10b", "h10"};
  ASSERT_EQ(stages.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(stages[i].name.get(), order[i]);

  // Unsigned, ffffffff is 4294967295 and goes last, zero has the default 0 and goes first, and one
  // stays ahead of one2.
  Read p(ProductFile("", Stage("name='s'", Package("name='big' rpath='r' priority='ffffffff'") +
                                               Package("name='one' rpath='r' priority='1'") +
                                               Package("name='zero' rpath='r'") +
                                               Package("name='one2' rpath='r' priority='1'"))));
  ASSERT_TRUE(p.ok);
  std::vector<PackageInfo> packages = p.info.stages[0].packages;
  SortPackagesByPriority(&packages);
  const char* packageOrder[] = {"zero", "one", "one2", "big"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(packages[i].name.get(), packageOrder[i]);
}

}  // namespace
}  // namespace PatchClient
