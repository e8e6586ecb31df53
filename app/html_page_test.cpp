/*
 * Checks which page is chosen by writing small HTML files with set modification times into a
 * scratch folder that is made the current one. Expected addresses are put together from the
 * scratch path and the system's separator, so the same tables hold on Windows and POSIX. Failed
 * choices are checked as well, including that the output string keeps its old value.
 */
#include "app/html_page.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "foundation/file_system.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/utf16_text.h"
#include "tests/support/wide_string_printer.h"

namespace Trelvan {
namespace {

using testing_support::ScratchDir;

// The UI library opens the address with the system's own calls: on POSIX a
// "\\" would be part of a file name.
#ifdef _WIN32
constexpr char16_t kSeparator = u'\\';
#else
constexpr char16_t kSeparator = u'/';
#endif

// Lets the tables spell paths with "\" only: u"notes\\english" becomes "notes/english" on POSIX
// and stays as it is on Windows.
WideString Native(const char16_t* path) {
  std::u16string text(path);
  for (char16_t& unit : text) {
    if (unit == u'\\') unit = kSeparator;
  }
  return WideString(text.c_str());
}

// Gives each test an empty game folder as the current one. `here_` is built from `dir_`, so `dir_`
// must stay declared before it; members are constructed in that order and destroyed in reverse.
class HtmlPageTest : public ::testing::Test {
 protected:
  HtmlPageTest() : here_(dir_.path()) {}

  // Writes `relative` with the modification time `seconds` (-1: no file).
  void Page(const std::string& relative, int64_t seconds) {
    if (seconds < 0) return;
    ASSERT_TRUE(testing_support::PutFile(dir_.path(), relative, "<html/>"));
    // The time is set after the file is written, as writing would change it again.
    ASSERT_TRUE(SetFileModificationTime(WideString(dir_.Path(relative).c_str()), seconds));
  }
  // The URL the page in the game folder gets.
  WideString Url(const char16_t* relative) {
    WideString url(u"file://");
    url.Append(WideString(dir_.path().c_str()));
    url.Append(Native(u"\\"));
    url.Append(Native(relative));
    return url;
  }

  ScratchDir dir_;
  testing_support::ScopedCurrentDir here_;
};

TEST_F(HtmlPageTest, SplashPageIsTheNewestCandidate) {
  struct Case {
    const char* what;
    // A time of 0 still creates the file, unlike -1, so the table tells an existing page that does
    // not count from a missing one.
    int64_t root;            // -1: no file
    int64_t language;        // -1: no file
    const char16_t* chosen;  // null: none
  };
  const Case cases[] = {
      {"game folder only", 1000, -1, u"patch.html"},
      {"language folder only", -1, 1000, u"patcher\\splash\\german\\patch.html"},
      {"game folder newer", 2000, 1000, u"patch.html"},
      {"language folder newer", 1000, 2000, u"patcher\\splash\\german\\patch.html"},
      {"equal times: the game folder", 1500, 1500, u"patch.html"},
      {"a time of 0 does not count", 0, 5, u"patcher\\splash\\german\\patch.html"},
      {"neither", -1, -1, nullptr},
      {"only times of 0", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, in place of the fixture's, so that pages from earlier rounds
    // cannot be chosen. It is declared before `here` and outlives it.
    ScratchDir scratch;
    testing_support::ScopedCurrentDir here(scratch.path());
    const std::pair<const char*, int64_t> pages[] = {
        {"patch.html", c.root}, {"patcher/splash/german/patch.html", c.language}};
    for (const auto& page : pages) {
      if (page.second < 0) continue;
      ASSERT_TRUE(testing_support::PutFile(scratch.path(), page.first, "<html/>"));
      ASSERT_TRUE(
          SetFileModificationTime(WideString(scratch.Path(page.first).c_str()), page.second));
    }
    // The marker shows that a failed choice leaves the caller's string alone.
    WideString url(u"unset");
    const bool found = chooseSplashPage(WideString(u"german"), &url);
    if (c.chosen == nullptr) {
      EXPECT_FALSE(found);
      EXPECT_EQ(url, u"unset");
    } else {
      // ASSERT ends the test here, before the address is compared with one that was never set.
      ASSERT_TRUE(found);
      WideString expected(u"file://");
      expected.Append(WideString(scratch.path().c_str()));
      expected.Append(Native(u"\\"));
      expected.Append(Native(c.chosen));
      EXPECT_EQ(url, expected);
    }
  }
}

// The only page lies in the French folder, so asking for German must find nothing.
TEST_F(HtmlPageTest, OtherLanguagesSplashIsNotACandidate) {
  Page("patcher/splash/french/patch.html", 1000);
  WideString url;
  EXPECT_FALSE(chooseSplashPage(WideString(u"german"), &url));
}

TEST_F(HtmlPageTest, NotesPage) {
  WideString url;
  EXPECT_FALSE(chooseNotesPage(WideString(u"english"), &url));
  // Two decoys: a readme directly in the game folder and one for another language. Neither is a
  // candidate, so the next call must still fail; only the English page makes it succeed.
  Page("readme.html", 1000);
  Page("notes/french/readme.html", 1000);
  EXPECT_FALSE(chooseNotesPage(WideString(u"english"), &url));
  Page("notes/english/readme.html", 1000);
  ASSERT_TRUE(chooseNotesPage(WideString(u"english"), &url));
  EXPECT_EQ(url, Url(u"notes\\english\\readme.html"));
}

}  // namespace
}  // namespace Trelvan
