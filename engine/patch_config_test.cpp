/*
 * Tests reading, saving and choosing the configuration file, the copying of module options into
 * variables, and the key table. Most cases build a small XML text, read it with ReadFromString and
 * compare the getters with either the text or the constructor's defaults. The saving tests work on
 * real files in a scratch folder and read them back, so they check what reached the disk and not
 * only the return value. kFullConfig is the shared sample, and several expected values below
 * depend on its contents.
 */
#include "engine/patch_config.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/build_settings.h"
#include "engine/product_list.h"
#include "engine/variable_store.h"
#include "foundation/xml_document.h"
#include "platform/file_system.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/hidden_nesting.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sized_stack.h"
#include "tests/support/test_keys.h"
#include "tests/support/wide_string_printer.h"

namespace PatchClient {
namespace {

using testing_support::CapturingLogger;
using testing_support::MakeTestKeyPair;
using testing_support::ScopedCurrentDir;
using testing_support::ScratchDir;
using testing_support::WriteKeyPacket;

// Builds a product element complete enough to be both read and written: it has a product file and
// one manifest repository, without which writing fails.
std::string Product(const char* tag, const char* name, const char* prodFile) {
  return std::string("<") + tag + "><Product name=\"" + name + "\" description=\"the " + name +
         "\" prodfile=\"" + prodFile + "\"><manifestrepos><repo url=\"http://repo/" + name +
         "/\"/></manifestrepos></Product></" + tag + ">";
}

// The root's name is arbitrary on purpose. The two "http" options differ in case and value, "0"
// then "1", to show which one wins. ReadXml does not look at "ResourceModules"; it is there so
// that the save test can check that unread elements survive.
const std::string kFullConfig =
    "<Anything><Config>" + Product("PatcherProduct", "patcher", "patcher.prod") +
    Product("MainProduct", "game", "game.prod") +
    "<MaxFileRetries>7</MaxFileRetries>"
    "<ResourceSystem>"
    "<ModuleOption module=\"http\" option=\"UseRandomNumberPostfix\" value=\"0\"/>"
    "<ModuleOption module=\"login\" option=\"server\" value=\"a\"/>"
    "<ModuleOption module=\"HTTP\" option=\"userandomnumberpostfix\" value=\"1\"/>"
    "</ResourceSystem>"
    "<ResourceModules><Module name=\"login\"><PreAuth url=\"https://auth/\"/></Module>"
    "</ResourceModules>"
    "</Config></Anything>";

TEST(PatchConfigTest, ReadsEveryPartWhateverTheRootAndCase) {
  std::string lower = kFullConfig;
  for (const char* from : {"<Config>", "</Config>"}) {
    std::string to(from);
    for (char& c : to) c = static_cast<char>(tolower(c));
    // Lower-casing keeps the length, so the tag is overwritten in place. Only the "Config" tags
    // change; the rest of the text stays equal to kFullConfig and the same expectations hold for
    // both.
    lower.replace(lower.find(from), to.size(), to);
  }
  for (const std::string& text : {kFullConfig, lower}) {
    PatchConfig config;
    ASSERT_TRUE(config.ReadFromString(text.c_str()));
    EXPECT_STREQ(config.GetPatcherProduct().productFile(), "patcher.prod");
    EXPECT_STREQ(config.GetMainProduct().name(), "game");
    EXPECT_EQ(config.GetMaxFileRetries(), 7u);
    ASSERT_EQ(config.GetModuleOptions().size(), 3u);
    EXPECT_EQ(config.GetModuleOptions()[1].module, u"login");
    EXPECT_EQ(config.GetModuleOptions()[1].value, u"a");
  }
}

TEST(PatchConfigTest, ReadFailuresKeepWhatWasRead) {
  // The patcher product is complete, the main product has neither a product file nor repositories,
  // and the retry count follows them. Reading stops at the main product, so the 9 is never
  // reached.
  const std::string badMain = "<r><Config>" + Product("PatcherProduct", "patcher", "patcher.prod") +
                              "<MainProduct><Product name=\"game\"/></MainProduct>"
                              "<MaxFileRetries>9</MaxFileRetries></Config></r>";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"no Config", "<r><Other/></r>", false},
      {"not XML", "<r><Config>", false},
      {"empty Config", "<r><Config/></r>", true},
      {"main product fails", badMain, false},
  };
  for (const auto& c : cases) {
    PatchConfig config;
    EXPECT_EQ(config.ReadFromString(c.text.c_str()), c.ok) << c.name;
    // 3 is the constructor's value. It holds in all four cases: two texts have no count, one does
    // not parse, and one fails before its count.
    EXPECT_EQ(config.GetMaxFileRetries(), 3u) << c.name;
  }
  PatchConfig config;
  config.ReadFromString(badMain.c_str());
  // The patcher product was read before the failure and is not rolled back.
  EXPECT_STREQ(config.GetPatcherProduct().name(), "patcher");
}

