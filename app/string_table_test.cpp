/*
 * Checks the string table at two levels: parse fed with bytes built in memory, and loadStringTable
 * run against files in a scratch directory. The parser tests cover rejected input, line splitting,
 * key lookup and release, including readers that run during a release. The loader tests change
 * into the scratch directory first, because the table's paths are relative, and then compare the
 * text found with the lines logged. STR_OK serves as the probe in most of them, with "UNKSTR"
 * showing that no text was stored.
 */
#include "app/string_table.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/string_keys.h"
#include "tests/support/allocation_limit.h"
#include "tests/support/capturing_logger.h"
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

// Adds no byte-order mark, so callers wrap the text in WithMark when it is meant to be accepted.
bool Parse(StringTable* table, const std::u16string& text) {
  const std::string bytes = Utf16Le(text);
  return table->parse(reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int64_t>(bytes.size()));
}

// parse and get use an entry's id as an index into the slots, so each id must equal its position
// and stay below kStringKeyCount.
TEST(StringKeys, IdsAreTheirPositions) {
  for (int32_t i = 0; i < kStringKeyCount; ++i)
    EXPECT_EQ(kStringKeys[i].id, static_cast<uint32_t>(i));
  EXPECT_EQ(WideString(kStringKeys[STR_ERR_DISK_FULL].name), u"STR_ERR_DISK_FULL");
  EXPECT_EQ(WideString(kStringKeys[STR_STAT_RESTART_pD].name), u"STR_STAT_RESTART_pD");
  EXPECT_EQ(StringTable::idOfName(u"str_max"), 69u);
  EXPECT_EQ(StringTable::idOfName(u"STR_MINIMIZE_TO_TRAY_WARNING"), 68u);
  EXPECT_EQ(StringTable::idOfName(u"STR_OKAY"), 0u);
  EXPECT_EQ(StringTable::idOfName(nullptr), 0u);
}

TEST(StringTable, RejectsFilesWithoutMark) {
  // The first two fail on size, before any slots are made. The others reach the mark check: U+FFFE
  // is written as FE FF and decodes to 0xFFFE, which is not the mark.
  const std::string cases[] = {
      "",
      "\xFF",                                // one byte
      Utf16Le(u"STR_OK\tYes"),               // no mark
      Utf16Le(u"\uFFFESTR_OK\tYes"),         // the mark in the wrong byte order
      "\xFE\xFF" + Utf16Le(u"STR_OK\tYes"),  // big-endian file
  };
  for (const std::string& bytes : cases) {
    StringTable table;
    EXPECT_FALSE(table.parse(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int64_t>(bytes.size())));
    EXPECT_EQ(table.get(STR_OK), u"UNKSTR");
  }
  StringTable table;
  // A lone nullptr picks the overload that takes a buffer.
  EXPECT_FALSE(table.parse(nullptr));
}

TEST(StringTable, LinesKeysAndTexts) {
  StringTable table;
  // Three tabs after the first key count as one separator, while the second tab in the custom line
  // belongs to its text. The run of blank lines is skipped whole, and the last line ends with the
  // data instead of a line break.
  ASSERT_TRUE(Parse(&table, WithMark(u"str_ok\t\t\tYes, go\r\n"
                                     u"STR_CANCEL\tNo\n"
                                     u"\n\r\n\r"
                                     u"STR_PLAY\tPlay\r"
                                     u"STR_Play\r\n"  // no TAB: empty text
                                     u"STR_ACCEPT\tfirst\n"
                                     u"STR_ACCEPT\t second \n"  // replaces, spaces kept
                                     u"STR_UNKNOWN\tunknown text\n"
                                     u"Custom_Key\tcustom\ttext\n"
                                     u"STR_ERR_DISK_FULL\tDisk %s full %d%%")));
  EXPECT_EQ(table.slotCount(), 70);
  EXPECT_EQ(table.get(STR_OK), u"Yes, go");
  EXPECT_EQ(table.get(STR_CANCEL), u"No");
  // The later line without a tab matched the same key in another letter case and replaced "Play"
  // with an empty text.
  EXPECT_EQ(table.get(STR_PLAY), u"UNKSTR");
  EXPECT_EQ(table.get(STR_ACCEPT), u" second ");
  EXPECT_EQ(table.get(STR_ERR_DISK_FULL), u"Disk %s full %d%%");

  // STR_UNKNOWN lives among the other keys, by its exact spelling only.
  EXPECT_EQ(table.get(STR_UNKNOWN), u"UNKSTR");
  EXPECT_EQ(table.getByName(u"STR_UNKNOWN"), u"unknown text");
  EXPECT_EQ(table.getByName(u"str_unknown"), u"UNKSTR");

  EXPECT_EQ(table.getByName(u"Custom_Key"), u"custom\ttext");
  EXPECT_EQ(table.getByName(u"custom_key"), u"UNKSTR");
  EXPECT_EQ(table.getByName(u"sTr_oK"), u"Yes, go");
  EXPECT_EQ(table.getByName(u"missing"), u"UNKSTR");
  EXPECT_EQ(table.getByName(nullptr), u"UNKSTR");

  // -1 and INT32_MIN fall below the range and 70 is the first id past it; all are read as id 0,
  // whose slot stays empty.
  for (int32_t id : {-1, 70, 1000, INT32_MIN}) EXPECT_EQ(table.get(id), u"UNKSTR") << id;
}

