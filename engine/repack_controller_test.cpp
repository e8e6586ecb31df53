/*
 * Runs a real controller and its worker thread against fake archives whose size, free space and
 * step results are scripted, and checks what gets started, closed and logged. Each fake reports
 * into a Probe that the fixture keeps, so the outcome can be read after the controller has deleted
 * the archive. Because the worker runs alongside the test, tests poll with WaitUntil, or park the
 * worker inside a step with a shut Gate to fix the order of events. The last test uses an archive
 * file on disk instead of a fake.
 */
#include "engine/repack_controller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "platform/thread.h"
#include "tests/support/archive_test_util.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace PatchClient {
namespace {

using testing_support::CapturingLogger;
using testing_support::FakeTimeSource;
using testing_support::ScopedTimeSource;
using testing_support::WaitUntil;

// What a test sees of a fake archive, alive after the archive is closed.
struct Probe {
  // Set by the fake's destructor, so true means the archive object has been deleted. Atomic, as
  // the worker may write it while the test reads.
  std::atomic<bool> closed{false};
  std::atomic<bool> started{false};
  std::atomic<int> steps{0};
};

// A gate that repack steps wait at while it is shut (at most 10 s, so a
// fault shows as a failure, not a hang).
class Gate {
 public:
  void Shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      // The inner scope gives the mutex back before the notify, so a woken step can take it at
      // once.
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    // An open gate satisfies the predicate before any wait. The mutex is then held throughout, so
    // waiting() can report 1 only while a step is really parked here.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    --waiting_;
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// An archive whose size, free space and repack behaviour a test chooses.
class FakeArchive : public YAV::iYavArchive {
 public:
  struct Script {
    // The defaults give 50 * 100 / 100 = 50 percent free, well above the threshold of 5, so an
    // unchanged script is repacked.
    uint64_t size = 100;
    uint64_t free = 50;
    bool startOk = true;
    // Run asks for completion before each step: with 2 it sees 0, steps, sees 1, steps, sees 2 and
    // finishes, so the step count ends at 2.
    int stepsToComplete = 2;  // -1: never complete
    int failingStep = -1;     // the step (1-based) that fails
    // Not owned. It must stay alive for as long as the archive can be stepped.
    Gate* gate = nullptr;
  };
  FakeArchive(const char16_t* name, Probe* probe, const Script& script)
      : name_(name), probe_(probe), script_(script) {}
  // Writes to the probe, which therefore has to outlive the archive.
  ~FakeArchive() override { probe_->closed = true; }

  bool IsOpen() const override { return true; }
  const WideString& GetArchiveName() const override { return name_; }
  uint64_t GetArchiveSize() override { return script_.size; }
  uint64_t GetFreeSpace() override { return script_.free; }
  bool StartRepack() override {
    probe_->started = true;
    return script_.startOk;
  }
  bool StepRepack() override {
    // Passing the gate comes before counting, so a parked step is not in the count until the gate
    // lets it through.
    if (script_.gate != nullptr) script_.gate->Pass();
    const int step = ++probe_->steps;
    // Steps of an archive that never completes still take a little time.
    if (script_.stepsToComplete < 0) platform::Sleep(1);
    // The counter is raised first, so the first step is 1 and the default of -1 never matches.
    return step != script_.failingStep;
  }
  bool IsRepackComplete() override {
    return script_.stepsToComplete >= 0 && probe_->steps >= script_.stepsToComplete;
  }