// Nesting that a simpler scan than TinyXML's misses makes the text
// malformed, on a stack smaller than any thread of the program has: the
// defaults stay.
TEST(PatchConfigTest, HiddenDeepNestingIsMalformed) {
  for (const testing_support::HiddenNesting& hidden : testing_support::HiddenNestings()) {
    // The count comes before the nesting, so finding 3 afterwards shows that the text was rejected
    // as a whole, before any element was read.
    const std::string text =
        "<r><Config><MaxFileRetries>9</MaxFileRetries>" + hidden.markup + "</Config></r>";
    PatchConfig config;
    // Starts as true so that the check below fails if the lambda never assigned it.
    bool read = true;
    ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes,
                                              [&] { read = config.ReadFromString(text.c_str()); }));
    EXPECT_FALSE(read) << hidden.how;
    EXPECT_EQ(config.GetMaxFileRetries(), 3u) << hidden.how;
  }
}

TEST(PatchConfigTest, RetryCountTakesLeadingDigits) {
  struct Case {
    const char* text;
    // "abc" and the empty text both give 0 and not the default 3, because the element is present.
    // The eleven nines exceed 32 bits and are clamped.
    uint32_t retries;
  } cases[] = {{"12abc", 12}, {"abc", 0}, {"99999999999", 0xFFFFFFFFu}, {"", 0}};
  for (const auto& c : cases) {
    PatchConfig config;
    std::string text =
        std::string("<r><Config><MaxFileRetries>") + c.text + "</MaxFileRetries></Config></r>";
    ASSERT_TRUE(config.ReadFromString(text.c_str()));
    EXPECT_EQ(config.GetMaxFileRetries(), c.retries) << c.text;
  }
}

TEST(PatchConfigTest, ModuleOptionLimits) {
  struct Case {
    size_t moduleLength, valueLength;
    bool kept;
  } cases[] = {{255, 2047, true}, {255, 2048, false}, {256, 1, false}, {4, 0, true}};
  // Each buffer also holds the terminating zero: 255 characters fill the 256 bytes for the module,
  // 2047 fill the 2048 for the value, and one more drops the option. An empty value still counts
  // as present. Dropping an option does not make the read fail.
  for (const auto& c : cases) {
    std::string text = "<r><Config><ResourceSystem><ModuleOption module=\"" +
                       std::string(c.moduleLength, 'm') + "\" option=\"o\" value=\"" +
                       std::string(c.valueLength, 'v') + "\"/></ResourceSystem></Config></r>";
    PatchConfig config;
    ASSERT_TRUE(config.ReadFromString(text.c_str()));
    ASSERT_EQ(config.GetModuleOptions().size(), c.kept ? 1u : 0u)
        << c.moduleLength << " " << c.valueLength;
    if (c.kept) {
      EXPECT_EQ(config.GetModuleOptions()[0].value.Length(), static_cast<int>(c.valueLength));
    }
  }
  PatchConfig config;
  // Unlike an empty value, a missing "value" attribute drops the option.
  ASSERT_TRUE(config.ReadFromString(
      "<r><Config><ResourceSystem><ModuleOption module=\"http\" option=\"x\"/>"
      "</ResourceSystem></Config></r>"));
  EXPECT_TRUE(config.GetModuleOptions().empty());
}