TEST(StringTable, OddLastByteAndEmbeddedZeroStayInside) {
  StringTable table;
  // The mark, key, tab and text make 11 units or 22 bytes; the extra byte makes 23, which halves
  // to 11 again.
  std::string bytes = Utf16Le(WithMark(u"STR_OK\tYes")) + "Q";
  ASSERT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<int64_t>(bytes.size())));
  EXPECT_EQ(table.get(STR_OK), u"Yes");

  std::u16string withZero = WithMark(u"STR_OK\tab");
  // Appended on its own, since a zero inside the literal would end the string there.
  withZero.push_back(u'\0');
  withZero += u"cd\nSTR_CANCEL\tNo";
  ASSERT_TRUE(Parse(&table, withZero));
  EXPECT_EQ(table.get(STR_OK).Compare(u"ab"), 0);
  // Lines are split by unit count, so the zero does not stop the scan before the next key.
  EXPECT_EQ(table.get(STR_CANCEL), u"No");
}

TEST(StringTable, ReleaseFreesSlotsButKeepsOtherKeys) {
  StringTable table;
  // Slots come with the first parse, not with the constructor.
  EXPECT_EQ(table.slotCount(), 0);
  EXPECT_EQ(table.get(STR_OK), u"UNKSTR");
  ASSERT_TRUE(Parse(&table, WithMark(u"STR_OK\tYes\nExtra\tkept")));
  table.release();
  EXPECT_EQ(table.slotCount(), 0);
  EXPECT_EQ(table.get(STR_OK), u"UNKSTR");
  // The name still resolves to its id after the release, so the lookup goes to the missing slots
  // and not to the other keys.
  EXPECT_EQ(table.getByName(u"STR_OK"), u"UNKSTR");
  EXPECT_EQ(table.getByName(u"Extra"), u"kept");
}

// The user-interface library may still ask for texts while the table is
// released at the end of the run.
TEST(StringTable, LookupsDuringReleaseAreSafe) {
  StringTable table;
  ASSERT_TRUE(Parse(&table, WithMark(u"STR_OK\tA fairly long text that lives on the heap")));
  std::atomic<bool> stop(false);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const WideString text = table.getByName(u"STR_OK");
        // parse holds the lock from making the slots until the text is stored, so a reader sees
        // the full text or none, never a table half filled.
        ASSERT_TRUE(text == u"UNKSTR" || text == u"A fairly long text that lives on the heap");
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Each round frees the slots and the parse makes them anew, while readers hold copies of their
    // own.
    table.release();
    ASSERT_TRUE(Parse(&table, WithMark(u"STR_OK\tA fairly long text that lives on the heap")));
  }
  // Must come before the joins, as the readers loop until they see it.
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
}

// The tests enter dir_ through a local object, which is gone before the fixture destroys the
// directory.
class LoadStringTableTest : public ::testing::Test {
 protected:
  std::string Table(const std::u16string& text) { return Utf16Le(WithMark(text)); }

  testing_support::ScratchDir dir_;
  testing_support::CapturingLogger log_;
  StringTable table_;
};

