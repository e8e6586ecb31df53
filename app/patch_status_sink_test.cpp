#include "app/patch_status_sink.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_time_source.h"
#include "tests/support/wide_string_printer.h"

namespace Trelvan {
namespace {

using testing_support::FakeTimeSource;
using testing_support::ScopedTimeSource;

using namespace PatchClient;

class PatchStatusSinkTest : public ::testing::Test {
 protected:
  PatchStatusSinkTest() : installed_(&clock_), queue_(false), sink_(new PatchStatusSink(&queue_)) {}
  ~PatchStatusSinkTest() override {
    delete sink_;
    drain();
  }

  // Deletes every queued event and returns how many were status changes.
  int drain() {
    int changes = 0;
    while (ControllerEvent* event = queue_.Pop(false)) {
      if (event->getType() == ControllerEvent::kStatusChanged) ++changes;
      delete event;
    }
    return changes;
  }

  PatchStatus take() {
    PatchStatus out;
    sink_->snapshot(&out);
    return out;
  }

  // A report at `ms` after the sink's creation.
  void reportDoneAt(int64_t ms, uint64_t done, uint64_t mask) {
    clock_.Advance(ms - elapsed_);
    elapsed_ = ms;
    PatchStatus status = take();
    status.overallDone = done;
    status.state = static_cast<int32_t>(ms & 0xFFFF);  // never equal to the current one
    sink_->updateStatus(status, mask);
  }

