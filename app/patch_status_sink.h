// The application's receiver of the engine's reports: it merges each report
// into one current status by the report's field mask, estimates the transfer
// rate itself and turns reports into events on the controller's queue, at
// most one status-changed event waiting at a time.
// Threading: every operation may be called from any thread. Reports are
// posted under the sink's lock, which is taken after the reporter's own lock
// and before the queue's.
#ifndef TRELVAN_APP_PATCH_STATUS_SINK_H_
#define TRELVAN_APP_PATCH_STATUS_SINK_H_

#include <cstdint>
#include <map>

#include "app/controller_event.h"
#include "engine/patch_status.h"
#include "foundation/mutex.h"
#include "foundation/timer.h"
#include "foundation/wide_string.h"

namespace Trelvan {

class PatchStatusSink : public PatchClient::iPatchStatusSink {
 public:
  // Reports into `queue`, which must outlive the sink. The rate stopwatch
  // starts now.
  explicit PatchStatusSink(ControllerQueue* queue);
  ~PatchStatusSink() override;

  PatchStatusSink(const PatchStatusSink&) = delete;
  PatchStatusSink& operator=(const PatchStatusSink&) = delete;

  // Merges the fields `mask` names (every field, detail included, for a full
  // report) and posts a status-changed event unless one is pending. A report
  // equal to the current status in every field changes nothing. Whenever the
  // rate is taken it is replaced by the sink's own estimate.
  void updateStatus(const PatchStatus& status, uint64_t mask) override;

  // Items are kept but nothing displays them. addItem posts nothing;
  // updateItem and removeItem post a status change unless the id is unknown.
  uint32_t addItem(const WideString& name, uint64_t value) override;
  void updateItem(uint32_t item, uint64_t value) override;
  void removeItem(uint32_t item) override;

  // Post a stage message; a null name posts nothing.
  void stageStarted(const char16_t* stage) override;
  void stageCompleted(const char16_t* stage) override;

  // Copies the whole current status into *out and clears the pending count,
  // so the next report posts again.
  void snapshot(PatchStatus* out);

  // Clears the current status's credentials-needed flag, so that the next
  // snapshot does not ask again.
  void clearCredentialsFlag();

 private:
  struct ProgressItem {
    WideString name;
    uint64_t first = 0;
    uint64_t second = 0;
  };
  struct RateSample {
    int64_t time = 0;
    int64_t bytes = 0;
  };
  static const int kRateSamples = 11;

  void updateRate();
  void notify();
  void postStage(int32_t subtype, const char16_t* stage);

  GenThread::Win32Mutex mutex_;
  ControllerQueue* const queue_;
  // All below under mutex_.
  PatchStatus status_;
  Clock::iTimer* timer_;
  RateSample samples_[kRateSamples];
  int32_t pending_ = 0;
  uint32_t nextItem_ = 0;
  std::map<uint32_t, ProgressItem> items_;
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_PATCH_STATUS_SINK_H_
