/*
 * Stores what a patch module reports, in order of arrival, under one mutex that the readers also
 * take. updateStatus alone calls out to the test, through onCredentials, and does so once the
 * report is stored and the lock is released.
 */
#include "tests/support/recording_sink.h"

namespace testing_support {

void RecordingSink::updateStatus(const PatchStatus& status, uint64_t mask) {
  // Carries the result out of the locked block, so the hook already finds its report and prompt
  // counted.
  bool prompt = false;
  {
    GenThread::AutoMutex lock(&mutex_);
    reports_.push_back(Report{status, mask});
    if (status.credentialsNeeded) {
      ++prompts_;
      prompt = true;
    }
  }
  // The hook usually answers the module, which may report again.
  if (prompt && onCredentials) onCredentials();
}

void RecordingSink::stageStarted(const char16_t* stage) {
  GenThread::AutoMutex lock(&mutex_);
  stages_.push_back(std::string("started:") + WideString(stage).Utf8());
}

void RecordingSink::stageCompleted(const char16_t* stage) {
  GenThread::AutoMutex lock(&mutex_);
  stages_.push_back(std::string("completed:") + WideString(stage).Utf8());
}

std::vector<RecordingSink::Report> RecordingSink::reports() {
  GenThread::AutoMutex lock(&mutex_);
  return reports_;
}

std::vector<std::string> RecordingSink::stages() {
  GenThread::AutoMutex lock(&mutex_);
  return stages_;
}

// Reports whose mask IsFullReport turns down are left out, so positions here need not match those
// in reports().
std::vector<int32_t> RecordingSink::fullReportStates() {
  GenThread::AutoMutex lock(&mutex_);
  std::vector<int32_t> states;
  for (const Report& report : reports_) {
    if (PatchClient::IsFullReport(report.mask)) states.push_back(report.status.state);
  }
  return states;
}

int RecordingSink::prompts() {
  GenThread::AutoMutex lock(&mutex_);
  return prompts_;
}

}  // namespace testing_support
