/*
 * Runs the file tracker against small archive images built by hand, in part with a file that fails
 * or dies at a chosen write. ThreeTables supplies the image, and Opened wires handler, space
 * tracker and file tracker together without loading the tables. After a consolidation, whole or
 * interrupted, ExpectAllReadable opens the same path through the public archive interface and
 * compares every file, so the tests judge what reached the disk and not only the tracker's memory.
 */
#include "archive/file_tracker.h"

#include <gtest/gtest.h>

#include <memory>

#include "archive/base_archive.h"
#include "archive/space_tracker.h"
#include "archive/yav_archive.h"
#include "foundation/file64.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/fault_file.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/yav_image_builder.h"

namespace {

using testing_support::FaultFile;
using testing_support::YavImageBuilder;
using namespace YAV::INTERNAL;

std::vector<uint8_t> V(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct NamedFile {
  std::string name;
  std::string data;
};

// Three tables spread through the file with holes between the blocks.
YavImageBuilder ThreeTables(bool big, std::vector<NamedFile>* files) {
  *files = {{"alpha", "AAAAAAAA"}, {"beta", "BB"},      {"gamma", std::string(300, 'g')},
            {"delta", "D"},        {"epsilon", "EEEE"}, {"zeta", std::string(40, 'z')}};
  // These three arrays run parallel to `files`: gamma, at index 2, has its data at 1200 and its
  // entry in slot 0 of the table at 2000. Slot 0 of the table at 5000 is given to no file, so the
  // walk also meets an empty slot.
  const uint64_t offsets[] = {700, 760, 1200, 3000, 3100, 6000};
  const uint64_t table_of[] = {512, 512, 2000, 2000, 2000, 5000};
  const uint32_t slot_of[] = {0, 1, 0, 1, 2, 1};
  YavImageBuilder b(big);
  b.FirstTable(512).DefaultTableSize(4).Table(512, 2, 2000).Table(2000, 3, 5000).Table(5000, 2, 0);
  for (size_t i = 0; i < files->size(); ++i) {
    b.File(table_of[i], slot_of[i], (*files)[i].name, offsets[i],
           b.Record(4, V("sum" + std::to_string(i))), V((*files)[i].data));
  }
  return b.Size(7000);
}

// Holds the parts beneath a full archive, so a test can inject faults between steps. The tracker
// is created but not initialized; each test calls files->Initialize() itself.
class Opened {
 public:
  explicit Opened(const std::string& path) {
    DataIO::iFile64* real = DataIO::OpenFile64(WideString(path.c_str()), 0);
    file = new FaultFile(real);
    std::vector<uint8_t> head(36);
    handler = CreateBaseArchive(file, 5, nullptr);
    uint8_t bytes[36];
    int64_t n = 36;
    file->Read(bytes, &n);
    // The byte order is taken from the header and set before Initialize, because the multi-byte
    // fields depend on it.
    handler->SetNativeByteOrder(bytes[8] == 0x43);
    handler->Initialize();
    space = CreateSpaceTracker(handler);
    // The start of the file is claimed before the tracker walks its tables, so that the header's
    // space is already taken when blocks are claimed or searched for.
    space->MarkUsed(0, 36, false);
    space->MarkUsed(0, 512, true);
    files = CreateFileTracker(handler, space);
  }
  ~Opened() {
    // Deleted in reverse order of creation, since the trackers work through the handler and the
    // handler through the file.
    delete files;
    delete space;
    delete handler;
    delete file;
  }
  FaultFile* file;
  iBaseArchive* handler;
  iSpaceTracker* space;
  iFileTracker* files;
};

void ExpectAllReadable(const std::string& path, const std::vector<NamedFile>& files,
                       const std::string& context) {
  // A failed ASSERT returns from this helper only, and the calling test carries on.
  std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path, 0));
  ASSERT_NE(a, nullptr) << context;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(testing_support::ReadNamed(a.get(), files[i].name), files[i].data)
        << context << " " << files[i].name;
    EXPECT_EQ(testing_support::ReadMeta(a.get(), files[i].name, 4), "sum" + std::to_string(i))
        << context;
  }
  std::vector<YAV::BasicFileInfo> list;
  a->GetBasicFileList(&list);
  // Catches extra entries, such as a file listed twice, which the lookups by name would miss.
  EXPECT_EQ(list.size(), files.size()) << context;
}

