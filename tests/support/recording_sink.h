// A status sink for tests: keeps every report and stage marker it is given,
// and can run a hook when a report asks for credentials (the way the
// application answers a module that waits for them).
// Safe to call from any thread; the readers return copies.
#ifndef TRELVAN_TESTS_SUPPORT_RECORDING_SINK_H_
#define TRELVAN_TESTS_SUPPORT_RECORDING_SINK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/patch_status.h"
#include "foundation/mutex.h"

namespace testing_support {

class RecordingSink : public PatchClient::iPatchStatusSink {
 public:
  struct Report {
    PatchStatus status;
    uint64_t mask;
  };
  void updateStatus(const PatchStatus& status, uint64_t mask) override;
  uint32_t addItem(const WideString&, uint64_t) override { return 0; }
  void updateItem(uint32_t, uint64_t) override {}
  void removeItem(uint32_t) override {}
  void stageStarted(const char16_t* stage) override;
  void stageCompleted(const char16_t* stage) override;

  std::vector<Report> reports();
  // "started:<name>" and "completed:<name>" in order.
  std::vector<std::string> stages();
  // The states of the full reports, in order.
  std::vector<int32_t> fullReportStates();
  // How many reports asked for credentials.
  int prompts();

  // Run on the reporting thread, outside the sink's lock, after each report
  // that asks for credentials. Set before reports can arrive.
  std::function<void()> onCredentials;

 private:
  GenThread::Win32Mutex mutex_;
  std::vector<Report> reports_;
  std::vector<std::string> stages_;
  int prompts_ = 0;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_RECORDING_SINK_H_