  // The controller uses only the name, the size, the free space and the three repack methods. The
  // overrides from here on just complete the interface.
  bool GetBasicFileList(std::vector<YAV::BasicFileInfo>*) override { return false; }
  bool GetBasicFileInfo(const char*, YAV::BasicFileInfo*) override { return false; }
  bool GetBasicFileInfo(uint32_t, uint32_t, YAV::BasicFileInfo*) override { return false; }
  DataIO::iMemoryBuffer* ReadFile(const char*) override { return nullptr; }
  DataIO::iMemoryBuffer* ReadFile(uint32_t, uint32_t) override { return nullptr; }
  DataIO::iMemoryBuffer* ReadMetaData(const char*, uint16_t) override { return nullptr; }
  DataIO::iMemoryBuffer* ReadMetaData(uint32_t, uint32_t, uint16_t) override { return nullptr; }
  DataIO::iMemoryBuffer* ReadRawFileAndMetadata(const char*) override { return nullptr; }
  DataIO::iMemoryBuffer* ReadRawFileAndMetadata(uint32_t, uint32_t) override { return nullptr; }
  bool AddRawFile(const YAV::BasicFileInfo&, DataIO::iMemoryBuffer*) override { return false; }
  bool AddRawFile(const YAV::BasicFileInfo&, DataIO::iMemoryBuffer*,
                  DataIO::iMemoryBuffer*) override {
    return false;
  }
  bool AddRawFiles(std::vector<YAV::RawFileItem>*) override { return false; }
  bool ReplaceRawFile(const YAV::BasicFileInfo&, DataIO::iMemoryBuffer*) override { return false; }
  bool ReplaceRawFile(const YAV::BasicFileInfo&, DataIO::iMemoryBuffer*,
                      DataIO::iMemoryBuffer*) override {
    return false;
  }
  bool ReplaceRawMetaData(const YAV::BasicFileInfo&, DataIO::iMemoryBuffer*) override {
    return false;
  }
  bool DeleteFile(const char*) override { return false; }
  bool DeleteFile(uint32_t, uint32_t) override { return false; }
  void SetLogger(Logger::iLogger*) override {}
  Logger::iLogger* GetLogger() const override { return nullptr; }
  int GetLastError() const override { return 0; }
  bool SetAccessMode(int) override { return false; }
  DataIO::iMemoryBuffer* GetMetaDataEntry(DataIO::iMemoryBuffer*, uint16_t) override {
    return nullptr;
  }
  DataIO::iMemoryBuffer* DecompressRawFile(DataIO::iMemoryBuffer*, uint16_t, uint32_t) override {
    return nullptr;
  }

 private:
  WideString name_;
  Probe* probe_;
  Script script_;
};

class RepackControllerTest : public ::testing::Test {
 protected:
  RepackControllerTest() : clock_(), installed_(&clock_) {
    // Idle polls pass at once on the fake clock; a real millisecond keeps
    // the idle thread from spinning.
    clock_.set_real_sleep_ms(1);
  }

  void Start() {
    // Must come before initialize, which refuses to create a thread without a logger.
    controller_.setLogger(&log_);
    ASSERT_TRUE(controller_.initialize());
  }

  // Queues a fake archive and returns its probe.
  Probe* Queue(const char16_t* name, const FakeArchive::Script& script = FakeArchive::Script()) {
    // Each probe is allocated on its own, so its address stays valid in the fake when the vector
    // grows.
    probes_.emplace_back(new Probe);
    Probe* probe = probes_.back().get();
    // Ownership passes with this call and the archive may already be deleted when it returns, so
    // only the probe is handed back.
    controller_.queueForRepack(new FakeArchive(name, probe, script));
    return probe;
  }

  static bool Closed(Probe* p) {
    return WaitUntil([p] { return p->closed.load(); });
  }

