/*
 * Checks the configuration against real files in scratch folders: what is read, what is ignored,
 * and what a save leaves on disk. Since the code under test opens relative paths, a test first
 * makes a scratch folder current, then writes its files, loads them and compares the getters.
 * Tests of saving read the result back through a second PatcherConfig or through Reread, which
 * looks at the XML itself. The table-driven tests build a fresh PatcherConfig for each case,
 * because settings a file does not give keep their earlier values.
 */
#include "app/patcher_config.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/xml_document.h"
#include "tests/support/hidden_nesting.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sized_stack.h"
#include "tests/support/utf16_text.h"
#include "tests/support/wide_string_printer.h"

namespace Trelvan {
namespace {

using testing_support::PutFile;
using testing_support::WriteArchive;
using testing_support::ScratchDir;

// The member order matters: here_ needs the folder that dir_ made, and members are destroyed in
// reverse, so here_ ends before dir_ does. config_ is built last but loads nothing until a test
// asks it to.
class PatcherConfigTest : public ::testing::Test {
 protected:
  PatcherConfigTest() : here_(dir_.path()) {}

  // The assertion sits in a helper that returns void; when it fails it records the failure and
  // leaves only this helper, and the calling test runs on.
  void Put(const std::string& relative, const std::string& contents) {
    ASSERT_TRUE(PutFile(dir_.path(), relative, contents));
  }
  // Returns the raw text of the saved file, so tests can also search for something that should be
  // gone wherever it stood.
  std::string UserFile() const { return ScratchDir::ReadFile(dir_.Path("patch_user.xml")); }

