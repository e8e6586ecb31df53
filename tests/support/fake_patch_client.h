// A stand-in engine for controller tests: records every call, answers from
// its settings and runs hooks so a test can report into the sink it was
// created with. The test owns the FakePatchClient; Factory hands the
// controller an engine object of its own that forwards every call to the
// installed fake and marks it destroyed when deleted.
// Threading: the record is guarded; hooks run on the calling thread.
#ifndef TRELVAN_TESTS_SUPPORT_FAKE_PATCH_CLIENT_H_
#define TRELVAN_TESTS_SUPPORT_FAKE_PATCH_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/patch_client.h"
#include "engine/patch_status.h"
#include "engine/product_list.h"
#include "engine/variable_store.h"

namespace testing_support {

class FakePatchClient {
 public:
  FakePatchClient() = default;
  FakePatchClient(const FakePatchClient&) = delete;
  FakePatchClient& operator=(const FakePatchClient&) = delete;
  ~FakePatchClient() = default;

  // Factory calls forward to `fake` from now on (null: Factory fails). The
  // fake must outlive every engine handed out.
  static void Install(FakePatchClient* fake);
  static PatchClient::iPatchClient* Factory(PatchClient::iVariableStore* variables,
                                            PatchClient::iPatchStatusSink* sink,
                                            Logger::iLogger* logger);

  // Reports into the sink, as the engine thread would.
  void report(int32_t state, int32_t error = 0, bool credentials = false);
  void stageCompleted(const char16_t* name);

  // Settings.
  bool startSelfPatchResult = true;
  bool startMainPatchResult = true;
  std::atomic<bool> running{false};
  bool mainProduct = true;
  bool productList = true;
  std::atomic<bool> requestRestartResult{true};
  std::function<void()> onStartSelfPatch;
  std::function<void()> onStartMainPatch;
  std::function<void()> onResume;
  std::function<void()> onAbort;

  // Record.
  std::vector<std::string> calls();
  bool called(const std::string& call);
  std::vector<std::vector<uint8_t>> credentials();
  std::vector<std::string> lastArguments();
  PatchClient::iVariableStore* variables() { return variables_; }
  PatchClient::iPatchStatusSink* sink() { return sink_; }
  bool destroyed() { return destroyed_; }

  bool shutdown();
  bool setStatusSink(PatchClient::iPatchStatusSink* sink);
  void setVariables(PatchClient::iVariableStore* variables);
  bool startSelfPatch();
  bool startMainPatch();
  bool isRunning();
  bool hasMainProduct();
  PatchClient::iProductList* getProductList();
  bool selectProduct(int32_t index);
  void launch(const char16_t* const* arguments, int count);
  void restartPatcher(const char16_t* const* arguments, int count);
  bool abort();
  bool requestRestart();
  void setCredentials(DataIO::iMemoryBuffer* credentials);
  void pause();
  void resume();
  bool isPaused();
  void blockRepack(const char16_t* archive);
  void addUpdatePath(const char16_t* folder);

  void destroy();
  void created(PatchClient::iVariableStore* variables, PatchClient::iPatchStatusSink* sink);

 private:
  void note(const std::string& call);
  void keepArguments(const char16_t* const* arguments, int count);

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::vector<uint8_t>> credentials_;
  std::vector<std::string> arguments_;
  PatchClient::iVariableStore* variables_ = nullptr;
  PatchClient::iPatchStatusSink* sink_ = nullptr;
  bool destroyed_ = false;
  int reports_ = 0;
  PatchClient::ProductArray products_;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_FAKE_PATCH_CLIENT_H_