  // Declared first: outlives the controller's thread.
  FakeTimeSource clock_;
  ScopedTimeSource installed_;
  CapturingLogger log_;
  std::vector<std::unique_ptr<Probe>> probes_;
  // Declared last and so destroyed first: its destructor joins the worker and deletes the
  // remaining archives while the probes, the log and the clock still exist.
  RepackController controller_;
};

// The limit itself counts as enough: 5 * 100 / 100 = 5 is not below 5 and is repacked, while 4 is
// skipped. With size 0 taken as 1, one free byte gives 1 * 100 / 1 = 100 percent.
TEST_F(RepackControllerTest, RepacksFromFivePercentFreeAndSkipsBelow) {
  Start();
  EXPECT_TRUE(log_.Contains(
      "PatchClient::RepackController::initialize: Created background repacking thread.", 4));
  struct Case {
    const char16_t* name;
    uint64_t size, free;
    bool repacked;
    const char* line;
  } cases[] = {
      {u"five.yav", 100, 5, true,
       "Archive [five.yav] is 5% fragmented. Starting background repack."},
      {u"four.yav", 100, 4, false, "Archive [four.yav] is 4% fragmented. Skipping."},
      // A size of 0 counts as 1: no division by zero.
      {u"empty.yav", 0, 1, true, "Archive [empty.yav] is 100% fragmented. Starting"},
      {u"none.yav", 0, 0, false, "Archive [none.yav] is 0% fragmented. Skipping."},
  };
  for (const Case& c : cases) {
    FakeArchive::Script script;
    script.size = c.size;
    script.free = c.free;
    Probe* p = Queue(c.name, script);
    ASSERT_TRUE(Closed(p)) << log_.Dump();
    EXPECT_EQ(p->started.load(), c.repacked);
    EXPECT_EQ(p->steps.load(), c.repacked ? 2 : 0);
    // Run logs its verdict before it drops the archive, so the line is already there once the
    // close has been seen.
    EXPECT_TRUE(log_.Contains(c.line)) << log_.Dump();
  }
  EXPECT_TRUE(log_.Contains(
      "PatchClient::RepackController::Run: Completed repack of archive [five.yav]", 3));
}

TEST_F(RepackControllerTest, ArchivesThatFailAreClosed) {
  Start();
  FakeArchive::Script noStart;
  noStart.startOk = false;
  Probe* a = Queue(u"a.yav", noStart);
  FakeArchive::Script badStep;
  badStep.stepsToComplete = 5;
  // Step 1 succeeds and step 2 returns false. Run drops the archive right there, so the count
  // stays at 2 although completion would take 5.
  badStep.failingStep = 2;
  Probe* b = Queue(u"b.yav", badStep);
  ASSERT_TRUE(Closed(a));
  ASSERT_TRUE(Closed(b));
  EXPECT_EQ(a->steps.load(), 0);
  EXPECT_EQ(b->steps.load(), 2);
  EXPECT_TRUE(log_.Contains("Failed to start repack of archive [a.yav]", 1));
  EXPECT_TRUE(log_.Contains("Error during repack of archive [b.yav]. Aborting.", 1));
}

TEST_F(RepackControllerTest, ArchivesAreClosedAtOnceWithoutARunningThread) {
  Probe* before = Queue(u"early.yav");
  // Checked without polling: with no running thread, queueForRepack deletes the archive on the
  // calling thread before it returns.
  EXPECT_TRUE(before->closed.load());
  EXPECT_TRUE(log_.Lines().empty());  // no logger yet

  controller_.setLogger(&log_);
  Probe* noThread = Queue(u"early2.yav");
  EXPECT_TRUE(noThread->closed.load());
  EXPECT_TRUE(log_.Contains(
      "PatchClient::RepackController::queueForRepack: Background repacking thread not started. "
      "Skipping repack for archve [early2.yav]",
      1));

  ASSERT_TRUE(controller_.initialize());
  // The first call left a thread object behind, and initialize refuses whenever there is one.
  EXPECT_FALSE(controller_.initialize());
  // The thread object remains after stop but no longer runs, which is what makes the next archive
  // be refused.
  controller_.stop();
  Probe* after = Queue(u"late.yav");
  EXPECT_TRUE(after->closed.load());
  EXPECT_FALSE(after->started.load());
}

// Stands outside the fixture because nothing is ever started: the destructor's stop returns at
// once when there is no thread.
TEST(RepackControllerNoLoggerTest, DoesNotStart) {
  RepackController controller;
  EXPECT_FALSE(controller.initialize());
}

TEST_F(RepackControllerTest, BlockDropsTheArchiveInHandInAnyCaseButBlocksOnlyTheExactName) {
  Start();
  FakeArchive::Script endless;
  endless.stepsToComplete = -1;
  Probe* inHand = Queue(u"nda.yav", endless);
  // A counted step proves that the archive is in hand. Were it still queued, the block would close
  // it there and the abort line would not be logged.
  ASSERT_TRUE(WaitUntil([&] { return inHand->steps.load() > 0; }));

  // The archive in hand is compared without regard to case, so this drops nda.yav, but the set of
  // blocked names stores NDA.yav as given.
  EXPECT_TRUE(controller_.blockRepack(u"NDA.yav"));
  // Returns only once the archive is closed.
  EXPECT_TRUE(inHand->closed.load());
  EXPECT_TRUE(log_.Contains("Aborting repack of archive [nda.yav]. Block requested.", 3));

  // The blocked set matches exactly.
  Probe* sameName = Queue(u"NDA.yav");
  EXPECT_TRUE(sameName->closed.load());
  EXPECT_TRUE(log_.Contains(
      "PatchClient::RepackController::queueForRepack: Blocking repack of archive [NDA.yav].", 4));
  Probe* otherCase = Queue(u"nda.yav");
  ASSERT_TRUE(Closed(otherCase));
  EXPECT_TRUE(otherCase->started.load());
  EXPECT_TRUE(log_.Contains("Completed repack of archive [nda.yav]"));

  // A block of a name that is not in hand returns at once.
  Probe* other = Queue(u"data.yav", endless);
  ASSERT_TRUE(WaitUntil([&] { return other->steps.load() > 0; }));
  // The name in hand is data.yav, so there is no drop to wait for. The endless archive keeps
  // running until the fixture's controller is destroyed.
  EXPECT_TRUE(controller_.blockRepack(u"patch.yav"));
  EXPECT_FALSE(other->closed.load());
}

// Before the engine opens a pack it handed over, every copy of that file the
// controller holds is closed: the one in hand and the queued ones, in any
// letter case, at once rather than at their turn. A release blocks nothing.
TEST_F(RepackControllerTest, ReleaseAndBlockCloseTheArchiveInHandAndQueuedOnesOfTheName) {
  Start();
  struct Case {
    bool block;
    const char* line;
  } cases[] = {
      {false,
       "PatchClient::RepackController::releaseArchive: Closing queued archive [PACKS/data.yav]."},
      {true,
       "PatchClient::RepackController::blockRepack: Blocking repack of archive [PACKS/data.yav]."},
  };
  // The release round has to come first. The block round leaves packs/data.yav blocked for good,
  // and a later round would have its first archive refused and never see a step at the gate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block ? "block" : "release");
    log_.Clear();
    Gate gate;
    gate.Shut();
    FakeArchive::Script gated;
    gated.gate = &gate;
    gated.stepsToComplete = -1;
    Probe* inHand = Queue(u"packs/data.yav", gated);
    // The worker is now parked inside a step, where it does not hold the block lock, so the calls
    // below can queue and release freely.
    ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 1; }));
    Probe* queued = Queue(u"PACKS/data.yav");
    Probe* other = Queue(u"packs/other.yav");

    std::atomic<bool> returned{false};
    // Needs a thread of its own: the call returns only after the archive in hand is dropped, and
    // that takes the gate this test still has to open.
    std::thread caller([&] {
      if (c.block) {
        controller_.blockRepack(u"packs/data.yav");
      } else {
        controller_.releaseArchive(u"packs/data.yav");
      }
      returned = true;
    });
    // The thread is held in a step: only the caller can close the queued one.
    EXPECT_TRUE(WaitUntil([&] { return queued->closed.load(); }, 5000));
    EXPECT_FALSE(other->closed.load());
    EXPECT_FALSE(returned.load());
    gate.Open();
    caller.join();
    EXPECT_TRUE(inHand->closed.load());
    // After the step, the next turn looks for a pending block before it steps again, so the count
    // stays at 1.
    EXPECT_EQ(inHand->steps.load(), 1);
    EXPECT_FALSE(queued->started.load());
    EXPECT_TRUE(log_.Contains(c.line, 4)) << log_.Dump();
    // The other archive kept its place and is repacked.
    ASSERT_TRUE(Closed(other));
    EXPECT_TRUE(other->started.load());

    Probe* again = Queue(u"packs/data.yav");
    ASSERT_TRUE(Closed(again));
    EXPECT_EQ(again->started.load(), !c.block);
  }
}