  ScratchDir dir_;
  testing_support::ScopedCurrentDir here_;
  PatcherConfig config_;
};

// No load is called here, so these values come from the constructor alone. They are also what
// remains in use when a file or an attribute is missing.
TEST_F(PatcherConfigTest, Defaults) {
  EXPECT_FALSE(config_.isLoaded());
  EXPECT_EQ(config_.getLanguageName(), u"english");
  EXPECT_EQ(config_.getLoginName(), u"");
  EXPECT_EQ(config_.getPassword(), u"");
  EXPECT_FALSE(config_.isAutomatedLogin());
  EXPECT_EQ(config_.getCompletionAction(), kCompletionWait);
  EXPECT_EQ(config_.getLogPath(), u"logs");
  EXPECT_EQ(config_.getLogLevel(), 1);
  EXPECT_EQ(config_.getLogMaxFiles(), 3);
  EXPECT_EQ(config_.getCommandLineToken(), 0);
  EXPECT_FALSE(config_.hasUserDocument());
  EXPECT_TRUE(config_.getModuleOptions().empty());
  EXPECT_FALSE(config_.isFullFileCheck());
  EXPECT_TRUE(config_.getUserVariables().empty());
  EXPECT_TRUE(config_.getSystemVariables().empty());
}

// Apart from the ids, the rows show that the root's name is free, that element names match in any
// letter case and that Language must be a direct child of the root. A readable file with an
// unknown id still returns true; only a missing or malformed file returns false.
TEST_F(PatcherConfigTest, LanguageIds) {
  struct Case {
    const char* file;  // null: no file
    const char16_t* language;
    bool read;
  };
  const Case cases[] = {
      {"<Settings><Language id=\"2\"/></Settings>", u"french", true},
      {"<x><language id=\"3\"/></x>", u"german", true},
      {"<x><Language id=\"4\"/></x>", u"italian", true},
      {"<x><Language id=\"5\"/></x>", u"spanish", true},
      {"<x><Language id=\"6\"/></x>", u"korean", true},
      {"<x><Language id=\"7\"/></x>", u"s_chinese", true},
      {"<x><Language id=\"8\"/></x>", u"t_chinese", true},
      {"<x><Language id=\"9\"/></x>", u"japanese", true},
      {"<x><Language id=\"10\"/></x>", u"russian", true},
      {"<x><Language id=\"1\"/></x>", u"english", true},
      {"<x><Language id=\"11\"/></x>", u"english", true},
      {"<x><Language id=\"-2\"/></x>", u"english", true},
      {"<x><Language/></x>", u"english", true},
      {"<x><Other><Language id=\"2\"/></Other></x>", u"english", true},
      {"<x><Language id=\"2\">", u"english", false},
      {nullptr, u"english", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "(no file)");
    // A folder for each case, so the row without a file does not find the one written by the row
    // before it.
    ScratchDir dir;
    if (c.file != nullptr) {
      ASSERT_TRUE(PutFile(dir.path(), "user/UserSettings.xml", c.file));
    }
    testing_support::ScopedCurrentDir here(dir.path());
    PatcherConfig config;
    EXPECT_EQ(config.loadLanguage(), c.read);
    EXPECT_EQ(config.getLanguageName(), c.language);
  }
}

// The file mixes good entries with ones to be skipped. Its root is not called UserConfig and some
// element names differ in letter case, yet they are found; of the two Login elements the first one
// counts.
TEST_F(PatcherConfigTest, ReadsEveryUserSetting) {
  Put("patch_user.xml",
      "<Anything>"
      "<login name=\"Player\" password=\"secret\" automated=\"1\"/>"
      "<Login name=\"second\"/>"
      "<Log path=\"mylogs\" level=\"-1\" maxfiles=\"0\"/>"
      "<Completion action=\"PLAY\"/>"
      "<FullFileCheck/>"
      "<Variables>"
      "<var name=\"user.a\" value=\"1\"/>"
      "<VAR name=\"User.A\" value=\"2\"/>"
      "<var name=\"user.a\" value=\"3\"/>"
      "<var name=\"novalue\"/>"
      "</Variables>"
      "<ResourceSystem>"
      "<ModuleOption module=\"http\" option=\"UseRandomNumberPostfix\" value=\"0\"/>"
      "<ModuleOption module=\"login\" option=\"incomplete\"/>"
      "<moduleoption module=\"login\" option=\"server\" value=\"a\"/>"
      "</ResourceSystem>"
      "</Anything>");
  EXPECT_TRUE(config_.loadUserConfig());
  EXPECT_TRUE(config_.hasUserDocument());
  EXPECT_EQ(config_.getLoginName(), u"Player");
  EXPECT_EQ(config_.getPassword(), u"secret");
  EXPECT_TRUE(config_.isAutomatedLogin());
  EXPECT_EQ(config_.getLogPath(), u"mylogs");
  // The level and the file count are taken as given, with no range check: -1 and 0 come through
  // unchanged.
  EXPECT_EQ(config_.getLogLevel(), -1);
  EXPECT_EQ(config_.getLogMaxFiles(), 0);
  EXPECT_EQ(config_.getCompletionAction(), kCompletionPlay);
  EXPECT_TRUE(config_.isFullFileCheck());
  const PatcherConfig::VariableMap variables = config_.getUserVariables();
  // Four var elements leave two entries: the third overwrites the first because the names are
  // equal, the one without a value is skipped, and the name in other letter case is a variable of
  // its own.
  ASSERT_EQ(variables.size(), 2u);
  EXPECT_EQ(variables.at(WideString(u"user.a")), u"3");
  EXPECT_EQ(variables.at(WideString(u"User.A")), u"2");
  // "User.A" sorts before "user.a" unit by unit.
  EXPECT_EQ(variables.begin()->first, u"User.A");
  const std::vector<PatchClient::ModuleOption> options = config_.getModuleOptions();
  // Two of the three options remain; the one without a value is dropped, and the one after it is
  // still read.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].module, u"http");
  EXPECT_EQ(options[0].option, u"UseRandomNumberPostfix");
  EXPECT_EQ(options[0].value, u"0");
  EXPECT_EQ(options[1].option, u"server");
  // There is no system file in this folder, which leaves the map empty without making the load
  // fail.
  EXPECT_TRUE(config_.getSystemVariables().empty());
}

TEST_F(PatcherConfigTest, AttributeRules) {
  struct Case {
    const char* what;
    std::string file;
    std::string login;  // UTF-8
    bool automated;
    int32_t action;
  };
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  // One byte and 127 two-byte characters make 255 bytes.
  std::string wide255 = "a";
  // The limit counts UTF-8 bytes, not characters: 1 + 127 * 2 = 255 bytes is the longest name
  // taken, though it has only 128 characters. One more such character makes 257 bytes, and the
  // name is ignored.
  for (int i = 0; i < 127; ++i) wide255 += "\xC3\xA9";
  const Case cases[] = {
      {"255 bytes taken", "<u><Login name=\"" + name255 + "\"/></u>", name255, false, 0},
      {"256 bytes ignored", "<u><Login name=\"" + name256 + "\"/></u>", "", false, 0},
      {"255 UTF-8 bytes taken", "<u><Login name=\"" + wide255 + "\"/></u>", wide255, false, 0},
      {"257 UTF-8 bytes ignored", "<u><Login name=\"" + wide255 + "\xC3\xA9\"/></u>", "", false, 0},
      {"automated 2", "<u><Login name=\"a\" automated=\"2\"/></u>", "a", false, 0},
      {"automated 01", "<u><Login name=\"a\" automated=\"01\"/></u>", "a", true, 0},
      {"exit", "<u><Completion action=\"Exit\"/></u>", "", false, 2},
      {"wait", "<u><Completion action=\"wAiT\"/></u>", "", false, 0},
      {"unknown word", "<u><Completion action=\"launch\"/></u>", "", false, 0},
      {"first completion counts",
       "<u><Completion action=\"play\"/><Completion action=\"exit\"/></u>", "", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("patch_user.xml", c.file);
    // A new object for each row: the file is overwritten in the same folder, but an old object
    // would keep the name or flag the previous row had set.
    PatcherConfig config;
    EXPECT_TRUE(config.loadUserConfig());
    EXPECT_EQ(std::string(config.getLoginName().Utf8()), c.login);
    EXPECT_EQ(config.isAutomatedLogin(), c.automated);
    EXPECT_EQ(config.getCompletionAction(), c.action);
  }
}

// Values have a larger limit than names. 2047 bytes and the ending 0 just fill the 2048-byte
// buffer; 2048 bytes do not fit, and neither does a name of 256 bytes in its limit of 256. Only
// the first var survives.
TEST_F(PatcherConfigTest, VariableValueLimit) {
  Put("patch_user.xml",
      "<u><Variables>"
      "<var name=\"short\" value=\"" +
          std::string(2047, 'v') +
          "\"/>"
          "<var name=\"long\" value=\"" +
          std::string(2048, 'v') +
          "\"/>"
          "<var name=\"" +
          std::string(256, 'n') +
          "\" value=\"x\"/>"
          "</Variables></u>");
  EXPECT_TRUE(config_.loadUserConfig());
  const PatcherConfig::VariableMap variables = config_.getUserVariables();
  ASSERT_EQ(variables.size(), 1u);
  EXPECT_EQ(variables.begin()->first, u"short");
  EXPECT_EQ(variables.begin()->second.Length(), 2047);
}

TEST_F(PatcherConfigTest, UnreadableUserFileKeepsDefaultsAndSkipsSystemFile) {
  Put("data/patcher/patch_system.xml",
      "<s><Auth mode=\"cmdlinetoken\"/><Variables><var name=\"a\" value=\"b\"/></Variables></s>");
  // The null entry has to come first: the folder is shared by the three rounds, and once a file is
  // written it stays for the next one.
  for (const char* file : {static_cast<const char*>(nullptr), "<u><Login name=\"x\">", "garbage"}) {
    SCOPED_TRACE(file != nullptr ? file : "(no file)");
    if (file != nullptr) Put("patch_user.xml", file);
    PatcherConfig config;
    EXPECT_FALSE(config.loadUserConfig());
    EXPECT_FALSE(config.hasUserDocument());
    EXPECT_EQ(config.getLoginName(), u"");
    // The system file is valid and asks for the token, so a 0 here shows that it was not read at
    // all.
    EXPECT_EQ(config.getCommandLineToken(), 0);
    EXPECT_TRUE(config.getSystemVariables().empty());
  }
}

// Nesting that a simpler scan than TinyXML's misses makes each file
// malformed, on a stack smaller than any thread of the program has: the
// language stays English, the user file counts as unreadable and the system
// file as one that does not parse.
TEST_F(PatcherConfigTest, HiddenDeepNestingMakesAFileMalformed) {
  for (const testing_support::HiddenNesting& hidden : testing_support::HiddenNestings()) {
    SCOPED_TRACE(hidden.how);
    Put("user/UserSettings.xml", "<x><Language id=\"2\"/>" + hidden.markup + "</x>");
    Put("patch_user.xml", "<u><Login name=\"x\"/>" + hidden.markup + "</u>");
    PatcherConfig user;
    // Both start as true, the opposite of what is expected, so the checks below can pass only if
    // the calls really ran and returned false.
    bool language = true;
    bool loaded = true;
    ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes, [&] {
      language = user.loadLanguage();
      loaded = user.loadUserConfig();
    }));
    EXPECT_FALSE(language);
    // The Language element comes before the nested markup and is well formed by itself, yet its id
    // is not used: a file is accepted as a whole or not at all.
    EXPECT_EQ(user.getLanguageName(), u"english");
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(user.hasUserDocument());
    EXPECT_EQ(user.getLoginName(), u"");

    // A minimal valid user file is needed now, because loadUserConfig goes on to the system file
    // only after the user file was read.
    Put("patch_user.xml", "<u/>");
    Put("data/patcher/patch_system.xml",
        "<s><Auth mode=\"cmdlinetoken\"/>" + hidden.markup + "</s>");
    PatcherConfig system;
    ASSERT_TRUE(testing_support::RunOnStackOf(testing_support::kSmallStackBytes,
                                              [&] { loaded = system.loadUserConfig(); }));
    EXPECT_FALSE(loaded);
    // The false result comes from the system file alone; the user document was already held by
    // then.
    EXPECT_TRUE(system.hasUserDocument());
    EXPECT_EQ(system.getCommandLineToken(), 0);
  }
}

// The same content is read from a loose file, from the archive, and with both present. The mode's
// mixed letter case also shows that its value is compared without regard to case.
TEST_F(PatcherConfigTest, SystemConfigurationLooseOrPacked) {
  const std::string system =
      "<System><auth mode=\"CmdLineToken\"/>"
      "<Variables><var name=\"sys.a\" value=\"1\"/><var name=\"sys.a\" value=\"2\"/>"
      "<var name=\"sys.b\" value=\"x\"/></Variables></System>";
  struct Case {
    const char* what;
    bool loose;
    bool packed;
  };
  for (const Case& c : {Case{"loose", true, false}, Case{"packed", false, true},
                        Case{"both: loose wins", true, true}}) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_TRUE(PutFile(dir.path(), "patch_user.xml",
                        "<u><Variables><var name=\"user.v\" value=\"u\"/></Variables></u>"));
    if (c.loose) {
      ASSERT_TRUE(PutFile(dir.path(), "data/patcher/patch_system.xml", system));
    }
    // When both copies exist, the packed one gets a different mode and no variables. A token of 1
    // and two variables can then come only from the loose file.
    if (c.packed) {
      ASSERT_TRUE(WriteArchive(dir.Path("patch.yav"),
                               {{"data/patcher/patch_system.xml",
                                 c.loose ? "<s><Auth mode=\"password\"/></s>" : system}}));
    }
    testing_support::ScopedCurrentDir here(dir.path());
    PatcherConfig config;
    EXPECT_TRUE(config.loadUserConfig());
    EXPECT_EQ(config.getCommandLineToken(), 1);
    const PatcherConfig::VariableMap variables = config.getSystemVariables();
    // Three var elements give two entries, as the second sys.a replaces the first.
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables.at(WideString(u"sys.a")), u"2");
    EXPECT_EQ(variables.at(WideString(u"sys.b")), u"x");
    // Neither map takes the other's variables.
    EXPECT_EQ(config.getUserVariables().size(), 1u);
    EXPECT_EQ(config.getUserVariables().count(WideString(u"sys.a")), 0u);
  }
}