TEST_F(LoadStringTableTest, LooseLanguageFilePreferredToArchive) {
  // French exists loose and packed with different texts, so the text read tells which one was
  // used; German exists only in the archive.
  ASSERT_TRUE(PutFile(dir_.path(), "data/strings/french/patch.txt", Table(u"STR_OK\tloose")));
  ASSERT_TRUE(WriteArchive(dir_.Path("patch.yav"),
                           {{"data/strings/french/patch.txt", Table(u"STR_OK\tpacked")},
                            {"data/strings/german/patch.txt", Table(u"STR_OK\tgepackt")}}));
  testing_support::ScopedCurrentDir here(dir_.path());
  EXPECT_TRUE(loadStringTable(&table_, WideString(u"french"), &log_));
  EXPECT_EQ(table_.get(STR_OK), u"loose");
  // Loads into the same table, so the German line replaces the French text.
  EXPECT_TRUE(loadStringTable(&table_, WideString(u"german"), &log_));
  EXPECT_EQ(table_.get(STR_OK), u"gepackt");
  EXPECT_EQ(log_.Lines().size(), 0u) << log_.Dump();
}

TEST_F(LoadStringTableTest, MissingLanguageFallsBackToEnglish) {
  ASSERT_TRUE(WriteArchive(dir_.Path("patch.yav"),
                           {{"data/strings/english/patch.txt", Table(u"STR_OK\tOK")}}));
  testing_support::ScopedCurrentDir here(dir_.path());
  EXPECT_TRUE(loadStringTable(&table_, WideString(u"korean"), &log_));
  EXPECT_EQ(table_.get(STR_OK), u"OK");
  EXPECT_TRUE(
      log_.Contains("Failed to load string table from [data\\strings\\korean\\patch.txt]. Trying "
                    "english fallback.",
                    1))
      << log_.Dump();
  // Only the failed first try is logged; finding the English table adds no line.
  EXPECT_EQ(log_.Lines().size(), 1u);
}

TEST_F(LoadStringTableTest, UnparsableLanguageFileIsNotReplaced) {
  // Written without the mark, so the file is found but parse refuses it. The valid English file
  // beside it would give "OK" if the fallback ran.
  ASSERT_TRUE(PutFile(dir_.path(), "data/strings/french/patch.txt", Utf16Le(u"STR_OK\tno mark")));
  ASSERT_TRUE(PutFile(dir_.path(), "data/strings/english/patch.txt", Table(u"STR_OK\tOK")));
  testing_support::ScopedCurrentDir here(dir_.path());
  EXPECT_FALSE(loadStringTable(&table_, WideString(u"french"), &log_));
  EXPECT_EQ(table_.get(STR_OK), u"UNKSTR");
  EXPECT_EQ(log_.Lines().size(), 0u);
}

// The file's size is whatever the folder holds: a table too big to copy
// once it has been read fails the load, and the program goes on.
TEST_F(LoadStringTableTest, TableTooBigToCopyFailsTheLoad) {
  // The long second line brings the table to 1,048,588 units with the mark, so the copy asks for
  // 2,097,176 bytes. Having no tab, that line is one long key with an empty text.
  const std::u16string big = u"STR_OK\tOK\r\n" + std::u16string(1 << 20, u'x');
  ASSERT_TRUE(PutFile(dir_.path(), "data/strings/english/patch.txt", Table(big)));
  testing_support::ScopedCurrentDir here(dir_.path());
  {
    // The read goes through; the copy does not.
    testing_support::ScopedAllocationLimit limit(1 << 20, 1);
    // The refused copy comes back as null and not as an exception, so parse returns false before
    // storing a text.
    EXPECT_FALSE(loadStringTable(&table_, WideString(u"english"), &log_));
    EXPECT_EQ(limit.refused(), 1);
  }
  EXPECT_EQ(table_.get(STR_OK), u"UNKSTR");
  // With the limit out of scope the same file loads, so the failure left the table usable.
  EXPECT_TRUE(loadStringTable(&table_, WideString(u"english"), &log_));
  EXPECT_EQ(table_.get(STR_OK), u"OK");
}

// Neither table exists, so both tries are logged and the load fails without reaching parse.
TEST_F(LoadStringTableTest, NoTableAtAll) {
  testing_support::ScopedCurrentDir here(dir_.path());
  EXPECT_FALSE(loadStringTable(&table_, WideString(u"french"), &log_));
  EXPECT_TRUE(log_.Contains("Trying english fallback.", 1));
  EXPECT_TRUE(
      log_.Contains("Failed to load string table from [data\\strings\\english\\patch.txt].", 1));
  EXPECT_EQ(table_.get(STR_OK), u"UNKSTR");
}

}  // namespace
}  // namespace Trelvan