TEST_F(RepackControllerTest, CancelAllClosesQueuedArchivesAndTheOneInHand) {
  Start();
  // Idle: nothing to wait for.
  controller_.cancelAll();

  FakeArchive::Script endless;
  endless.stepsToComplete = -1;
  Probe* inHand = Queue(u"a.yav", endless);
  ASSERT_TRUE(WaitUntil([&] { return inHand->steps.load() > 0; }));
  Probe* b = Queue(u"b.yav");
  Probe* c = Queue(u"c.yav");
  // No gate is needed here, as the endless archive's steps end by themselves. Queued archives are
  // deleted by the caller and the one in hand is waited for, so the checks below need no polling.
  controller_.cancelAll();
  EXPECT_TRUE(inHand->closed.load());
  EXPECT_TRUE(b->closed.load());
  EXPECT_TRUE(c->closed.load());
  EXPECT_FALSE(b->started.load());
  // Nothing was blocked: the same archive may come again.
  Probe* again = Queue(u"a.yav");
  ASSERT_TRUE(Closed(again));
  EXPECT_TRUE(again->started.load());
}

// Two callers waiting for the same drop (a block and a cancel from two of
// the engine's threads) must both be answered by it.
TEST_F(RepackControllerTest, EveryWaiterOfOneDropReturns) {
  Start();
  Gate gate;
  gate.Shut();
  FakeArchive::Script gated;
  gated.gate = &gate;
  gated.stepsToComplete = -1;
  Probe* p = Queue(u"data.yav", gated);
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 1; }));

  std::atomic<int> returned{0};
  std::thread blocker([&] {
    controller_.blockRepack(u"data.yav");
    ++returned;
  });
  std::thread canceller([&] {
    controller_.cancelAll();
    ++returned;
  });
  // Both wait before the step ends.
  EXPECT_TRUE(WaitUntil([&] { return controller_.dropWaiters() == 2; }));
  EXPECT_EQ(returned.load(), 0);
  gate.Open();
  // Kept rather than asserted: a fatal assertion would leave the test with two joinable threads,
  // and destroying those terminates the process.
  const bool both = WaitUntil([&] { return returned.load() == 2; }, 5000);
  EXPECT_TRUE(both);
  EXPECT_TRUE(p->closed.load());
  // Served at the turn after the step in progress, before another step.
  EXPECT_EQ(p->steps.load(), 1);
  if (!both) controller_.stop();  // answers the waiter left, so the join below ends
  blocker.join();
  canceller.join();
}