TEST(PatchConfigTest, LastRandomNumberPostfixOptionWins) {
  PatchConfig config;
  ASSERT_TRUE(config.ReadFromString(kFullConfig.c_str()));
  std::unique_ptr<iVariableStore> variables(CreateVariableStore());
  SetModuleOptionVariables(config, variables.get());
  // The first and third options of kFullConfig match and write the same variable in turn, "0" and
  // then "1"; the "login" option is passed over, hence the single variable. The lookup spells the
  // name in another case than the code that sets it.
  EXPECT_EQ(variables->get(u"module.http.userandomnumberpostfix"), u"1");
  EXPECT_EQ(variables->count(), 1);
}

TEST(PatchConfigTest, SaveReplacesTheProductsAndKeepsTheRest) {
  ScratchDir dir;
  std::string path = dir.WriteFile("patch.cfg", kFullConfig);
  PatchConfig config;
  ASSERT_TRUE(config.ReadFromString(kFullConfig.c_str()));
  PatchConfig chosen;
  ASSERT_TRUE(chosen.ReadFromString(
      ("<r><Config>" + Product("MainProduct", "other", "other.prod") + "</Config></r>").c_str()));
  // Only the main product is exchanged, so the patcher product read from kFullConfig has to be
  // written back unchanged.
  CopyProductSpec(chosen.GetMainProduct(), &config.GetMainProduct());
  ASSERT_TRUE(config.Save(path.c_str()));

  std::string saved = ScratchDir::ReadFile(path);
  EXPECT_EQ(saved.find("game.prod"), std::string::npos) << saved;
  PatchConfig reread;
  ASSERT_TRUE(reread.ReadFromString(saved.c_str())) << saved;
  EXPECT_STREQ(reread.GetMainProduct().productFile(), "other.prod");
  EXPECT_STREQ(reread.GetPatcherProduct().productFile(), "patcher.prod");
  // WriteXml writes neither the count nor the options, so these values can only come from the file
  // that was on disk before the save.
  EXPECT_EQ(reread.GetMaxFileRetries(), 7u);
  EXPECT_EQ(reread.GetModuleOptions().size(), 3u);
  XmlDocument document(saved.c_str());
  EXPECT_TRUE(document.ToPath("Config::ResourceModules::Module::PreAuth")) << saved;
  EXPECT_TRUE(document.ToPath("Config::MainProduct::Product"));
  // No second "Product" follows: the old element was replaced, not joined by the new one.
  EXPECT_FALSE(document.ToNextSibling("Product"));
}

TEST(PatchConfigTest, SaveWithoutAFileWritesTheProductsAlone) {
  ScratchDir dir;
  PatchConfig config;
  ASSERT_TRUE(config.ReadFromString(kFullConfig.c_str()));
  std::string path = dir.Path("new.cfg");
  ASSERT_TRUE(config.Save(path.c_str()));
  XmlDocument document(path.c_str(), false, nullptr);
  ASSERT_TRUE(document.IsOpen());
  EXPECT_STREQ(document.ElementName(), "PatchConfig");
  EXPECT_TRUE(document.ToPath("Config::PatcherProduct::Product"));
  EXPECT_TRUE(document.ToPath("Config::MainProduct::Product"));
  // The configuration does hold three module options here, but without an old file to take them
  // from they are not written.
  EXPECT_FALSE(document.ToPath("Config::ResourceSystem"));
}

