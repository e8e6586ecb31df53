/*
 * Checks loadPatchTitle and loadNdaText against real files. Each test fills a scratch directory
 * with archives or loose files, makes it the current directory, which the loaders' relative paths
 * start from, and compares the text that comes back. The title cases show that a leading U+FEFF is
 * optional there, the NDA cases that it is required. The last test refuses big allocations to
 * drive both loaders down their failure paths.
 */
#include "app/language_texts.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/allocation_limit.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/utf16_text.h"
#include "tests/support/wide_string_printer.h"

TRELVAN_ALLOCATION_LIMIT_OPERATORS

namespace Trelvan {
namespace {

using testing_support::PutFile;
using testing_support::Utf16Le;
using testing_support::WithMark;
using testing_support::WriteArchive;
using testing_support::ScratchDir;

TEST(PatchTitle, LanguageThenEnglish) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> packed;  // in "data.yav"
    const char16_t* title;
  };
  // In the row with the odd byte the file is five bytes long, four for "ab" and a lone "c": 5 / 2
  // gives 2 units, so the "c" is lost. In the row with only the mark, count and start are both 1
  // and a text of length 0 is assigned.
  const Case cases[] = {
      {"language file, mark skipped",
       {{"data/strings/french/patchtitle.txt", Utf16Le(WithMark(u"Le titre\r\nsuite"))},
        {"data/strings/english/patchtitle.txt", Utf16Le(WithMark(u"English"))}},
       u"Le titre\r\nsuite"},
      {"no mark: every unit", {{"data/strings/french/patchtitle.txt", Utf16Le(u"Sans")}}, u"Sans"},
      {"English fallback",
       {{"data/strings/english/patchtitle.txt", Utf16Le(WithMark(u"English"))}},
       u"English"},
      {"only the mark", {{"data/strings/french/patchtitle.txt", Utf16Le(WithMark(u""))}}, u""},
      {"odd byte dropped", {{"data/strings/french/patchtitle.txt", Utf16Le(u"ab") + "c"}}, u"ab"},
      {"nothing", {{"data/strings/french/other.txt", "x"}}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_TRUE(WriteArchive(dir.Path("data.yav"), c.packed));
    testing_support::ScopedCurrentDir here(dir.path());
    const WideString title = loadPatchTitle(WideString(u"french"));
    EXPECT_EQ(title, c.title);
  }
}

TEST(PatchTitle, LooseFileAndOtherArchivesIgnored) {
  ScratchDir dir;
  ASSERT_TRUE(
      PutFile(dir.path(), "data/strings/french/patchtitle.txt", Utf16Le(WithMark(u"loose"))));
  ASSERT_TRUE(WriteArchive(dir.Path("data.yav"),
                           {{"data/strings/french/patchtitle.txt", Utf16Le(WithMark(u"packed"))}}));
  // The German title exists only in an archive the loader does not name, and there is no English
  // one, so the result is empty and not "wrong".
  ASSERT_TRUE(WriteArchive(dir.Path("patch.yav"),
                           {{"data/strings/german/patchtitle.txt", Utf16Le(WithMark(u"wrong"))}}));
  testing_support::ScopedCurrentDir here(dir.path());
  EXPECT_EQ(loadPatchTitle(WideString(u"french")), u"loose");
  EXPECT_EQ(loadPatchTitle(WideString(u"german")), u"");
}

TEST(NdaText, MarkRequired) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> packed;  // in "nda.yav"
    bool found;
    const char16_t* text;
  };
  const Case cases[] = {
      {"language file",
       {{"data/strings/german/nda.txt", Utf16Le(WithMark(u"Vertrag\n"))},
        {"data/strings/english/nda.txt", Utf16Le(WithMark(u"Agreement"))}},
       true,
       u"Vertrag\n"},
      {"English fallback",
       {{"data/strings/english/nda.txt", Utf16Le(WithMark(u"Agreement"))}},
       true,
       u"Agreement"},
      // A language file without the mark fails; English is not tried.
      {"no mark",
       {{"data/strings/german/nda.txt", Utf16Le(u"Vertrag")},
        {"data/strings/english/nda.txt", Utf16Le(WithMark(u"Agreement"))}},
       false,
       nullptr},
      {"empty file", {{"data/strings/german/nda.txt", ""}}, false, nullptr},
      {"nothing", {{"x", "y"}}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_TRUE(WriteArchive(dir.Path("nda.yav"), c.packed));
    testing_support::ScopedCurrentDir here(dir.path());
    // Starts with a known text, so that a failed load can be seen to leave it alone.
    WideString text(u"unset");
    EXPECT_EQ(loadNdaText(WideString(u"german"), &text), c.found);
    EXPECT_EQ(text, c.found ? c.text : u"unset");
  }
}

// A title or NDA text too big to copy once read is treated as missing,
// and the program goes on.
TEST(LanguageTexts, TextTooBigToCopyIsMissing) {
  ScratchDir dir;
  const std::string big = Utf16Le(WithMark(std::u16string(1 << 20, u'x')));
  ASSERT_TRUE(PutFile(dir.path(), "data/strings/english/patchtitle.txt", big));
  ASSERT_TRUE(PutFile(dir.path(), "data/strings/english/nda.txt", big));
  testing_support::ScopedCurrentDir here(dir.path());
  WideString nda(u"before");
  // Each read goes through; its first copy (the file's units), or the one
  // after it (the text), does not.
  for (int allowed : {1, 2}) {
    SCOPED_TRACE(allowed);
    {
      // With 1 allowed the refusal hits the block that Units asks for, with 2 the one of
      // TryAssign. One refusal is counted each time, since the loader gives up at the first.
      testing_support::ScopedAllocationLimit limit(1 << 20, allowed);
      EXPECT_EQ(loadPatchTitle(WideString(u"english")), u"");
      EXPECT_EQ(limit.refused(), 1);
    }
    {
      testing_support::ScopedAllocationLimit limit(1 << 20, allowed);
      EXPECT_FALSE(loadNdaText(WideString(u"english"), &nda));
      EXPECT_EQ(limit.refused(), 1);
    }
    EXPECT_EQ(nda, u"before");
  }
  // With the limits out of scope the same files load, so the failures above came from the refused
  // memory and not from the files. The length does not count the mark.
  EXPECT_EQ(loadPatchTitle(WideString(u"english")).Length(), 1 << 20);
  EXPECT_TRUE(loadNdaText(WideString(u"english"), &nda));
  EXPECT_EQ(nda.Length(), 1 << 20);
}

}  // namespace
}  // namespace Trelvan