TEST_F(RepackControllerTest, StopAnswersABlockThatWaitsAndClosesEverything) {
  Start();
  Gate gate;
  gate.Shut();
  FakeArchive::Script gated;
  gated.gate = &gate;
  gated.stepsToComplete = -1;
  Probe* inHand = Queue(u"data.yav", gated);
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 1; }));
  Probe* queued = Queue(u"more.yav");

  std::atomic<bool> blockReturned{false};
  std::thread blocker([&] {
    controller_.blockRepack(u"data.yav");
    blockReturned = true;
  });
  // The block must be waiting before stop is called, because a block that finds the stop flag set
  // does not wait at all.
  EXPECT_TRUE(WaitUntil([&] { return controller_.dropWaiters() == 1; }));
  std::atomic<bool> stopped{false};
  // stop polls until the worker has ended, which cannot happen while the gate is shut, so it too
  // runs on its own thread.
  std::thread stopper([&] {
    controller_.stop();
    stopped = true;
  });
  // The thread sees stop only after the step in progress.
  platform::Sleep(50);
  EXPECT_FALSE(stopped.load());
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return blockReturned.load(); }, 5000));
  stopper.join();
  blocker.join();
  EXPECT_TRUE(inHand->closed.load());
  EXPECT_TRUE(queued->closed.load());
  EXPECT_FALSE(queued->started.load());
  // The loop tests the stop flag before it looks for a pending block. The waiting block is
  // therefore answered by the drop after the loop, with the shutdown line instead of the abort
  // line.
  EXPECT_TRUE(log_.Contains("Stopping repack of archive [data.yav]. System shutting down.", 3));
}

