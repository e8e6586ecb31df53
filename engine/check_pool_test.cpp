#include "engine/check_pool.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/loose_files.h"
#include "engine/pack_comparison.h"
#include "archive/yav_archive.h"
#include "engine/remote_location.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "foundation/parallel.h"
#include "foundation/thread.h"
#include "platform/thread.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/test_keys.h"
#include "tests/support/wait_until.h"

namespace PatchClient {
namespace {

// Records the thread it ran on; the first ones wait for a release, so
// later jobs finish before earlier ones.
class Probe : public iCheckJob {
 public:
  Probe(int number, std::atomic<bool>* release) : number(number), release_(release) {}
  void Run() override {
    started.store(true);
    for (int i = 0; release_ != nullptr && !release_->load() && i < 5000; ++i) {
      platform::Sleep(1);
    }
    thread = platform::CurrentThreadId();
    ran.store(true);
  }
  const int number;
  uint32_t thread = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> ran{false};

 private:
  std::atomic<bool>* const release_;
};

// Installs a thread pool of `workers` for the length of a scope, so that
// the checkers asked for do not depend on the machine's processors.
class ScopedThreadPool {
 public:
  explicit ScopedThreadPool(size_t workers)
      : pool_(workers), previous_(GenThread::SetParallelPool(&pool_)) {}
  ~ScopedThreadPool() { GenThread::SetParallelPool(previous_); }

 private:
  GenThread::ParallelPool pool_;
  GenThread::ParallelPool* previous_;
};

class FailingStarter : public platform::ThreadStarter {
 public:
  FailingStarter() : previous_(platform::SetThreadStarter(this)) {}
  ~FailingStarter() override { platform::SetThreadStarter(previous_); }
  platform::Thread* Start(platform::ThreadRoutine, void*) override { return nullptr; }

