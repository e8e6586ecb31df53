/*
 * Runs StartRepack and StepRepack on archives in a scratch directory and compares the data and
 * metadata of the files before and after, in most tests also after a reopen. The RepackTest
 * fixture holds the path and names_, the list Read looks up, so a name not entered there is not
 * compared. Archives are built through the library or from YavImageBuilder images with exact
 * offsets. FaultFile makes a chosen write fail or the file die, and SteppingTimeSource makes time
 * slices countable. An archive is closed before its path is opened again.
 */
#include "archive/repacker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "archive/file_id.h"
#include "archive/yav_archive.h"
#include "foundation/time_source.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fault_file.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/yav_image_builder.h"

namespace {

using testing_support::AddNamed;
using testing_support::FileBytes;
using testing_support::FileLength;
using testing_support::OpenArchive;
using testing_support::ReadMeta;
using testing_support::ReadNamed;
using testing_support::YavImageBuilder;
using Archive = std::unique_ptr<YAV::iYavArchive>;
using Contents = std::map<std::string, std::string>;

std::vector<uint8_t> V(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

uint32_t U32At(const std::string& d, size_t at, bool big = false) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to uint8_t comes first because a plain char may be negative and would fill the
    // higher bytes with ones. The caller must make sure that four bytes exist from `at`.
    v |= uint32_t{static_cast<uint8_t>(d[at + i])} << (big ? 8 * (3 - i) : 8 * i);
  }
  return v;
}

// A monotonic clock that moves by a fixed amount each time it is read.
class SteppingTimeSource : public Clock::iTimeSource {
 public:
  explicit SteppingTimeSource(int64_t step) : step_(step) {}
  // Moves before it returns, so with a step of 400 the first reading is 1400 and the second 1800.
  // With a step of 0 time stands still at 1000.
  int64_t MonotonicMs() override { return now_ += step_; }
  int64_t WallSeconds() override { return 1700000000; }
  bool LocalTimeAt(int64_t, Clock::LocalTime*) override { return false; }
  // Advances the clock instead of waiting, so code that sleeps costs the test no real time.
  void Sleep(uint32_t ms) override { now_ += ms; }

 private:
  int64_t step_;
  int64_t now_ = 1000;
};

// Installs a time source for one scope and puts back the one that SetTimeSource returned. It does
// not own the source: declare it after the clock, so that it is destroyed first and the global
// setting does not outlive the clock. The tests open their archive after both, so the archive
// closes while the clock is still installed.
class ScopedTimeSource {
 public:
  explicit ScopedTimeSource(Clock::iTimeSource* s) : previous_(Clock::SetTimeSource(s)) {}
  ~ScopedTimeSource() { Clock::SetTimeSource(previous_); }

 private:
  Clock::iTimeSource* previous_;
};

class RepackTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path("pack.yav"); }
  Archive Open(uint32_t flags = 0, Logger::iLogger* log = nullptr) {
    return Archive(OpenArchive(Path(), flags, log));
  }
  // Every file with its data and its whole metadata.
  Contents Read(YAV::iYavArchive* a) {
    Contents out;
    for (const auto& kv : names_) {
      auto data = ReadNamed(a, kv.first);
      auto meta = ReadMeta(a, kv.first, 0xFFFF);
      // A file that cannot be read is left out instead of failing the test. Deleted names may
      // therefore stay in names_, and a file that gets lost shows up as a difference between two
      // maps.
      if (data && meta) out[kv.first] = *meta + "|" + *data;
    }
    return out;
  }
  // A pack of version 5 with holes: files of varied sizes, every third
  // deleted, and an empty file.
  Contents BuildHoled(int count = 12) {
    Archive a(OpenArchive(Path(), YAV::kOpenCreate));
    for (int i = 0; i < count; ++i) {
      const std::string name = "file" + std::to_string(i);
      names_[name] = true;
      EXPECT_TRUE(AddNamed(a.get(), name, "m" + std::to_string(i),
                           std::string(100 + 37 * (i % 5) * i, static_cast<char>('a' + i))));
    }
    names_["empty"] = true;
    EXPECT_TRUE(AddNamed(a.get(), "empty", "", ""));
    // With 12 files this deletes 0, 3, 6 and 9, leaving eight numbered files and the empty one in
    // the returned map.
    for (int i = 0; i < count; i += 3) {
      EXPECT_TRUE(a->DeleteFile(("file" + std::to_string(i)).c_str()));
    }
    return Read(a.get());
  }
  // Runs StartRepack and steps until complete (or a step fails).
  int RunToCompletion(YAV::iYavArchive* a) {
    EXPECT_TRUE(a->StartRepack());
    int steps = 0;
    // The limit ends a repack that never completes, which the check after the loop then reports
    // instead of a hanging test.
    while (!a->IsRepackComplete() && steps < 10000) {
      EXPECT_TRUE(a->StepRepack());
      ++steps;
    }
    EXPECT_TRUE(a->IsRepackComplete());
    return steps;
  }

  testing_support::ScratchDir dir_;
  std::map<std::string, bool> names_;
};

