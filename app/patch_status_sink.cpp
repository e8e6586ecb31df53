/*
 * Takes progress reports, folds them into one stored status and wakes the controller through its
 * queue. An accepted report is merged, the rate is recomputed when the mask covers it, and one
 * event is posted; the consumer then takes a snapshot, which arms the next event. The events carry
 * no status data, so a burst of reports costs one wake-up and the consumer reads the newest state.
 * Stage messages skip both the lock and the pending count, so each named stage gets its own event.
 */
#include "app/patch_status_sink.h"

#include <limits>

namespace Trelvan {

PatchStatusSink::PatchStatusSink(ControllerQueue* queue)
    : queue_(queue), timer_(Clock::CreateWin32Timer()) {}

PatchStatusSink::~PatchStatusSink() { delete timer_; }

void PatchStatusSink::updateStatus(const PatchStatus& status, uint64_t mask) {
  GenThread::AutoMutex lock(&mutex_);
  // The comparison looks at the whole report, not just the fields the mask names.
  if (status.equals(status_)) return;
  status_.merge(status, mask);
  // This must follow the merge: updateRate reads the merged overallDone and overwrites the rate
  // the reporter sent.
  if (PatchClient::IsFullReport(mask) || (mask & PatchClient::kFieldRate) != 0) updateRate();
  // Still under the lock: notify's own lock is then a re-lock, which costs
  // no kernel call, and nothing else can run between the merge and the
  // notice.
  notify();
}

uint32_t PatchStatusSink::addItem(const WideString& name, uint64_t value) {
  GenThread::AutoMutex lock(&mutex_);
  const uint32_t id = nextItem_++;
  ProgressItem& item = items_[id];
  item.name = name;
  item.first = 0;
  item.second = value;
  return id;
}

void PatchStatusSink::updateItem(uint32_t item, uint64_t value) {
  GenThread::AutoMutex lock(&mutex_);
  auto found = items_.find(item);
  if (found == items_.end()) return;
  found->second.second = value;
  notify();
}

void PatchStatusSink::removeItem(uint32_t item) {
  GenThread::AutoMutex lock(&mutex_);
  if (items_.erase(item) == 0) return;
  notify();
}

void PatchStatusSink::stageStarted(const char16_t* stage) {
  postStage(MessageEvent::kStageStarted, stage);
}

void PatchStatusSink::stageCompleted(const char16_t* stage) {
  postStage(MessageEvent::kStageCompleted, stage);
}

void PatchStatusSink::snapshot(PatchStatus* out) {
  GenThread::AutoMutex lock(&mutex_);
  *out = status_;
  // Cleared under the same lock as the copy, so a report is either in this copy or posts a new
  // event.
  pending_ = 0;
}

void PatchStatusSink::clearCredentialsFlag() {
  GenThread::AutoMutex lock(&mutex_);
  status_.credentialsNeeded = false;
}

void PatchStatusSink::updateRate() {
  if (timer_ == nullptr) return;
  if (!timer_->IsRunning()) {
    timer_->Start();
    return;
  }
  const int64_t now = timer_->Elapsed();
  const int64_t done =
      status_.overallDone > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
          ? std::numeric_limits<int64_t>::max()
          : static_cast<int64_t>(status_.overallDone);
  const int64_t sinceNewest = now - samples_[0].time;
  // Samples are at least 1000 ms apart; a negative gap means the clock went back, and a fresh
  // sample restarts the spacing.
  if (sinceNewest >= 1000 || sinceNewest < 0) {
    for (int i = kRateSamples - 1; i > 0; --i) samples_[i] = samples_[i - 1];
    samples_[0].time = now;
    samples_[0].bytes = done;
  }
  // Unfilled slots are zero, so early rates average from the timer's start: 2000 bytes after 2000
  // ms give 2000 * 1000 / 2000 = 1000 bytes per second.
  const RateSample& oldest = samples_[kRateSamples - 1];
  int64_t elapsed = now - oldest.time;
  if (elapsed <= 0) elapsed = 1;
  int64_t bytes = done - oldest.bytes;
  if (bytes < 0) bytes = 0;
  // Scaling first would overflow long before any real transfer could.
  const int64_t rate = bytes <= std::numeric_limits<int64_t>::max() / 1000 ? bytes * 1000 / elapsed
                                                                           : bytes / elapsed * 1000;
  status_.rate = static_cast<uint64_t>(rate);
}

void PatchStatusSink::notify() {
  GenThread::AutoMutex lock(&mutex_);
  if (pending_ > 0) return;
  ++pending_;
  // A refused event gives its count back; otherwise the sink would wait for a snapshot nobody was
  // told to take.
  if (!postEvent(queue_, new ControllerEvent(ControllerEvent::kStatusChanged))) --pending_;
}

void PatchStatusSink::postStage(int32_t subtype, const char16_t* stage) {
  if (stage == nullptr) return;
  postEvent(queue_, new MessageEvent(subtype, stage));
}

}  // namespace Trelvan