 private:
  platform::ThreadStarter* previous_;
};

// The job Take gives back, which must be one.
Probe* TakeProbe(CheckPool* pool) {
  const CheckPool::Taken taken = pool->Take();
  EXPECT_EQ(taken.outcome, CheckPool::Taken::kJob);
  return static_cast<Probe*>(taken.job);
}

TEST(CheckPoolTest, TakesJobsBackInTheOrderGivenWhateverOrderTheyFinish) {
  ScopedThreadPool threads(8);
  EngineState engine;
  CheckPool pool(&engine, 4, 1000);
  std::atomic<bool> release{false};
  std::vector<Probe*> given;
  for (int i = 0; i < 8; ++i) {
    given.push_back(new Probe(i, i < 2 ? &release : nullptr));
    pool.Submit(given.back(), 1);
  }
  // The unheld ones end while the first two still wait.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return given[7]->ran.load(); }, 5000));
  EXPECT_FALSE(given[0]->ran.load());
  release.store(true);
  for (int i = 0; i < 8; ++i) {
    std::unique_ptr<Probe> job(TakeProbe(&pool));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->number, i);
    EXPECT_TRUE(job->ran.load());
  }
  const CheckPool::Taken drained = pool.Take();
  EXPECT_EQ(drained.outcome, CheckPool::Taken::kDrained);
  EXPECT_EQ(drained.job, nullptr);
}

TEST(CheckPoolTest, OneWorkerChecksOnTheCallingThreadInTake) {
  ScopedThreadPool threads(8);
  EngineState engine;
  CheckPool pool(&engine, 1, 1000);
  EXPECT_TRUE(pool.HasRoom(5000));
  Probe* probe = new Probe(0, nullptr);
  pool.Submit(probe, 1);
  EXPECT_FALSE(probe->ran.load());
  std::unique_ptr<Probe> job(TakeProbe(&pool));
  ASSERT_EQ(job.get(), probe);
  EXPECT_EQ(job->thread, platform::CurrentThreadId());
}

TEST(CheckPoolTest, RoomIsEightJobsPerWorkerWithinTheBudgetAndAlwaysOneJob) {
  ScopedThreadPool threads(8);
  EngineState engine;
  std::atomic<bool> release{false};
  CheckPool pool(&engine, 2, 1000);
  EXPECT_TRUE(pool.HasRoom(5000));  // nothing pending: even a job over the budget
  pool.Submit(new Probe(0, &release), 600);
  EXPECT_FALSE(pool.HasRoom(500));
  EXPECT_TRUE(pool.HasRoom(400));
  for (int i = 1; i < 16; ++i) pool.Submit(new Probe(i, &release), 10);
  EXPECT_FALSE(pool.HasRoom(0));  // sixteen jobs for two workers
  release.store(true);
  for (int i = 0; i < 16; ++i) delete TakeProbe(&pool);
  EXPECT_TRUE(pool.HasRoom(1000));
}

TEST(CheckPoolTest, AbortEndsAWaitingTakeAndTheJobStaysWithThePool) {
  ScopedThreadPool threads(8);
  EngineState engine;
  std::atomic<bool> release{false};
  {
    CheckPool pool(&engine, 2, 1000);
    Probe* held = new Probe(0, &release);
    pool.Submit(held, 1);
    // A worker has it, so Take waits for it.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return held->started.load(); }, 5000));
    engine.requestAbort();
    const CheckPool::Taken taken = pool.Take();
    EXPECT_EQ(taken.outcome, CheckPool::Taken::kStopped);
    EXPECT_EQ(taken.job, nullptr);
    EXPECT_FALSE(held->ran.load());
    release.store(true);
  }  // joins the worker, deletes the job
}

// Calls ParallelFor from its Run and records the threads its calls ran on.
class ParallelProbe : public iCheckJob {
 public:
  void Run() override { GenThread::ParallelFor(8, &Call, this); }
  static void Call(void* context, size_t index) {
    static_cast<ParallelProbe*>(context)->threads[index] = platform::CurrentThreadId();
  }
  uint32_t threads[8] = {};
};

// The checkers hold the thread pool's workers for the pool's life; parallel
// work on the engine thread or inside a job still finishes, since its
// caller takes part. More checkers than the thread pool has workers are
// not made.
TEST(CheckPoolTest, CheckersHoldingEveryWorkerLeaveParallelCallsToTheirCallers) {
  ScopedThreadPool threads(2);
  EngineState engine;
  CheckPool pool(&engine, 8, 1000);
  pool.Submit(new Probe(0, nullptr), 1);
  for (int i = 1; i < 16; ++i) pool.Submit(new Probe(i, nullptr), 1);
  EXPECT_FALSE(pool.HasRoom(1));  // sixteen jobs: two checkers
  for (int i = 0; i < 16; ++i) delete TakeProbe(&pool);

  ParallelProbe here;
  here.Run();
  for (uint32_t thread : here.threads) EXPECT_EQ(thread, platform::CurrentThreadId());

  ParallelProbe* inJob = new ParallelProbe;
  pool.Submit(inJob, 1);
  const CheckPool::Taken taken = pool.Take();
  ASSERT_EQ(taken.outcome, CheckPool::Taken::kJob);
  std::unique_ptr<iCheckJob> job(taken.job);
  for (uint32_t thread : inJob->threads) EXPECT_NE(thread, 0u);
}

TEST(CheckPoolTest, WithoutThreadsEveryJobRunsInsideTake) {
  FailingStarter failing;
  ScopedThreadPool threads(8);
  EngineState engine;
  CheckPool pool(&engine, 8, 1000);
  pool.Submit(new Probe(0, nullptr), 1);
  EXPECT_FALSE(pool.HasRoom(1));  // one job at a time, as one thread checks
  std::unique_ptr<Probe> job(TakeProbe(&pool));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->thread, platform::CurrentThreadId());
}

// A full check over loose files and a pack with damage at known places.
class FullCheckRun {
 public:
  explicit FullCheckRun(uint32_t workers) {
    env.engine.checkWorkers = workers;
    env.engine.setLogger(&env.log);
    env.engine.setSink(&env.sink);
    env.engine.fullCheckAsked = true;
    env.engine.setPatchMode(kPatchModeFull);
  }

  static const int kFiles = 64;

  static bool Damaged(int i) { return i % 9 == 4; }