TEST_F(PatcherConfigTest, SystemConfigurationFailures) {
  struct Case {
    const char* what;
    const char* file;  // null: none
    bool result;
    int32_t token;
  };
  // The 12 letters and 18 spaces make 30 bytes, which with the ending 0 do not fit the 30-byte
  // buffer, so the mode is not read. The string is a named variable because the table below keeps
  // only a pointer into it.
  const std::string longMode = "<s><Auth mode=\"cmdlinetoken" + std::string(18, ' ') + "\"/></s>";
  const Case cases[] = {
      {"missing", nullptr, true, 0},
      {"does not parse", "<s><Auth mode=\"cmdlinetoken\"/>", false, 0},
      {"other mode", "<s><Auth mode=\"password\"/></s>", true, 0},
      {"mode of 30 bytes", longMode.c_str(), true, 0},
      {"no mode", "<s><Auth/></s>", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_TRUE(PutFile(dir.path(), "patch_user.xml", "<u/>"));
    if (c.file != nullptr) {
      ASSERT_TRUE(PutFile(dir.path(), "data/patcher/patch_system.xml", c.file));
    }
    testing_support::ScopedCurrentDir here(dir.path());
    PatcherConfig config;
    EXPECT_EQ(config.loadUserConfig(), c.result);
    // Holds in every row, the malformed one included: trouble with the system file does not cost
    // the player the document needed for saving.
    EXPECT_TRUE(config.hasUserDocument());
    EXPECT_EQ(config.getCommandLineToken(), c.token);
  }
}

// Reads the saved file back as the patcher would.
struct Reread {
  // Takes the text of a file, not its name; callers pass what UserFile or ReadFile returned.
  explicit Reread(const std::string& text) : document(text.c_str()) {}
  bool Has(const char* path) { return document.ToPath(path); }
  std::string Attribute(const char* path, const char* name) {
    char buffer[4096];
    // A missing element and a missing attribute give the same "(none)"; a test that must tell them
    // apart calls Has as well.
    if (!document.ToPath(path) || !document.GetAttribute(name, buffer, sizeof(buffer)))
      return "(none)";
    return buffer;
  }
  XmlDocument document;
};

// Log and Custom are there to show what a save must not touch. Custom is an element the
// configuration never reads, so it can survive only through the kept document.
TEST_F(PatcherConfigTest, EmptyLoginNameRemovesLoginWithPassword) {
  Put("patch_user.xml",
      "<UserConfig><Login name=\"old\" password=\"pw\" automated=\"1\"/>"
      "<Log path=\"l\" level=\"4\"/><Custom a=\"b\"><Inner/></Custom></UserConfig>");
  ASSERT_TRUE(config_.loadUserConfig());
  config_.setLoginName(nullptr);
  EXPECT_EQ(config_.getLoginName(), u"");
  Reread saved(UserFile());
  ASSERT_TRUE(saved.document.IsOpen()) << UserFile();
  EXPECT_FALSE(saved.Has("Login"));
  // Searches the raw text, so the password would be found even if it had moved to some other
  // element.
  EXPECT_EQ(UserFile().find("pw"), std::string::npos);
  EXPECT_EQ(saved.Attribute("Log", "level"), "4");
  EXPECT_TRUE(saved.Has("Custom::Inner"));
  // There are no user variables, so the save must not add an empty Variables element.
  EXPECT_FALSE(saved.Has("Variables"));
}

// The name is set on the Login element that was read, which is why its other attributes stay.
// Contrast this with the empty name, which removes the whole element.
TEST_F(PatcherConfigTest, NewLoginNameKeepsPasswordAndAutomated) {
  Put("patch_user.xml",
      "<UserConfig><Login name=\"old\" password=\"pw\" automated=\"1\"/></UserConfig>");
  ASSERT_TRUE(config_.loadUserConfig());
  config_.setLoginName(u"newname");
  Reread saved(UserFile());
  EXPECT_EQ(saved.Attribute("Login", "name"), "newname");
  EXPECT_EQ(saved.Attribute("Login", "password"), "pw");
  EXPECT_EQ(saved.Attribute("Login", "automated"), "1");
}

TEST_F(PatcherConfigTest, LoginCreatedOnlyForANonEmptyName) {
  Put("patch_user.xml", "<UserConfig><Log level=\"2\"/></UserConfig>");
  ASSERT_TRUE(config_.loadUserConfig());
  // A save with an empty name and no Login in the file must not create one; the next step then
  // covers creation.
  EXPECT_TRUE(config_.saveUserConfig());
  EXPECT_FALSE(Reread(UserFile()).Has("Login"));
  config_.setLoginName(u"J\u00e9r\u00f4me");
  Reread saved(UserFile());
  // The file holds UTF-8: each accented letter is one wide unit in memory and two bytes on disk.
  // Loading it again below checks the way back.
  EXPECT_EQ(saved.Attribute("Login", "name"), "J\xC3\xA9r\xC3\xB4me");
  EXPECT_EQ(saved.Attribute("Login", "password"), "(none)");
  EXPECT_EQ(saved.Attribute("Log", "level"), "2");

  PatcherConfig again;
  ASSERT_TRUE(again.loadUserConfig());
  EXPECT_EQ(again.getLoginName(), u"J\u00e9r\u00f4me");
}

// Removing one variable and adding another changes only the map; the file follows at the save. The
// added value contains characters that XML must escape, so the test also covers their way out and
// back in.
TEST_F(PatcherConfigTest, VariablesRewrittenFromTheMap) {
  Put("patch_user.xml",
      "<UserConfig><Variables><var name=\"keep\" value=\"1\"/><var name=\"drop\" value=\"2\"/>"
      "</Variables><Completion action=\"exit\"/>"
      "<Variables><var name=\"stale\" value=\"3\"/></Variables></UserConfig>");
  ASSERT_TRUE(config_.loadUserConfig());
  config_.removeUserVariable(WideString(u"drop"));
  config_.setUserVariable(WideString(u"Added"), WideString(u"a & \"b\" <c>"));
  ASSERT_TRUE(config_.saveUserConfig());

  // A second object reads the file from disk, so the checks do not depend on what the first one
  // still has in memory.
  PatcherConfig again;
  ASSERT_TRUE(again.loadUserConfig());
  const PatcherConfig::VariableMap variables = again.getUserVariables();
  ASSERT_EQ(variables.size(), 2u);
  EXPECT_EQ(variables.at(WideString(u"keep")), u"1");
  EXPECT_EQ(variables.at(WideString(u"Added")), u"a & \"b\" <c>");
  EXPECT_EQ(again.getCompletionAction(), kCompletionExit);
  // A second Variables element, never read, does not come back either.
  EXPECT_EQ(UserFile().find("stale"), std::string::npos);

  // Without variables no Variables element is written.
  again.removeUserVariable(WideString(u"keep"));
  again.removeUserVariable(WideString(u"Added"));
  ASSERT_TRUE(again.saveUserConfig());
  EXPECT_FALSE(Reread(UserFile()).Has("Variables"));
}

// After a failed load no document is held, so the save has to open or create one. The first three
// rows may be replaced by a new document; the last must stay byte for byte as it was.
TEST_F(PatcherConfigTest, SaveWithoutUserDocument) {
  struct Case {
    const char* what;
    const char* file;  // null: none
    bool result;
  };
  const Case cases[] = {
      {"missing file", nullptr, true},
      {"no element at all", "not xml", true},
      {"empty file", "", true},
      // A file that broke inside its root may still hold what the player
      // wrote; it is kept.
      {"broken inside the root", "<UserConfig><Log level=\"5\"/><Login", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (c.file != nullptr) {
      ASSERT_TRUE(PutFile(dir.path(), "patch_user.xml", c.file));
    }
    testing_support::ScopedCurrentDir here(dir.path());
    PatcherConfig config;
    EXPECT_FALSE(config.loadUserConfig());
    config.setUserVariable(WideString(u"v"), WideString(u"1"));
    // This call already tries to save but does not report the outcome; the explicit save on the
    // next line is what gives the result to compare.
    config.setLoginName(u"name");
    EXPECT_EQ(config.saveUserConfig(), c.result);
    const std::string saved = ScratchDir::ReadFile(dir.Path("patch_user.xml"));
    if (!c.result) {
      // Only the broken file gets here, so c.file is not null.
      EXPECT_EQ(saved, c.file);
      continue;
    }
    Reread reread(saved);
    ASSERT_TRUE(reread.document.IsOpen()) << saved;
    // The root name shows that a new document was made, since none of these files had an element
    // to keep.
    EXPECT_STREQ(reread.document.ElementName(), "UserConfig");
    EXPECT_EQ(reread.Attribute("Login", "name"), "name");
    EXPECT_EQ(reread.Attribute("Variables::var", "value"), "1");
  }
}

TEST_F(PatcherConfigTest, FailedSaveIsReported) {
  Put("patch_user.xml", "<UserConfig><Login name=\"a\"/></UserConfig>");
  ASSERT_TRUE(config_.loadUserConfig());
  // A folder where the file should go: the rename over it fails.
  ASSERT_EQ(std::remove(dir_.Path("patch_user.xml").c_str()), 0);
  Put("patch_user.xml/inside", "x");
  // The document is held since the load, so the save does not need to read the file again and the
  // failure comes from writing.
  EXPECT_FALSE(config_.saveUserConfig());
  // The failed save must leave what stands at the target path alone, here the folder and the file
  // in it.
  EXPECT_EQ(ScratchDir::ReadFile(dir_.Path("patch_user.xml/inside")), "x");
}

// Each thread changes its own setting, and a save writes both from memory under the lock.
// Whichever save comes last therefore holds the final value of both, so the expected result does
// not depend on how the threads interleave.
TEST_F(PatcherConfigTest, ConcurrentSavesKeepTheFileWhole) {
  Put("patch_user.xml", "<UserConfig><Log level=\"3\"/></UserConfig>");
  ASSERT_TRUE(config_.loadUserConfig());
  std::thread settings([&] {
    for (int i = 0; i < 50; ++i) {
      config_.setUserVariable(WideString(u"setting"), FormatWide(u"%d", i));
      EXPECT_TRUE(config_.saveUserConfig());
    }
  });
  // The last round has i = 49, which is odd, so the final name is empty.
  for (int i = 0; i < 50; ++i) config_.setLoginName(i % 2 == 0 ? u"name" : u"");
  // Both threads must be done before the file is read back, or a later save could still change it.
  settings.join();
  PatcherConfig again;
  ASSERT_TRUE(again.loadUserConfig()) << UserFile();
  EXPECT_EQ(again.getLoginName(), u"");
  // The other thread's last round also has i = 49, and that value must not have been lost to a
  // save from the main thread.
  EXPECT_EQ(again.getUserVariables().at(WideString(u"setting")), u"49");
  EXPECT_EQ(again.getLogLevel(), 3);
}

// The process-wide object loads on the first call, once.
TEST_F(PatcherConfigTest, InstanceLoadsOnFirstUse) {
  // The files must be in place before the first instance() call, as that call does the loading.
  // The other tests here use objects of their own, so they do not trigger it early.
  Put("user/UserSettings.xml", "<s><Language id=\"9\"/></s>");
  Put("patch_user.xml", "<u><Login name=\"first\"/></u>");
  Put("data/patcher/patch_system.xml", "<s><Auth mode=\"cmdlinetoken\"/></s>");
  PatcherConfig& config = PatcherConfig::instance();
  EXPECT_TRUE(config.isLoaded());
  EXPECT_EQ(config.getLanguageName(), u"japanese");
  EXPECT_EQ(config.getLoginName(), u"first");
  EXPECT_EQ(config.getCommandLineToken(), 1);
  // The file changes after loading; the name must still be "first", because later calls return the
  // same object without reading anything again.
  Put("patch_user.xml", "<u><Login name=\"second\"/></u>");
  EXPECT_EQ(&PatcherConfig::instance(), &config);
  EXPECT_EQ(PatcherConfig::instance().getLoginName(), u"first");
}

}  // namespace
}  // namespace Trelvan
