// A process control for tests: records every program it is asked to start,
// every address to open and every exit instead of doing any of them, and while it lives it is the
// process control in use (the previous one comes back at its end).
// Used by one test thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_RECORDING_PROCESSES_H_
#define TRELVAN_TESTS_SUPPORT_RECORDING_PROCESSES_H_

#include <string>
#include <vector>

#include "platform/process.h"

namespace testing_support {

class RecordingProcesses : public platform::ProcessControl {
 public:
  RecordingProcesses() : previous_(platform::SetProcessControl(this)) {}
  ~RecordingProcesses() override { platform::SetProcessControl(previous_); }

  RecordingProcesses(const RecordingProcesses&) = delete;
  RecordingProcesses& operator=(const RecordingProcesses&) = delete;

  // Records the start and answers `startResult`.
  bool StartProcess(const std::string& path, const std::vector<std::string>& arguments) override {
    started.push_back(path);
    lists.push_back(arguments);
    return startResult;
  }
  // Records the code and returns, unlike the real one.
  void ExitProcess(int code) override { exits.push_back(code); }
  // Records the address and answers `openResult`.
  bool OpenUrl(const std::string& url) override {
    urls.push_back(url);
    return openResult;
  }

  bool startResult = true;
  bool openResult = true;
  // The paths and argument lists of the starts, the exit codes and the
  // opened addresses, in order.
  std::vector<std::string> started;
  std::vector<std::vector<std::string>> lists;
  std::vector<int> exits;
  std::vector<std::string> urls;

 private:
  platform::ProcessControl* const previous_;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_RECORDING_PROCESSES_H_