  void Build() {
    ASSERT_TRUE(testing_support::MakeFolder(env.dir.Path("data")));
    const testing_support::TestKeyPair& key = testing_support::MakeTestKeyPair();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "data/f" + std::to_string(i) + ".bin";
      const std::string good = "contents of file " + std::to_string(i);
      std::string onDisk = good;
      if (Damaged(i)) onDisk[0] = 'C';
      if (i == 10) onDisk += "!";
      if (i != 20) env.dir.WriteFile(name, onDisk);
      loose.push_back(LooseEntry(key, name, good));
      if (i == kFiles - 1) {
        // Last, a folder where a file is listed, and a read-only file with the
        // right data: neither can be looked at through an open file.
        ASSERT_TRUE(testing_support::MakeFolder(env.dir.Path("data/folder.bin")));
        loose.push_back(LooseEntry(key, "data/folder.bin", "folder"));
        env.dir.WriteFile("data/readonly.bin", "read-only contents");
        std::filesystem::permissions(env.dir.Path("data/readonly.bin"),
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
        loose.push_back(LooseEntry(key, "data/readonly.bin", "read-only contents"));
      }

      const std::string metadata = i == 30 ? std::string() : testing_support::CheckMetadata(good);
      if (i != 40) {
        ASSERT_TRUE(testing_support::AddPackFile(kPack, 0, 2 * i + 2, onDisk, metadata));
      }
      pack.entries.push_back(testing_support::PackEntryFor(0, 2 * i + 2, onDisk, metadata));
    }
    // Entries stored with zlib, decompressed by the worker that checks them:
    // right, damaged, and one whose stored bytes do not inflate.
    for (int i = 0; i < 3; ++i) {
      const std::string good(3000, static_cast<char>('a' + i));
      std::string data = good;
      if (i == 1) data[1500] = 'X';
      std::string stored = testing_support::ZlibCompress(data);
      if (i == 2) stored.resize(stored.size() / 2);
      const std::string metadata = testing_support::CheckMetadata(good);
      ASSERT_TRUE(AddZipped(300 + i, data, stored, metadata));
      PackFileEntry entry = testing_support::PackEntryFor(0, 300 + i, data, metadata);
      entry.storedLength = static_cast<uint32_t>(stored.size());
      entry.compressionType = 1;
      pack.entries.push_back(entry);
    }
    // Files no manifest lists, between the listed ones: deleted on the way.
    ASSERT_TRUE(testing_support::AddPackFile(kPack, 0, 7, "stray", ""));
    ASSERT_TRUE(testing_support::AddPackFile(kPack, 0, 61, "stray", ""));
    pack.name.assign(kPack);
  }

  static FileEntry LooseEntry(const testing_support::TestKeyPair& key, const std::string& name,
                              const std::string& good) {
    FileEntry entry;
    entry.name.assign(name.c_str());
    entry.uncompressedLength = static_cast<uint32_t>(good.size());
    entry.storedLength = entry.uncompressedLength;
    entry.time = 1600000000;
    std::vector<uint8_t> blocks = testing_support::SignBlocks(key, good);
    entry.signature.assign(testing_support::kEngineTestKeyId, blocks.data(), blocks.size());
    return entry;
  }

  static bool AddZipped(uint32_t low, const std::string& data, std::string stored,
                        std::string metadata) {
    std::unique_ptr<YAV::iYavArchive> archive(
        YAV::OpenYavArchive(WideString(kPack), YAV::kOpenCreate, nullptr));
    if (archive == nullptr) return false;
    YAV::BasicFileInfo info;
    info.idLow = low;
    info.uncompressedSize = static_cast<uint32_t>(data.size());
    info.compressionType = 1;
    info.storedSize = static_cast<uint32_t>(stored.size());
    info.metadataSize = static_cast<uint32_t>(metadata.size());
    info.metadataHash = Lookup3Hash(metadata.data(), metadata.size(), 0);
    DataIO::DataMemoryBuffer storedBuffer(&stored[0], static_cast<int64_t>(stored.size()));
    DataIO::DataMemoryBuffer metaBuffer(&metadata[0], static_cast<int64_t>(metadata.size()));
    return archive->AddRawFile(info, &storedBuffer, &metaBuffer);
  }

  void Check() {
    ASSERT_TRUE(checkUnpackedFiles(&env.engine, location, &loose));
    ASSERT_TRUE(examinePack(&env.engine, location, &pack));
  }

  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const FileEntry& e : loose) out.push_back(e.name.str());
    for (const PackFileEntry& e : pack.entries) {
      out.push_back(std::to_string(e.idLow) + ":" + std::to_string(e.action));
    }
    return out;
  }

  // Each report's mask and progress, in order.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const testing_support::RecordingSink::Report& r : env.sink.reports()) {
      out.push_back(std::to_string(r.mask) + " " + std::to_string(r.status.stepDone) + " " +
                    std::to_string(r.status.state) + " " + std::to_string(r.status.errorCode));
    }
    return out;
  }

  static constexpr const char* kPack = "data/game.yav";
  testing_support::EngineTest env;
  RemoteLocation location;
  std::vector<FileEntry> loose;
  PackInfo pack;
};