TEST_F(RepackTest, FullRepackKeepsEveryFileAndShrinks) {
  const Contents before = BuildHoled();
  const uint64_t size_before = FileLength(Path());
  {
    Archive a = Open();
    // Without free space at the start the checks below would pass with nothing moved.
    ASSERT_GT(a->GetFreeSpace(), 0u);
    RunToCompletion(a.get());
    EXPECT_EQ(a->GetFreeSpace(), 0u);
    EXPECT_EQ(Read(a.get()), before);
  }
  // Measured after the scope has closed the archive, so it is the length left on disk that must
  // have shrunk.
  EXPECT_LT(FileLength(Path()), size_before);
  Archive a = Open();
  EXPECT_EQ(Read(a.get()), before);
  EXPECT_EQ(a->GetFreeSpace(), 0u);
}

TEST_F(RepackTest, LargeBlocksAreCopiedInPieces) {
  {
    Archive a(OpenArchive(Path(), YAV::kOpenCreate));
    ASSERT_TRUE(AddNamed(a.get(), "small", "", "s"));
    std::string big(9 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. The second term shifts the pattern from one 4096-byte
    // block to the next, so a piece copied from a neighbouring block does not look right by
    // chance.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    names_["big"] = true;
    ASSERT_TRUE(AddNamed(a.get(), "big", "meta", big));
    ASSERT_TRUE(a->DeleteFile("small"));
  }
  Archive a = Open();
  const Contents before = Read(a.get());
  RunToCompletion(a.get());
  EXPECT_EQ(Read(a.get()), before);
}

TEST_F(RepackTest, FilesInTheTableRegionMoveOnce) {
  // A large default table size makes the consolidated table's region far
  // larger than the small files lying in it; each must move only once.
  YavImageBuilder b;
  // A table of 5000 entries takes 12 + 5000 * 34 = 170012 bytes, so a region of that size starting
  // near 512 covers both blocks, at 700 and 704.
  b.DefaultTableSize(5000).FirstTable(512).Table(512, 3, 0);
  b.File(512, 0, "x", 700, V(""), V("xxxx"));  // hole [614, 700) in front
  b.File(512, 1, "y", 704, V(""), V("yy"));
  ASSERT_TRUE(b.WriteTo(Path()));
  names_ = {{"x", true}, {"y", true}};
  testing_support::CapturingLogger log;
  Archive a = Open(0, &log);
  const Contents before = Read(a.get());
  RunToCompletion(a.get());
  // One line for each of the two files. A third would mean that a file was moved out of the region
  // and landed inside it again.
  EXPECT_EQ(log.Count("to end."), 2) << log.Dump();
  EXPECT_EQ(Read(a.get()), before);
  a.reset();
  a = Open();
  EXPECT_EQ(Read(a.get()), before);
}

TEST_F(RepackTest, NoFreeSpace) {
  {
    Archive a(OpenArchive(Path(), YAV::kOpenCreate));
    ASSERT_TRUE(AddNamed(a.get(), "f", "", "data"));
  }
  testing_support::CapturingLogger log;
  Archive a = Open(0, &log);
  ASSERT_TRUE(a->StartRepack());
  ASSERT_TRUE(a->StepRepack());
  EXPECT_TRUE(log.Contains("No free list entries. Repack complete.", 4)) << log.Dump();
  // Completion comes from the step, not from the start: StartRepack succeeds even when there is
  // nothing to move, and the first step finds that out.
  EXPECT_TRUE(a->IsRepackComplete());
  // A completed repack still counts as the current one, so a second start on the same open archive
  // is refused.
  EXPECT_FALSE(a->StartRepack());
  EXPECT_TRUE(log.Contains("YAV::YavArchive::StartRepack: Repack already in progress.", 0));
}

TEST_F(RepackTest, FreeSpaceOnlyAtTheTail) {
  // Garbage after the last block is free space at the end.
  ASSERT_TRUE(YavImageBuilder()
                  .FirstTable(512)
                  .Table(512, 1000, 0)
                  .File(512, 0, "f", 34524, V(""), V("tail"))
                  .Size(34524 + 4 + 5000)
                  .WriteTo(Path()));
  names_["f"] = true;
  testing_support::CapturingLogger log;
  Archive a = Open(0, &log);
  ASSERT_TRUE(a->StartRepack());
  // The table ends at 512 + 12 + 1000 * 34 = 34524, right where the block begins, so the 5000
  // bytes behind it are the only free space. The size is already 34524 + 4 before the first step:
  // the start gives up the tail.
  EXPECT_EQ(a->GetArchiveSize(), 34528u);
  ASSERT_TRUE(a->StepRepack());
  EXPECT_TRUE(a->IsRepackComplete());
  EXPECT_EQ(ReadNamed(a.get(), "f"), "tail");
}

TEST_F(RepackTest, StepBeforeStartFails) {
  BuildHoled(3);
  testing_support::CapturingLogger log;
  Archive a = Open(0, &log);
  EXPECT_FALSE(a->StepRepack());
  EXPECT_TRUE(
      log.Contains("YAV::YavArchive::StepRepack: Attempt to repack without initialization.", 0));
  // Not started must not look like complete, or a caller that loops until completion would stop
  // without having repacked.
  EXPECT_FALSE(a->IsRepackComplete());
}

TEST_F(RepackTest, StepsAreTimeSliced) {
  // One small hole in front of equal files: each move fills the hole and
  // opens the next, so every move is a single file.
  {
    Archive a(OpenArchive(Path(), YAV::kOpenCreate));
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f" + std::to_string(i);
      names_[name] = true;
      ASSERT_TRUE(AddNamed(a.get(), name, "", std::string(100, static_cast<char>('a' + i))));
    }
    ASSERT_TRUE(a->DeleteFile("f0"));
    names_.erase("f0");
  }
  SteppingTimeSource clock(400);  // a move "takes" 400 ms
  ScopedTimeSource install(&clock);
  testing_support::CapturingLogger log;
  Archive a = Open(0, &log);
  const Contents before = Read(a.get());
  ASSERT_TRUE(a->StartRepack());
  int steps = 0;
  while (!a->IsRepackComplete() && steps < 100) {
    // Cleared before each step so that the count below covers this step alone.
    log.Clear();
    ASSERT_TRUE(a->StepRepack());
    ++steps;
    // Reset, check (400), move, check (800), move, check (1200): two moves.
    if (!a->IsRepackComplete()) {
      EXPECT_EQ(log.Count("Moving file data from offset"), 2) << log.Dump();
    }
  }
  // Nine full steps make 18 moves; the tenth makes the last one and reports completion in the same
  // call.
  EXPECT_EQ(steps, 10);  // 19 moves, two per step, then the step that finds nothing
  EXPECT_EQ(Read(a.get()), before);
}