TEST(PatchConfigTest, FailedSaveLeavesTheFile) {
  ScratchDir dir;
  // An empty "manifestrepos" is accepted when reading and refused when writing, so this text gets
  // a configuration whose save fails midway.
  const std::string noRepos =
      "<r><Config><MainProduct><Product name=\"g\" description=\"d\" prodfile=\"g.prod\">"
      "<manifestrepos/></Product></MainProduct></Config></r>";
  PatchConfig config;
  ASSERT_TRUE(config.ReadFromString(noRepos.c_str()));
  std::string path = dir.WriteFile("patch.cfg", kFullConfig);
  EXPECT_FALSE(config.Save(path.c_str()));
  // By then the old product elements were already gone from the document in memory; the file is
  // intact because the failure comes before the document is saved.
  EXPECT_EQ(ScratchDir::ReadFile(path), kFullConfig);

  PatchConfig good;
  ASSERT_TRUE(good.ReadFromString(kFullConfig.c_str()));
  // This configuration can be written, so the refusal is due to the file: it does not parse and
  // must not be overwritten.
  std::string broken = dir.WriteFile("broken.cfg", "<r><Config>");
  EXPECT_FALSE(good.Save(broken.c_str()));
  EXPECT_EQ(ScratchDir::ReadFile(broken), "<r><Config>");
}

TEST(PatchConfigTest, ChoosesTheFileNamedAfterTheProgram) {
  ScratchDir dir;
  // The choice looks in the current folder, so the test has to move into the scratch folder.
  // Declared after dir, this object is destroyed before it.
  ScopedCurrentDir inDir(dir.path());
  dir.WriteFile("launcher.cfg", "<r/>");
  dir.WriteFile("game.patch.cfg", "<r/>");
  dir.WriteFile("empty.cfg", "");
  dir.WriteFile("plain.cfg", "<r/>");
  ASSERT_TRUE(platform::CreateDirectory(dir.Path("folder.cfg").c_str()));
  struct Case {
    const char16_t* program;
    const char16_t* chosen;
  } cases[] = {
      {u"C:\\Games\\launcher.exe", u"launcher.cfg"},
      {u"/opt/games/launcher.exe", u"launcher.cfg"},
      {u"C:\\x.y/launcher.exe", u"launcher.cfg"},
      {u"game.patch.exe", u"game.patch.cfg"},
      {u"\\bin\\plain", u"plain.cfg"},
      {u"\\bin\\empty.exe", u"patch.cfg"},
      {u"\\bin\\folder.exe", u"patch.cfg"},
      {u"\\bin\\missing.exe", u"patch.cfg"},
  };
  for (const auto& c : cases) {
    CapturingLogger log;
    EXPECT_EQ(ChooseConfigFile(WideString(c.program), &log), c.chosen);
    EXPECT_TRUE(log.Contains("Using configuration file [" + FormatNarrow("%ls", c.chosen) + "]", 3))
        << log.Dump();
  }
  CapturingLogger log;
  EXPECT_EQ(ChooseConfigFile(WideString(), &log), u"patch.cfg");
  EXPECT_TRUE(log.Contains("Failed to determine running filename.", 1)) << log.Dump();
}

TEST(PatchConfigTest, KeyTableKeepsTheFirstKey) {
  PatchConfig config;
  std::vector<uint8_t> packet = WriteKeyPacket(MakeTestKeyPair());
  // Both keys come from the same packet, so only the pointers tell which one the table kept. Id 7
  // stays clear of id 2, which the constructor may have filled.
  SignatureKey* first = CreateSignatureKey(packet.data(), packet.size());
  SignatureKey* second = CreateSignatureKey(packet.data(), packet.size());
  ASSERT_TRUE(config.Add(7, first));
  EXPECT_FALSE(config.Add(7, second));
  EXPECT_EQ(config.FindKey(7), first);
  EXPECT_EQ(config.FindKey(1), nullptr);
  // The refused key is still the test's to free; the accepted one is left to the table.
  FreeSignatureKey(second);
}

TEST(PatchConfigTest, BuiltInKeyOnlyWhenTheBuildHasOne) {
  size_t length = 0;
  BuiltInKeyPacket(&length);
  PatchConfig config;
  // Compares presence with presence, so the test holds for builds with and without a key. The 2
  // repeats kBuiltInKeyId, which is local to its source file, and has to change with it.
  EXPECT_EQ(config.FindKey(2) != nullptr, length != 0);
  EXPECT_EQ(GetPatchConfig().FindKey(2) != nullptr, length != 0);
  EXPECT_EQ(&GetPatchConfig(), &GetPatchConfig());
}

}  // namespace
}  // namespace PatchClient
