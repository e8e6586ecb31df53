#include "app/ui_binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/ui_providers.h"
#include "foundation/file_system.h"
#include "platform/library.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fake_cider_layer.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_path.h"
#include "tests/support/utf16_text.h"

namespace Trelvan {
namespace {

using testing_support::CapturingLogger;
using testing_support::FakeTimeSource;
using testing_support::ScopedTimeSource;
using testing_support::ScratchDir;

WideString W(const std::string& utf8) { return WideString(utf8.c_str()); }

// A game folder with the stand-in library shipped in it, a script for the
// stand-in and the providers a binding is given.
#ifdef _WIN32
const char kSeparator[] = "\\";
#else
const char kSeparator[] = "/";
#endif

class UIBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Path("liblumira_linux.so");
    destination_ = dir_.Path("liblumira.so");
    // As the client names them in its log lines: with the system's
    // separators.
    sourceLogged_ = dir_.path() + kSeparator + "liblumira_linux.so";
    destinationLogged_ = dir_.path() + kSeparator + "liblumira.so";
    Ship(testing_support::ToolPath("ui_standin/liblumira_linux.so"));
    script_ = dir_.Path("ui.script");
    // Set before a test body can bind the library, and removed in TearDown so that no later test
    // inherits this script.
    setenv("TRELVAN_UI_SCRIPT", script_.c_str(), 1);
    std::string table = testing_support::Utf16Le(testing_support::WithMark(
        u"STR_ERR_INIT_TITLE\tSetup\nSTR_ERR_WRITE_FAILED\tCould not write %s (%d).\n"
        u"STR_OK\tFine\n"));
    ASSERT_TRUE(strings_.parse(reinterpret_cast<const uint8_t*>(table.data()), table.size()));
    ASSERT_TRUE(testing_support::PutFile(dir_.path(), "ui/skin.txt", "blue"));
    files_ = CreateFileProvider();
  }
  void TearDown() override {
    // Bindings are locals of the test bodies, so they are gone by now and no longer use the
    // provider, which deletes itself here.
    files_->release();
    unsetenv("TRELVAN_UI_SCRIPT");
  }

  // Ships `library` as the library's source file, with a fixed time.
  void Ship(const std::string& library) {
    ASSERT_TRUE(CopyFileKeepTime(W(library), W(source_))) << library;
    // A known time lets a test tell a copy that kept the source's time from a file merely written
    // now.
    ASSERT_TRUE(SetFileModificationTime(W(source_), 1600000000));
  }
  void Script(const std::string& text) { dir_.WriteFile("ui.script", text); }
  std::string Trace() { return ScratchDir::ReadFile(script_ + ".trace"); }

  UIBinding::Setup MakeSetup(OstrelTransgaming::TransgamingHelper* cider = nullptr) {
    UIBinding::Setup setup;
    setup.logger = &log_;
    setup.cider = cider;
    setup.strings = &strings_;
    setup.language = WideString(u"french");
    setup.stringProvider = &stringProvider_;
    setup.fileProvider = files_;
    return setup;
  }

  // Looks the path up among the modules already loaded, so asking does not itself load the
  // library.
  bool Loaded(const std::string& path) {
    return platform::GetModuleHandle(path.c_str()) != nullptr;
  }

  ScratchDir dir_;
  std::string source_, destination_, script_;
  std::string sourceLogged_, destinationLogged_;
  CapturingLogger log_;
  StringTable strings_;
  // Declared after strings_ and therefore destroyed before it, since the provider keeps a pointer
  // to the table.
  StringProvider stringProvider_{&strings_};
  IUIFileProvider* files_ = nullptr;
  FakeTimeSource time_;
  // Declared after time_, so it is destroyed before the clock it points to.
  ScopedTimeSource useTime_{&time_};
};