TEST(FileTracker, ConsolidationWritesOneTableInIdOrder) {
  for (bool big : {false, true}) {
    testing_support::ScratchDir dir;
    const std::string path = dir.Path("t.yav");
    std::vector<NamedFile> files;
    ASSERT_TRUE(ThreeTables(big, &files).WriteTo(path));
    {
      Opened o(path);
      ASSERT_TRUE(o.files->Initialize());
      EXPECT_EQ(o.files->GetTables().size(), 3u);
      ASSERT_TRUE(o.handler->MakeWritable());
      std::vector<YAV::FileTableEntry> entries;
      ASSERT_TRUE(o.files->ReleaseAllTables(&entries));
      ASSERT_EQ(entries.size(), 6u);
      // Strictly less, so a repeated id fails as well as a wrong order.
      for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].Id(), entries[i].Id());
      const uint64_t expected_bytes = o.files->GetConsolidatedTableSize();
      EXPECT_EQ(expected_bytes, 12u + 34 * 6);  // max(6 + 0, 4) entries
      ASSERT_TRUE(o.files->WriteFileList(entries));
      ASSERT_EQ(o.files->GetTables().size(), 1u);
      EXPECT_EQ(o.files->GetTables()[0].byteSize, expected_bytes);
      std::vector<YAV::FileTableEntry> after;
      o.files->GetFileList(&after);
      EXPECT_EQ(after, entries);
    }
    // The scope above has closed the file by now, so this reads what consolidation left on disk.
    ExpectAllReadable(path, files, big ? "big" : "little");
    Opened again(path);
    ASSERT_TRUE(again.files->Initialize());
    EXPECT_EQ(again.files->GetTables().size(), 1u);
  }
}

// Each round starts from a fresh image and lets the file die one step later, until a run completes
// with the file still alive. Whichever listing the header names at that point, old or new, must
// still yield all six files.
TEST(FileTracker, ConsolidationSurvivesDeathAfterAnyWrite) {
  testing_support::ScratchDir dir;
  const std::string path = dir.Path("t.yav");
  bool finished = false;
  for (int k = 0; !finished && k < 50; ++k) {
    std::vector<NamedFile> files;
    ASSERT_TRUE(ThreeTables(false, &files).WriteTo(path));
    {
      Opened o(path);
      ASSERT_TRUE(o.files->Initialize());
      ASSERT_TRUE(o.handler->MakeWritable());
      o.file->DieAfter(k);
      std::vector<YAV::FileTableEntry> entries;
      // Results are ignored on purpose: most rounds are meant to fail partway, and the check is on
      // the disk afterwards.
      o.files->ReleaseAllTables(&entries);
      o.files->WriteFileList(entries);
      o.files->StoreHeaderCounts();
      finished = !o.file->dead();
    }
    ExpectAllReadable(path, files, "death after " + std::to_string(k));
  }
  // Fails if the limit of 50 rounds ran out before a whole consolidation was covered.
  EXPECT_TRUE(finished);
}

TEST(FileTracker, FailedConsolidationIsReportedAndKeepsTheOldTables) {
  // Write 1 is the new table and write 2 the header offset that would switch to it; both come
  // before the tracker replaces its tables.
  for (int k = 1; k <= 2; ++k) {
    testing_support::ScratchDir dir;
    const std::string path = dir.Path("t.yav");
    std::vector<NamedFile> files;
    ASSERT_TRUE(ThreeTables(false, &files).WriteTo(path));
    {
      Opened o(path);
      ASSERT_TRUE(o.files->Initialize());
      ASSERT_TRUE(o.handler->MakeWritable());
      // Armed after MakeWritable, so that anything it writes is not counted.
      o.file->FailWrite(k);
      std::vector<YAV::FileTableEntry> entries;
      ASSERT_TRUE(o.files->ReleaseAllTables(&entries));
      EXPECT_FALSE(o.files->WriteFileList(entries)) << k;
      EXPECT_EQ(o.files->GetTables().size(), 3u) << k;
      YAV::FileTableEntry e;
      uint32_t hi, lo;
      testing_support::NameId("alpha", &hi, &lo);
      EXPECT_TRUE(o.files->FindEntry(hi, lo, &e));
    }
    ExpectAllReadable(path, files, "failed write " + std::to_string(k));
  }
}

TEST(FileTracker, FailedAddIsReported) {
  testing_support::ScratchDir dir;
  const std::string path = dir.Path("t.yav");
  // The image has no tables, so there is no free slot and AddEntry must first create a table.
  ASSERT_TRUE(YavImageBuilder().Size(512).WriteTo(path));
  Opened o(path);
  ASSERT_TRUE(o.files->Initialize());
  ASSERT_TRUE(o.handler->MakeWritable());
  YAV::FileTableEntry e;
  e.blockOffset = 512;
  e.idHigh = 1;
  o.file->FailWrite(1);  // the new table
  EXPECT_FALSE(o.files->AddEntry(e));
  EXPECT_FALSE(o.files->FindEntry(1, 0, &e));
}

}  // namespace