TEST(FullCheckOrderTest, OneAndEightWorkersLogReportAndDecideAlike) {
  testing_support::RegisterEngineTestKey();
  std::vector<std::string> texts[2], left[2], reports[2];
  const uint32_t workers[2] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    FullCheckRun run(workers[k]);
    run.Build();
    run.env.log.Clear();
    run.Check();
    texts[k] = run.env.log.Texts();
    left[k] = run.Left();
    reports[k] = run.Reports();
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(left[0], left[1]);
  EXPECT_EQ(reports[0], reports[1]);

  // And what they found is the damage laid out.
  std::vector<std::string> expected;
  for (int i = 0; i < FullCheckRun::kFiles; ++i) {
    if (FullCheckRun::Damaged(i) || i == 10 || i == 20) {
      expected.push_back("data/f" + std::to_string(i) + ".bin");
    }
  }
  expected.push_back("data/folder.bin");
  for (int i = 0; i < FullCheckRun::kFiles; ++i) {
    if (FullCheckRun::Damaged(i) || i == 10 || i == 30 || i == 40) {
      expected.push_back(std::to_string(2 * i + 2) + ":3");
    }
  }
  expected.push_back("301:3");
  expected.push_back("302:3");
  EXPECT_EQ(left[1], expected);
  const std::string lines = [&] {
    std::string all;
    for (const std::string& t : texts[1]) all += t + "\n";
    return all;
  }();
  EXPECT_NE(lines.find("File [data/f4.bin] has new data."), std::string::npos) << lines;
  EXPECT_NE(lines.find("File [data/folder.bin] has different file length."), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("File [data/readonly.bin] updating modification time."), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("File [00000000-0000000a] is corrupt."), std::string::npos) << lines;
  EXPECT_NE(lines.find("File [00000000-0000003e] failed to read verification metadata."),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("File [00000000-00000052] does not exist in pack."), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("File [00000000-0000012d] is corrupt."), std::string::npos) << lines;
  EXPECT_NE(lines.find("File [00000000-0000012e] failed to read file data for check."),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("File [00000000-0000003d] exists in pack but not in manifest. Deleting."),
            std::string::npos)
      << lines;
}

// Records the reports and asks for an abort once the check has reached a
// given file, which lies inside the run of files one job checks.
class AbortingSink : public testing_support::RecordingSink {
 public:
  AbortingSink(EngineState* engine, uint64_t at) : engine_(engine), at_(at) {}
  void updateStatus(const PatchStatus& status, uint64_t mask) override {
    RecordingSink::updateStatus(status, mask);
    if (status.stepDone == at_) engine_->requestAbort();
  }

 private:
  EngineState* const engine_;
  const uint64_t at_;
};

TEST(FullCheckOrderTest, AbortAmidTheFilesOfOneJobLeavesEveryFileNotReachedWanted) {
  testing_support::RegisterEngineTestKey();
  const uint32_t workers[2] = {1, 8};
  for (uint32_t count : workers) {
    FullCheckRun run(count);
    run.Build();
    // The report before file 40 asks for the abort; file 40 is still
    // compared, and the loop stops before file 41.
    AbortingSink sink(&run.env.engine, 40);
    run.env.engine.setSink(&sink);
    ASSERT_TRUE(checkUnpackedFiles(&run.env.engine, run.location, &run.loose));
    std::vector<std::string> left;
    for (const FileEntry& e : run.loose) left.push_back(e.name.str());
    std::vector<std::string> expected;
    for (int i = 0; i < FullCheckRun::kFiles; ++i) {
      if (i > 40 || FullCheckRun::Damaged(i) || i == 10 || i == 20) {
        expected.push_back("data/f" + std::to_string(i) + ".bin");
      }
    }
    expected.push_back("data/folder.bin");
    expected.push_back("data/readonly.bin");
    EXPECT_EQ(left, expected) << count << " workers";
    EXPECT_EQ(run.env.engine.status().stepDone, 41u) << count << " workers";
  }
}

}  // namespace
}  // namespace PatchClient