// Follows one successful binding from copy to release. The inner block ends the binding's life
// before the last look at the trace.
TEST_F(UIBindingTest, CopiesLoadsAndHandsOverTheProviders) {
  // The providers already work while the library initialises.
  Script(
      "on Creator.initialize string STR_OK\n"
      "on Creator.initialize file ui\\skin.txt\n");
  testing_support::ScopedCurrentDir here(dir_.path());
  {
    UIBinding binding(MakeSetup());
    EXPECT_EQ(binding.libraryName(), WideString(u"lumira.dll"));
    ASSERT_TRUE(binding.initializeUI());
    EXPECT_FALSE(binding.isHeadless());
    EXPECT_TRUE(binding.loadedFromCopy());
    ASSERT_NE(binding.creator(), nullptr);
    // The name reported is that of the shipped file, although the module in memory is the copy, as
    // the next check shows.
    EXPECT_EQ(binding.libraryName(), W(sourceLogged_));
    EXPECT_TRUE(Loaded(destination_));
    // The copy must carry the source's time. With a time of its own it would differ at the next
    // comparison and be copied again on every run.
    EXPECT_EQ(testing_support::FileModificationSeconds(destination_), 1600000000);
    EXPECT_EQ(ScratchDir::ReadFile(destination_), ScratchDir::ReadFile(source_));
    EXPECT_TRUE(
        log_.Contains("Copying UI from [" + sourceLogged_ + "] to [" + destinationLogged_ + "]", 4))
        << log_.Dump();
    // The whole trace is compared, which fixes the order: the version is checked before anything
    // is handed over, and initialize comes last because the library may already use the language
    // and providers in it. The lines starting with ">" are the answers to the two scripted
    // requests.
    EXPECT_EQ(Trace(),
              "GetUICreator\n"
              "Creator.getVersion\n"
              "Creator.setLanguage \"french\"\n"
              "Creator.setStringProvider set\n"
              "Creator.setFileProvider set\n"
              "Creator.initialize\n"
              "> string STR_OK = \"Fine\"\n"
              "> file ui\\skin.txt = 4 \"blue\"\n");
    binding.cleanup();
    EXPECT_EQ(binding.creator(), nullptr);
    EXPECT_FALSE(Loaded(destination_));
  }
  // A wait happens only between two copy attempts, so zero shows that the first one succeeded.
  EXPECT_EQ(time_.slept_ms(), 0);
  EXPECT_NE(Trace().find("Creator.release\n"), std::string::npos);
}

// Calls copyUIDLL directly with both paths, so no library is loaded and the current directory
// plays no part.
TEST_F(UIBindingTest, CopiesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    int64_t destinationTime;
    bool sameSize;
    bool copied;
  };
  const Case cases[] = {
      {"same size and time", 1600000000, true, false},
      {"other time", 1500000000, true, true},
      {"other size", 1600000000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::string old = ScratchDir::ReadFile(source_);
    // One extra byte changes the size while the time stays equal, so that row depends on the size
    // check alone.
    if (!c.sameSize) old += "x";
    // A destination unlike the source in content, so a copy shows.
    for (char& ch : old) ch = static_cast<char>(ch ^ 0x5a);
    dir_.WriteFile("liblumira.so", old);
    // Must follow the write, which would otherwise leave the current time on the file.
    ASSERT_TRUE(SetFileModificationTime(W(destination_), c.destinationTime));
    UIBinding binding(MakeSetup());
    EXPECT_TRUE(binding.copyUIDLL(W(source_), W(destination_)));
    // In the first row the altered bytes stay in place, because only size and time are compared,
    // not content. In the other two the source replaces them.
    EXPECT_EQ(ScratchDir::ReadFile(destination_) == old, !c.copied);
    // Holds for every row: the time was either equal from the start or, as with 1500000000,
    // replaced by the source's when copied.
    EXPECT_EQ(testing_support::FileModificationSeconds(destination_), 1600000000);
    EXPECT_EQ(log_.Contains("Trelvaner::copyUIDLL: File [" + source_ + "] and [" + destination_ +
                                "] are the same, no copy needed.",
                            5),
              !c.copied)
        << log_.Dump();
  }
  EXPECT_EQ(time_.slept_ms(), 0);
}