TEST_F(RepackTest, ALargeHoleDoesNotStretchAStep) {
  // A hole that takes five files: a batch that filled it whole would run
  // far past the slice.
  {
    Archive a(OpenArchive(Path(), YAV::kOpenCreate));
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f" + std::to_string(i);
      names_[name] = true;
      ASSERT_TRUE(AddNamed(a.get(), name, "", std::string(100, static_cast<char>('a' + i))));
    }
    // Leaves 15 files of 100 bytes and 500 bytes of deleted blocks, so one hole could take five
    // files in a single batch, unlike the test above.
    for (int i = 0; i < 5; ++i) {
      const std::string name = "f" + std::to_string(i);
      ASSERT_TRUE(a->DeleteFile(name.c_str()));
      names_.erase(name);
    }
  }
  SteppingTimeSource clock(400);
  ScopedTimeSource install(&clock);
  testing_support::CapturingLogger log;
  Archive a = Open(0, &log);
  const Contents before = Read(a.get());
  ASSERT_TRUE(a->StartRepack());
  int steps = 0;
  int moves = 0;
  while (!a->IsRepackComplete() && steps < 100) {
    log.Clear();
    ASSERT_TRUE(a->StepRepack());
    ++steps;
    // Reset, check (400), move, check (800), move, check (1200): the slice
    // is up, so the batch ends there.
    EXPECT_LE(log.Count("Moving file data from offset"), 2) << log.Dump();
    moves += log.Count("Moving file data from offset");
  }
  EXPECT_TRUE(a->IsRepackComplete());
  // Each of the 15 remaining files moves exactly once; the limit on a step splits the work but
  // does not add to it.
  EXPECT_EQ(moves, 15);
  EXPECT_EQ(Read(a.get()), before);
  a.reset();
  a = Open();
  EXPECT_EQ(Read(a.get()), before);
}