TEST_F(RepackControllerTest, DestructionStopsTheThreadAndClosesWhatIsQueued) {
  Probe* inHand = nullptr;
  Probe* queued = nullptr;
  {
    // A local controller, so that its destructor runs at the end of this scope, ahead of the
    // checks. The probes belong to the fixture and survive it.
    RepackController controller;
    controller.setLogger(&log_);
    ASSERT_TRUE(controller.initialize());
    FakeArchive::Script endless;
    endless.stepsToComplete = -1;
    probes_.emplace_back(new Probe);
    inHand = probes_.back().get();
    controller.queueForRepack(new FakeArchive(u"a.yav", inHand, endless));
    ASSERT_TRUE(WaitUntil([&] { return inHand->steps.load() > 0; }));
    probes_.emplace_back(new Probe);
    queued = probes_.back().get();
    controller.queueForRepack(new FakeArchive(u"b.yav", queued, FakeArchive::Script()));
  }
  EXPECT_TRUE(inHand->closed.load());
  EXPECT_TRUE(queued->closed.load());
}

TEST_F(RepackControllerTest, CompactsARealArchive) {
  testing_support::ScratchDir dir;
  const std::string path = dir.Path("data.yav");
  {
    // The scope closes this handle before the length is measured and the file is opened again for
    // the controller.
    std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path, YAV::kOpenCreate));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(testing_support::AddNamed(a.get(), "f" + std::to_string(i), "",
                                            std::string(2000, static_cast<char>('a' + i % 26))));
    }
    // Deletes the 20 even-numbered files of 40 equal ones, which frees far more than the 5 percent
    // needed.
    for (int i = 0; i < 40; i += 2) ASSERT_TRUE(a->DeleteFile(("f" + std::to_string(i)).c_str()));
  }
  const uint64_t before = testing_support::FileLength(path);
  Start();
  controller_.queueForRepack(testing_support::OpenArchive(path, 0));
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Completed repack of archive"); }))
      << log_.Dump();
  // The completion line is logged before the archive is closed. Joining the worker here makes sure
  // the file is closed before its length is read.
  controller_.stop();
  EXPECT_LT(testing_support::FileLength(path), before);
  std::unique_ptr<YAV::iYavArchive> a(testing_support::OpenArchive(path, 0));
  ASSERT_NE(a, nullptr);
  // The odd-numbered files must have kept their content through the move: f27, for example, holds
  // 2000 times 'b', as 27 % 26 is 1.
  for (int i = 1; i < 40; i += 2) {
    EXPECT_EQ(testing_support::ReadNamed(a.get(), "f" + std::to_string(i)),
              std::string(2000, static_cast<char>('a' + i % 26)))
        << i;
  }
}

}  // namespace
}  // namespace PatchClient