TEST_F(UIBindingTest, UnusableLibrariesFallBackToHeadless) {
  struct Case {
    const char* name;
    std::string script;
    std::string library;  // shipped instead of the stand-in; "-": none
    std::string logged;
    bool creatorReleased;
  };
  const Case cases[] = {
      {"version 7", "version 7\n", "",
       "User Interface library version [7] is not compatible with this client. Expected version "
       "[8].",
       true},
      {"version 9", "version 9\n", "",
       "User Interface library version [9] is not compatible with this client. Expected version "
       "[8].",
       true},
      {"no creator", "creator null\n", "", "Failed to create UI Creator.", false},
      {"initialize fails", "initialize false\n", "", "Failed to initialize UI Creator.", true},
      {"no creator export", "", testing_support::ToolPath("fake_cider/full/ntdll.dll"),
       "Failed to retrieve User Interface creation function.", false},
      {"not a library", "", "-garbage", "No usable UI present!", false},
      {"no library", "", "-", "Failed UI copy from [", false},
  };
  testing_support::ScopedCurrentDir here(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    testing_support::UnlinkFile(destination_);
    testing_support::UnlinkFile(script_ + ".trace");
    if (c.library == "-") {
      testing_support::UnlinkFile(source_);
    } else if (c.library == "-garbage") {
      // This file can be copied but not loaded, so the row expects just the general message about
      // the missing user interface.
      dir_.WriteFile("liblumira_linux.so", "not a shared object");
    } else {
      Ship(c.library.empty() ? testing_support::ToolPath("ui_standin/liblumira_linux.so")
                             : c.library);
    }
    Script(c.script);

    UIBinding binding(MakeSetup());
    EXPECT_TRUE(binding.initializeUI());
    EXPECT_TRUE(binding.isHeadless());
    ASSERT_NE(binding.creator(), nullptr);
    EXPECT_EQ(binding.creator()->getVersion(), 8u);
    EXPECT_TRUE(log_.Contains(c.logged)) << log_.Dump();
    EXPECT_TRUE(log_.Contains("No usable UI present! Initializing 'headless' patch.", 1));
    // Nothing of the library is left loaded.
    EXPECT_FALSE(Loaded(destination_));
    EXPECT_FALSE(Loaded(source_));
    EXPECT_EQ(Trace().find("Creator.release") != std::string::npos, c.creatorReleased) << Trace();
    // The headless creator makes no calls into the library.
    IUIMessageBox* box = binding.creator()->createMessageBox();
    // Must return by itself, as no player is there to close the box.
    box->runModal();
    box->release();
    binding.cleanup();
  }
}

TEST_F(UIBindingTest, MissingSourceIsTriedTwice) {
  testing_support::UnlinkFile(source_);
  testing_support::ScopedCurrentDir here(dir_.path());
  UIBinding binding(MakeSetup());
  // Calls initializeUIDLL rather than initializeUI, which would put the headless creator in place
  // and hide the null one.
  EXPECT_FALSE(binding.initializeUIDLL());
  EXPECT_EQ(binding.creator(), nullptr);
  // Two attempts with a single wait of one second between them.
  EXPECT_EQ(time_.slept_ms(), 1000);
  // Compares the entire log, so the second failed attempt must not repeat the retry message.
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{
                "Copying UI from [" + sourceLogged_ + "] to [" + destinationLogged_ + "]",
                "Trelvaner::copyUIDLL: File [" + destinationLogged_ +
                    "] cannot be overwritten, trying again in 1s.",
                "Failed UI copy from [" + sourceLogged_ + "] to [" + destinationLogged_ +
                    "]. Trying safety load of source dll.",
            }));
}