TEST_F(RepackTest, FrozenClockFinishesInOneStep) {
  const Contents before = BuildHoled(30);
  // Every reading returns 1000, so no time ever passes, the slice never runs out and a single step
  // has to do all the work.
  SteppingTimeSource clock(0);
  ScopedTimeSource install(&clock);
  Archive a = Open();
  ASSERT_TRUE(a->StartRepack());
  ASSERT_TRUE(a->StepRepack());
  EXPECT_TRUE(a->IsRepackComplete());
  EXPECT_EQ(Read(a.get()), before);
}

// Archives with used space between a hole and the files above it, which no
// listed file accounts for.
TEST_F(RepackTest, BarriersDoNotStopTheRepack) {
  const auto md = V("");
  // In the first case dup's listed block [1000, 1100) is followed by [1100, 1400), which belongs
  // to the second entry with the same id. In the second, big covers [1500, 2100), so both empty
  // files at 2050 point into it. In the third, stored data ends at 750, but an empty file sits at
  // 5000 in a file of 6000 bytes.
  struct Case {
    const char* what;
    YavImageBuilder image;
    std::vector<std::string> names;
  } cases[] = {
      {"duplicate id's block",
       YavImageBuilder()
           .DefaultTableSize(4)
           .FirstTable(512)
           .Table(512, 4, 34524)
           .Table(34524, 1000, 0)
           .File(512, 0, "a", 700, md, V(std::string(50, 'a')))  // hole [750, 1000)
           .File(512, 1, "dup", 1000, md, V(std::string(100, 'x')))
           .File(34524, 0, "dup", 1100, md,
                 V(std::string(300, 'y')))  // shadowed, keeps [1100, 1400)
           .File(34524, 1, "big", 1400, md, V(std::string(600, 'b')))
           .File(34524, 2, "bigger", 2000, md, V(std::string(900, 'c'))),
       {"a", "dup", "big", "bigger"}},
      {"two empty files at one offset",
       YavImageBuilder()
           .DefaultTableSize(4)
           .FirstTable(512)
           .Table(512, 4, 0)
           .File(512, 0, "a", 700, md, V(std::string(50, 'a')))
           .File(512, 1, "e1", 2050, md, md)  // inside big's block
           .File(512, 2, "e2", 2050, md, md)
           .File(512, 3, "big", 1500, md, V(std::string(600, 'b'))),
       {"a", "e1", "e2", "big"}},
      {"empty file in the tail",
       YavImageBuilder()
           .DefaultTableSize(4)
           .FirstTable(512)
           .Table(512, 2, 0)
           .File(512, 0, "a", 700, md, V(std::string(50, 'a')))
           .File(512, 1, "e", 5000, md, md)
           .Size(6000),
       {"a", "e"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.image.WriteTo(Path()));
    // The names belong to one case; those of the case before would not be found in this image.
    names_.clear();
    for (const std::string& n : c.names) names_[n] = true;
    const uint64_t size_before = FileLength(Path());
    Contents before;
    {
      Archive a = Open();
      ASSERT_NE(a, nullptr) << c.what;
      before = Read(a.get());
      // Read skips what it cannot read, so a file unreadable both before and after would compare
      // as equal. The count rules that out.
      ASSERT_EQ(before.size(), c.names.size()) << c.what;
      RunToCompletion(a.get());
    }
    EXPECT_LE(FileLength(Path()), size_before) << c.what;
    Archive a = Open();
    ASSERT_NE(a, nullptr) << c.what;
    EXPECT_EQ(Read(a.get()), before) << c.what;
  }
}

TEST_F(RepackTest, SpaceLeftByAFailedWriteDoesNotStopTheRepack) {
  // z, y, a, b: delete z and a, then an add of a's size lands in a's hole
  // but its entry cannot be written, so the block stays taken and unlisted.
  {
    Archive a(OpenArchive(Path(), YAV::kOpenCreate));
    ASSERT_TRUE(AddNamed(a.get(), "z", "", std::string(100, 'z')));
    ASSERT_TRUE(AddNamed(a.get(), "y", "", std::string(300, 'y')));
    ASSERT_TRUE(AddNamed(a.get(), "a", "", std::string(200, 'a')));
    ASSERT_TRUE(AddNamed(a.get(), "b", "", std::string(400, 'b')));
    ASSERT_TRUE(AddNamed(a.get(), "c", "", std::string(500, 'c')));
  }
  for (const char* n : {"y", "b", "c"}) names_[n] = true;
  // Taken before the deletes, so the final length is compared with that of the full archive.
  const uint64_t size_before = FileLength(Path());
  testing_support::FaultFile* fault = nullptr;
  Archive a(testing_support::OpenOnFaultFile(Path(), 0, &fault));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->DeleteFile("z"));
  ASSERT_TRUE(a->DeleteFile("a"));
  // Read after the deletes and before the failing add, so it is exactly what must survive: y, b
  // and c.
  const Contents before = Read(a.get());
  // Set right before the add, so that the deletes above do not use up the count.
  fault->FailWrite(2);  // the block is written, the entry is not
  EXPECT_FALSE(AddNamed(a.get(), "lost", "", std::string(200, 'l')));
  RunToCompletion(a.get());
  EXPECT_EQ(Read(a.get()), before);
  a.reset();
  EXPECT_LE(FileLength(Path()), size_before);
  a = Open();
  EXPECT_EQ(Read(a.get()), before);
}

