/*
 * Checks LoadDataFile against real files and archives in a scratch folder. Each test fills the
 * folder, makes it the current one and loads by relative path, as the application does. The cases
 * cover the order of the two sources, the closing 0 byte, empty and unusable files, and that
 * loading does not alter the archive.
 */
#include "app/data_file.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/utf16_text.h"

namespace Trelvan {
namespace {

using testing_support::PutFile;
using testing_support::WriteArchive;

// The buffer's bytes, checked to be followed by the 0 byte the size omits.
std::string Contents(DataIO::iMemoryBuffer* buffer) {
  // Reads one byte past the reported size on purpose; the buffer's contract makes that byte
  // readable.
  EXPECT_EQ(buffer->GetData()[buffer->GetSize()], 0);
  return std::string(reinterpret_cast<const char*>(buffer->GetData()),
                     static_cast<size_t>(buffer->GetSize()));
}

// The two sources hold different texts, "loose" and "packed", so the result shows which one was
// read.
TEST(LoadDataFile, LooseFileFirstThenArchiveEntry) {
  struct Case {
    const char* name;
    bool loose;
    bool inArchive;
    const char* expected;  // null: no data
  };
  const Case cases[] = {
      {"both", true, true, "loose"},
      {"loose only", true, false, "loose"},
      {"archive only", false, true, "packed"},
      {"neither", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir dir;
    if (c.loose) {
      ASSERT_TRUE(PutFile(dir.path(), "data/strings/french/patch.txt", "loose"));
    }
    // Inside the archive the entry's name has "/" where the path has "\".
    std::map<std::string, std::string> files = {{"other.txt", "x"}};
    // "other.txt" is in the archive in every case, so "neither" and "loose only" meet an archive
    // that lacks the entry, not one that is missing.
    if (c.inArchive) files["data/strings/french/patch.txt"] = "packed";
    ASSERT_TRUE(WriteArchive(dir.Path("patch.yav"), files));
    // Declared after `dir` and so destroyed before it, at the end of each round.
    testing_support::ScopedCurrentDir here(dir.path());

    std::unique_ptr<DataIO::iMemoryBuffer> buffer(
        LoadDataFile(WideString(u"data\\strings\\french\\patch.txt"), WideString(u"patch.yav")));
    // ASSERT_NE on the pointer must precede Contents, which dereferences it.
    if (c.expected == nullptr) {
      EXPECT_EQ(buffer, nullptr);
    } else {
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(Contents(buffer.get()), c.expected);
    }
  }
}

// The XML reader takes the bytes as a terminated text, compressed or not.
TEST(LoadDataFile, CompressedEntryIsTerminatedToo) {
  testing_support::ScratchDir dir;
  const std::string text = "<s><Auth mode=\"cmdlinetoken\"/></s>";
  {
    // The inner block destroys this handle before LoadDataFile opens the same archive for itself.
    std::unique_ptr<YAV::iYavArchive> archive(
        testing_support::OpenArchive(dir.Path("patch.yav"), YAV::kOpenCreate));
    ASSERT_NE(archive, nullptr);
    // The entry holds the deflated bytes and is told the unpacked size; the load must give back
    // the unpacked text.
    ASSERT_TRUE(testing_support::AddNamed(archive.get(), "data/patcher/patch_system.xml", "",
                                          testing_support::Deflate(text), 1,
                                          static_cast<uint32_t>(text.size())));
  }
  testing_support::ScopedCurrentDir here(dir.path());
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(
      LoadDataFile(WideString(u"data\\patcher\\patch_system.xml"), WideString(u"patch.yav")));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Contents(buffer.get()), text);
}

// An empty file must differ from no file: the result is a buffer of size 0, not null. There is no
// patch.yav in this folder, so the buffer can only come from the loose file.
TEST(LoadDataFile, EmptyLooseFileIsData) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(PutFile(dir.path(), "empty.txt", ""));
  testing_support::ScopedCurrentDir here(dir.path());
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(
      LoadDataFile(WideString(u"empty.txt"), WideString(u"patch.yav")));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->GetSize(), 0);
  EXPECT_EQ(Contents(buffer.get()), "");
}

// No loose a.txt exists, so both loads go on to the archive. The first finds a file of 600 "Z"
// characters that is no archive, the second finds no file; both must give null.
TEST(LoadDataFile, ArchiveThatDoesNotOpenGivesNothing) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(PutFile(dir.path(), "patch.yav", std::string(600, 'Z')));
  testing_support::ScopedCurrentDir here(dir.path());
  EXPECT_EQ(LoadDataFile(WideString(u"a.txt"), WideString(u"patch.yav")), nullptr);
  EXPECT_EQ(LoadDataFile(WideString(u"a.txt"), WideString(u"missing.yav")), nullptr);
}

TEST(LoadDataFile, ReadOnlyUseLeavesTheArchiveUnchanged) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(WriteArchive(dir.Path("patch.yav"), {{"a.txt", "abc"}}));
  // The snapshot is taken after the archive is written and before the load, so the last check
  // compares the file's raw bytes across the load alone.
  const std::string before = testing_support::ScratchDir::ReadFile(dir.Path("patch.yav"));
  testing_support::ScopedCurrentDir here(dir.path());
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(
      LoadDataFile(WideString(u"a.txt"), WideString(u"patch.yav")));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Contents(buffer.get()), "abc");
  EXPECT_EQ(testing_support::ScratchDir::ReadFile(dir.Path("patch.yav")), before);
}

}  // namespace
}  // namespace Trelvan