// A copy that cannot be written twice: the shipped file is loaded only to
// tell the player, then the run goes on headless. The box's text reads the
// same whichever placeholders the string table's translator wrote.
TEST_F(UIBindingTest, UnwritableCopyIsReportedThenHeadless) {
  const struct {
    bool withBox;
    const char16_t* text;
  } cases[] = {
      {true, u"Could not write %s (%d)."},
      {true, u"Could not write %ls (%ls)."},
      {false, u"Could not write %ls (%ls)."},
  };
  for (const auto& c : cases) {
    const bool withBox = c.withBox;
    SCOPED_TRACE(std::string(withBox ? "box, " : "no box, ") + Utf8FromWide(c.text).Get());
    const std::string table = testing_support::Utf16Le(
        testing_support::WithMark(std::u16string(u"STR_ERR_WRITE_FAILED\t") + c.text));
    // Parsing again replaces this one text and keeps the rest: the box is still expected to have
    // the title "Setup" from the fixture's table.
    ASSERT_TRUE(strings_.parse(reinterpret_cast<const uint8_t*>(table.data()), table.size()));
    log_.Clear();
    testing_support::UnlinkFile(script_ + ".trace");
    Script(withBox ? "" : "null MessageBox\n");
    // A folder in the copy's place cannot be replaced by a file.
    if (!testing_support::IsFolder(destination_)) {
      // Made in the first row and left standing for the later ones.
      ASSERT_TRUE(testing_support::MakeFolder(destination_));
    }
    // The fake clock adds up over the rows, so each row measures only its own wait.
    int64_t slept = time_.slept_ms();
    testing_support::ScopedCurrentDir here(dir_.path());
    UIBinding binding(MakeSetup());
    EXPECT_TRUE(binding.initializeUI());
    EXPECT_TRUE(binding.isHeadless());
    EXPECT_FALSE(binding.loadedFromCopy());
    EXPECT_FALSE(Loaded(source_));
    EXPECT_EQ(time_.slept_ms() - slept, 1000);
    // The shipped file goes through the full hand-over as well, since the box needs an initialized
    // creator to get its texts.
    std::string expected =
        "GetUICreator\n"
        "Creator.getVersion\n"
        "Creator.setLanguage \"french\"\n"
        "Creator.setStringProvider set\n"
        "Creator.setFileProvider set\n"
        "Creator.initialize\n"
        "Creator.createMessageBox\n";
    if (withBox) {
      // The first placeholder becomes lumira.dll and the second 1, whether written as %s and %d or
      // as %ls twice. When the library makes no box, none of these calls may appear.
      expected +=
          "MessageBox.setTitle \"Setup\"\n"
          "MessageBox.setText \"Could not write lumira.dll (1).\"\n"
          "MessageBox.setStyle 0\n"
          "MessageBox.runModal\n"
          "MessageBox.release\n";
    }
    expected += "Creator.release\n";
    EXPECT_EQ(Trace(), expected);
    EXPECT_TRUE(log_.Contains("Trying safety load of source dll.", 0)) << log_.Dump();
    EXPECT_TRUE(log_.Contains("No usable UI present!", 1));
  }
}

// Under the Cider layer on Mac OS X the library has its Mac names; any other
// system the layer reports keeps the usual ones.
TEST_F(UIBindingTest, CiderOnMacUsesTheMacLibrary) {
  struct Case {
    const char* os;
    const char* source;
    const char* destination;
  };
  const Case cases[] = {
      {"macOSX", "liblumira_mac.dylib", "liblumira.dylib"},
      {"Linux", "liblumira_linux.so", "liblumira.so"},
  };
  testing_support::FakeCiderLayer layer("full");
  testing_support::ScopedCurrentDir here(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    // Created and destroyed within each row, so no state passes from the macOSX row to the Linux
    // row.
    ASSERT_TRUE(OstrelTransgaming::TransgamingHelper::create());
    OstrelTransgaming::TransgamingHelper* cider = OstrelTransgaming::TransgamingHelper::instance();
    cider->setLogger(&log_);
    layer.SetUp(c.os, 0, 0);
    ASSERT_TRUE(CopyFileKeepTime(W(source_), W(dir_.Path(c.source))));
    {
      // The block ends the binding before the helper it borrows is destroyed. No cleanup is
      // called, so the check after the block shows that the destructor unloads the library.
      UIBinding binding(MakeSetup(cider));
      EXPECT_TRUE(binding.initializeUI());
      EXPECT_FALSE(binding.isHeadless());
      EXPECT_TRUE(binding.loadedFromCopy());
      EXPECT_EQ(binding.libraryName(), W(dir_.path() + kSeparator + c.source));
      EXPECT_TRUE(Loaded(dir_.Path(c.destination)));
    }
    EXPECT_FALSE(Loaded(dir_.Path(c.destination)));
    OstrelTransgaming::TransgamingHelper::destroy();
  }
}

}  // namespace
}  // namespace Trelvan