// The old tables list a duplicate id's block until the consolidated table
// replaces them. A start that fails before that must leave the block in
// use: an add placed there, listed after it, would be cleared as
// overlapping at the next open.
TEST_F(RepackTest, FailedStartLeavesListedBlocksInUse) {
  const auto md = V("");
  // Both layouts are packed without gaps. In the first the tables end at 558 and 706, and blocks
  // follow at 706, 806 and 1106 up to 1156. In the second g fills [592, 612) between the two
  // tables, so it has to move. The only room for a new file inside would be the 300 bytes of the
  // second dup.
  struct Case {
    const char* what;
    YavImageBuilder image;
  } cases[] = {
      {"no file in the table region",
       YavImageBuilder()
           .DefaultTableSize(4)
           .FirstTable(512)
           .Table(512, 1, 558)
           .Table(558, 4, 0)
           .File(512, 0, "dup", 706, md, V(std::string(100, 'd')))
           .File(558, 0, "dup", 806, md, V(std::string(300, 'x')))  // the only hole once freed
           .File(558, 1, "f", 1106, md, V(std::string(50, 'f')))},
      {"a file moved out of the table region",
       YavImageBuilder()
           .DefaultTableSize(4)
           .FirstTable(512)
           .Table(512, 2, 612)
           .Table(612, 4, 0)
           .File(512, 0, "dup", 760, md, V(std::string(100, 'd')))
           .File(512, 1, "g", 592, md, V(std::string(20, 'g')))
           .File(612, 0, "dup", 860, md, V(std::string(300, 'x')))
           .File(612, 1, "f", 1160, md, V(std::string(50, 'f')))},
  };
  for (const Case& c : cases) {
    bool started = false;
    // Each round starts from the same image and fails a later write of StartRepack. The loop ends
    // at the first k beyond the last write, where the start succeeds; 40 is only a bound.
    for (int k = 1; !started && k < 40; ++k) {
      ASSERT_TRUE(c.image.WriteTo(Path()));
      // One list serves both cases: g is absent from the first and new is added only after a
      // failed start, and Read leaves out what is absent.
      names_ = {{"dup", true}, {"f", true}, {"g", true}, {"new", true}};
      Contents expected;
      {
        testing_support::FaultFile* fault = nullptr;
        Archive a(testing_support::OpenOnFaultFile(Path(), 0, &fault));
        ASSERT_NE(a, nullptr) << c.what;
        fault->FailWrite(k);
        started = a->StartRepack();
        // Switched off so that the add and the closing of the archive work whether or not the k-th
        // write was reached.
        fault->FailWrite(0);
        if (!started) {
          // 200 bytes would fit into the 300-byte block of the second dup if the failed start had
          // wrongly freed it.
          ASSERT_TRUE(AddNamed(a.get(), "new", "", std::string(200, 'n')))
              << c.what << ", write " << k << " failed";
        }
        expected = Read(a.get());
      }
      EXPECT_EQ(expected.count("new"), started ? 0u : 1u);
      Archive a = Open();
      ASSERT_NE(a, nullptr) << c.what << ", write " << k << " failed";
      // The open archive and the reopened one must agree. An entry cleared as overlapping at the
      // open would be missing here.
      EXPECT_EQ(Read(a.get()), expected) << c.what << ", write " << k << " failed";
    }
    EXPECT_TRUE(started) << c.what;
  }
}