  FakeTimeSource clock_;
  ScopedTimeSource installed_;
  ControllerQueue queue_;
  PatchStatusSink* sink_;
  int64_t elapsed_ = 0;
};

TEST_F(PatchStatusSinkTest, ReportsCoalesceUntilTheSnapshot) {
  PatchStatus first;
  first.state = kStateComparing;
  first.text2 = u"first";
  first.overallDone = 3;
  sink_->updateStatus(first, kFullReport);
  PatchStatus second;
  second.text2 = u"second";
  sink_->updateStatus(second, kFieldText2);
  EXPECT_EQ(drain(), 1);

  const PatchStatus seen = take();
  EXPECT_EQ(seen.state, kStateComparing);
  EXPECT_EQ(seen.text2, u"second");
  EXPECT_EQ(seen.overallDone, 3u);

  // The snapshot cleared the pending count; an identical report still posts
  // nothing.
  sink_->updateStatus(seen, kFullReport);
  EXPECT_EQ(drain(), 0);
  second.text2 = u"third";
  sink_->updateStatus(second, kFieldText2);
  EXPECT_EQ(drain(), 1);
}

TEST_F(PatchStatusSinkTest, MaskNamesTheFieldsTaken) {
  PatchStatus report;
  report.state = kStateError;
  report.errorCode = kErrorRetrieve;
  report.text1 = u"one";
  report.text2 = u"two";
  report.text3 = u"three";
  report.detail = 7;
  report.overallTotal = 11;
  report.overallDone = 12;
  report.stepTotal = 13;
  report.stepDone = 14;
  report.credentialsNeeded = true;

  struct Case {
    uint64_t mask;
    bool state, error, texts, detail, counts, credentials;
  } cases[] = {
      {kFieldOverallDone, false, false, false, false, false, false},
      {kFieldState | kFieldErrorCode, true, true, false, false, false, false},
      {kFieldText1 | kFieldText2 | kFieldText3, false, false, true, false, false, false},
      {0x7FF, true, true, true, false, true, true},
      {kFullReport, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    delete sink_;
    sink_ = new PatchStatusSink(&queue_);
    sink_->updateStatus(report, c.mask);
    const PatchStatus seen = take();
    const PatchStatus blank;
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(seen.state, c.state ? report.state : blank.state);
    EXPECT_EQ(seen.errorCode, c.error ? report.errorCode : blank.errorCode);
    EXPECT_EQ(seen.text1, c.texts ? report.text1 : blank.text1);
    EXPECT_EQ(seen.text3, c.texts ? report.text3 : blank.text3);
    EXPECT_EQ(seen.detail, c.detail ? report.detail : blank.detail);
    EXPECT_EQ(seen.overallTotal, c.counts ? report.overallTotal : blank.overallTotal);
    EXPECT_EQ(seen.stepDone, c.counts ? report.stepDone : blank.stepDone);
    EXPECT_EQ(seen.overallDone,
              (c.mask & kFieldOverallDone) ? report.overallDone : blank.overallDone);
    EXPECT_EQ(seen.credentialsNeeded, c.credentials);
    EXPECT_EQ(drain(), 1);
  }
}

TEST_F(PatchStatusSinkTest, RateIsTheSinksOwnEstimate) {
  // Two seconds, 2000 bytes since creation: 1000 bytes per second, whatever
  // the reporter claims.
  clock_.Advance(2000);
  PatchStatus report;
  report.overallDone = 2000;
  report.rate = 5;
  sink_->updateStatus(report, kFieldOverallDone | kFieldRate);
  EXPECT_EQ(take().rate, 1000u);

  // A report without the rate leaves it as last computed.
  clock_.Advance(2000);
  report.overallDone = 8000;
  sink_->updateStatus(report, kFieldOverallDone);
  PatchStatus seen = take();
  EXPECT_EQ(seen.overallDone, 8000u);
  EXPECT_EQ(seen.rate, 1000u);

  // The full report refreshes it: 8000 bytes in 4 s.
  sink_->updateStatus(seen, kFullReport);  // equal: dropped, nothing computed
  EXPECT_EQ(take().rate, 1000u);
  report.state = kStateUpdatingLoose;
  sink_->updateStatus(report, kFullReport);
  EXPECT_EQ(take().rate, 2000u);
}

TEST_F(PatchStatusSinkTest, RateSpansTheLastTenSamples) {
  // One sample a second at 1000 bytes a second fills every slot; the
  // eleventh pushes the creation sample out.
  for (int k = 1; k <= 11; ++k) reportDoneAt(1000 * k, 1000 * k, kFullReport);
  EXPECT_EQ(take().rate, 1000u);  // (11000 - 1000) bytes in 10000 ms

  // 400 ms later: no new sample, so the oldest is still the one at 1 s.
  reportDoneAt(11400, 21400, kFullReport);
  EXPECT_EQ(take().rate, (21400u - 1000u) * 1000u / 10400u);

  // A second after the newest sample a new one drops the one at 1 s.
  reportDoneAt(12000, 22000, kFullReport);
  EXPECT_EQ(take().rate, (22000u - 2000u) * 1000u / 10000u);

  // A new product starts counting from 0: below the oldest sample, rate 0.
  reportDoneAt(12100, 10, kFullReport);
  EXPECT_EQ(take().rate, 0u);
}

TEST_F(PatchStatusSinkTest, ItemsAndStages) {
  sink_->updateItem(42, 1);
  sink_->removeItem(42);
  EXPECT_EQ(drain(), 0);

  const uint32_t first = sink_->addItem(WideString(u"a"), 10);
  const uint32_t second = sink_->addItem(WideString(u"b"), 20);
  EXPECT_NE(first, second);
  EXPECT_EQ(drain(), 0);
  sink_->updateItem(second, 30);
  EXPECT_EQ(drain(), 1);
  take();
  sink_->removeItem(first);
  EXPECT_EQ(drain(), 1);
  take();
  sink_->removeItem(first);
  EXPECT_EQ(drain(), 0);

  sink_->stageStarted(nullptr);
  sink_->stageCompleted(nullptr);
  sink_->stageStarted(u"nda");
  sink_->stageCompleted(u"notes");
  struct Expected {
    int32_t subtype;
    const char16_t* name;
  } expected[] = {{MessageEvent::kStageStarted, u"nda"}, {MessageEvent::kStageCompleted, u"notes"}};
  for (const Expected& e : expected) {
    ControllerEvent* event = queue_.Pop(false);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->getType(), ControllerEvent::kMessage);
    EXPECT_EQ(static_cast<MessageEvent*>(event)->getSubtype(), e.subtype);
    EXPECT_EQ(static_cast<MessageEvent*>(event)->getStage(), e.name);
    delete event;
  }
  EXPECT_EQ(queue_.Pop(false), nullptr);
}

TEST_F(PatchStatusSinkTest, RefusedEventIsTriedAgainByTheNextReport) {
  queue_.Close();
  PatchStatus report;
  report.state = kStateComparing;
  sink_->updateStatus(report, kFieldState);
  sink_->stageCompleted(u"nda");
  queue_.Reopen();
  EXPECT_EQ(queue_.Pop(false), nullptr);

  report.state = kStateUpdatingLoose;
  sink_->updateStatus(report, kFieldState);
  EXPECT_EQ(drain(), 1);
}

TEST_F(PatchStatusSinkTest, CredentialsFlagIsClearedForTheNextSnapshot) {
  PatchStatus report;
  report.credentialsNeeded = true;
  report.errorCode = 20;
  sink_->updateStatus(report, kFieldCredentialsNeeded | kFieldErrorCode);
  EXPECT_TRUE(take().credentialsNeeded);
  sink_->clearCredentialsFlag();
  const PatchStatus seen = take();
  EXPECT_FALSE(seen.credentialsNeeded);
  EXPECT_EQ(seen.errorCode, 20);
}

// Reporters on many threads while the main thread takes snapshots: never
// more than one status change waits, and the last report is what remains.
TEST_F(PatchStatusSinkTest, ConcurrentReportersCoalesce) {
  const int kThreads = 4;
  const int kReports = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &running] {
      PatchStatus report;
      for (int i = 1; i <= kReports; ++i) {
        report.overallDone = static_cast<uint64_t>(t * kReports + i);
        sink_->updateStatus(report, kFieldOverallDone);
      }
      --running;
    });
  }
  int changes = 0;
  while (running.load() > 0) {
    ControllerEvent* event = queue_.Pop(false);
    if (event == nullptr) continue;
    EXPECT_EQ(event->getType(), ControllerEvent::kStatusChanged);
    delete event;
    ++changes;
    // No second event may be queued before this snapshot is taken.
    ControllerEvent* extra = queue_.Pop(false);
    EXPECT_EQ(extra, nullptr);
    delete extra;
    take();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(drain(), 1);
}

}  // namespace
}  // namespace Trelvan