// A step that fails part-way, then the steps that finish the repack and an
// add into what free space is left: nothing listed may have been free.
TEST_F(RepackTest, FailedStepLeavesListedBlocksInUse) {
  bool clean = false;
  for (int k = 1; !clean && k < 200; ++k) {
    names_.clear();
    // BuildHoled opens with kOpenCreate and adds its files anew, so the previous round's archive
    // must be gone first.
    std::remove(Path().c_str());
    BuildHoled(10);
    names_["new"] = true;
    Contents expected;
    {
      testing_support::FaultFile* fault = nullptr;
      Archive a(testing_support::OpenOnFaultFile(Path(), 0, &fault));
      ASSERT_NE(a, nullptr);
      ASSERT_TRUE(a->StartRepack());
      // Set after the start, so k counts only writes made by the steps.
      fault->FailWrite(k);
      clean = true;
      for (int s = 0; s < 100 && !a->IsRepackComplete(); ++s) {
        // The loop goes on after a failed step: the steps that follow must pick up the work and
        // still complete it. A round without a failed step ends the test, as k is then past the
        // last write.
        if (!a->StepRepack()) clean = false;
      }
      fault->FailWrite(0);
      ASSERT_TRUE(a->IsRepackComplete()) << "write " << k << " failed";
      // Placed into whatever the archive now holds as free. If a failed step had freed a block
      // that is still listed, this add could overwrite it.
      ASSERT_TRUE(AddNamed(a.get(), "new", "", std::string(150, 'n')));
      expected = Read(a.get());
    }
    Archive a = Open();
    ASSERT_NE(a, nullptr) << "write " << k << " failed";
    EXPECT_EQ(Read(a.get()), expected) << "write " << k << " failed";
  }
  // Makes sure that the rounds reached a run without failure, so no write within the steps was
  // left untried by the bound of 200.
  EXPECT_TRUE(clean);
}

TEST_F(RepackTest, DeathDuringRepackLeavesEveryFileReadable) {
  bool finished = false;
  for (int k = 0; !finished && k < 400; ++k) {
    names_.clear();
    std::remove(Path().c_str());
    const Contents before = BuildHoled(10);
    {
      testing_support::FaultFile* fault = nullptr;
      Archive a(testing_support::OpenOnFaultFile(Path(), 0, &fault));
      ASSERT_NE(a, nullptr);
      // Set only after the open, so the deaths fall into the start and the steps. With k = 0
      // nothing from here on reaches the disk.
      fault->DieAfter(k);
      if (a->StartRepack()) {
        // The results are ignored because a dead file goes on reporting success; what counts is
        // what the reopen finds.
        for (int s = 0; s < 3 && !a->IsRepackComplete(); ++s) a->StepRepack();
      }
      // Asked while the archive is still open, because the test does not own the fault file.
      finished = !fault->dead();
    }
    Archive a = Open();
    ASSERT_NE(a, nullptr) << "death after " << k;
    EXPECT_EQ(Read(a.get()), before) << "death after " << k;
  }
  EXPECT_TRUE(finished);
}

TEST_F(RepackTest, UpgradeOfVersionFourArchive) {
  for (bool big : {false, true}) {
    YavImageBuilder b(big);
    // Two chained tables with unused slots between the used ones, and unequal sequence numbers, so
    // the upgrade has to gather five scattered entries and reset both numbers.
    b.Version(4).FirstTable(600).Table(600, 3, 3000).Table(3000, 4, 0).Sequences(7, 9);
    const char* names[] = {"one", "two", "three", "four", "five"};
    const uint64_t offsets[] = {1000, 1100, 1500, 4000, 4200};
    const uint64_t tables[] = {600, 600, 3000, 3000, 3000};
    const uint32_t slots[] = {0, 2, 1, 2, 3};
    names_.clear();
    for (int i = 0; i < 5; ++i) {
      names_[names[i]] = true;
      b.File(tables[i], slots[i], names[i], offsets[i], b.Record(4, V(names[i])),
             V(std::string(20 + i, 'A' + i)));
    }
    ASSERT_TRUE(b.WriteTo(Path()));
    Contents before;
    {
      testing_support::CapturingLogger log;
      Archive a = Open(0, &log);
      ASSERT_NE(a, nullptr) << big;
      EXPECT_FALSE(log.Contains("overlaps")) << log.Dump();
      before = Read(a.get());
      EXPECT_EQ(before.size(), 5u);
    }
    // Opening alone did the upgrade. The bytes are read straight from disk after the close, so
    // these checks do not rely on the library's own decoding.
    const std::string d = FileBytes(Path());
    EXPECT_EQ(U32At(d, 4, big), 5u);
    EXPECT_EQ(U32At(d, 28, big), 1u) << "CSEQ";
    EXPECT_EQ(U32At(d, 32, big), 1u) << "WSEQ";
    uint64_t first = 0;
    for (int i = 0; i < 8; ++i) {
      // The first table offset is the 8-byte field at byte 12 of the header, put together by hand
      // in the archive's byte order.
      first |= uint64_t{static_cast<uint8_t>(d[12 + i])} << (big ? 8 * (7 - i) : 8 * i);
    }
    ASSERT_NE(first, 0u);
    EXPECT_EQ(U32At(d, first, big), 1000u);
    uint64_t previous_id = 0;
    for (int i = 0; i < 5; ++i) {
      const size_t at = first + 12 + 34 * i;
      const uint64_t id = (uint64_t{U32At(d, at + 20, big)} << 32) | U32At(d, at + 24, big);
      // The new table must be sorted by id with no duplicates, whatever slots the files had
      // before. Entry i starts 12 + 34 * i bytes into the table, with the two id halves at 20 and
      // 24 inside it.
      EXPECT_GT(id, previous_id);
      previous_id = id;
    }
    // Skips the table head and five entries; the last 12 is the offset of storedSize inside the
    // sixth, which must be zero.
    EXPECT_EQ(U32At(d, first + 12 + 34 * 5 + 12, big), 0u) << "slot 6 free";
    Archive a = Open();
    EXPECT_EQ(Read(a.get()), before);
    RunToCompletion(a.get());
    EXPECT_EQ(Read(a.get()), before);
    a.reset();
    a = Open();
    EXPECT_EQ(Read(a.get()), before);
  }
}

TEST_F(RepackTest, VersionAboveFiveIsRewrittenAsFive) {
  YavImageBuilder b;
  b.Version(6).FirstTable(600).Table(600, 2, 0).File(600, 0, "f", 1000, V(""), V("data"));
  ASSERT_TRUE(b.WriteTo(Path()));
  {
    Archive a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ReadNamed(a.get(), "f"), "data");
  }
  // The first open has already rewritten the version, with no repack asked for.
  EXPECT_EQ(U32At(FileBytes(Path()), 4), 5u);
  Archive a = Open();
  EXPECT_EQ(ReadNamed(a.get(), "f"), "data");
}

TEST_F(RepackTest, WriteRestrictedVersionFourIsNotUpgradedNorRepacked) {
  YavImageBuilder b;
  b.Version(4).FirstTable(600).Table(600, 2, 0).File(600, 0, "f", 1000, V(""), V("data"));
  ASSERT_TRUE(b.WriteTo(Path()));
  const std::string before = FileBytes(Path());
  testing_support::CapturingLogger log;
  Archive a = Open(YAV::kOpenWriteRestricted, &log);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(log.Contains("Upgrades disabled.", 2)) << log.Dump();
  EXPECT_EQ(ReadNamed(a.get(), "f"), "data");
  // Without the upgrade the archive stays at version 4, for which no repacker can be made.
  EXPECT_FALSE(a->StartRepack());
  EXPECT_TRUE(
      log.Contains("Failed to create repacker for archive version 4. Unsupported version."));
  a.reset();
  // Compares the whole file, so neither the open nor the refused start may have changed a single
  // byte.
  EXPECT_EQ(FileBytes(Path()), before);
}

TEST_F(RepackTest, DeathDuringUpgradeLeavesEveryFileReadable) {
  bool finished = false;
  for (int k = 0; !finished && k < 40; ++k) {
    YavImageBuilder b;
    b.Version(4).FirstTable(600).Table(600, 2, 3000).Table(3000, 2, 0);
    b.File(600, 0, "p", 1000, b.Record(4, V("x")), V("pp"));
    b.File(3000, 1, "q", 2000, V(""), V("qqqq"));
    ASSERT_TRUE(b.WriteTo(Path()));
    names_ = {{"p", true}, {"q", true}};
    {
      testing_support::FaultFile* fault = nullptr;
      // Death right away: the file starts reporting success while dropping.
      DataIO::iFile64* real = DataIO::OpenFile64(WideString(Path().c_str()), 0);
      fault = new testing_support::FaultFile(real);
      fault->DieAfter(k);
      Archive a(YAV::INTERNAL::OpenYavArchiveOnFile(fault, WideString(Path().c_str()), 0, nullptr));
      finished = !fault->dead();
    }
    Archive a = Open();
    ASSERT_NE(a, nullptr) << "death after " << k;
    Contents now = Read(a.get());
    // Whether the old tables or the new one are in force after the death, both files must be
    // listed. q has no metadata, hence nothing in front of the bar below.
    EXPECT_EQ(now.size(), 2u) << "death after " << k;
    EXPECT_EQ(now["q"], "|qqqq") << "death after " << k;
  }
  // Some k must outlast all writes of the upgrade, which shows that every earlier point of death
  // was tried.
  EXPECT_TRUE(finished);
}

}  // namespace
