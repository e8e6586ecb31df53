/*
 * Stands in for the patch engine: it records the calls made on it, gives answers the test has
 * chosen, and lets the test send status to the client's sink. Install names the fake, and Factory
 * then hands out a small forwarding object that passes each call on to it. Deleting that object
 * only marks the fake as destroyed, so its records can still be read afterwards. The recorded
 * calls, arguments and credentials share one mutex.
 */
#include "tests/support/fake_patch_client.h"

#include "foundation/data_io.h"
#include "foundation/wide_string.h"

namespace testing_support {

namespace {

// Not owned. Factory has no parameter for the fake, so it is passed through this pointer, which
// must stay valid while Factory may use it.
FakePatchClient* installed = nullptr;

// The object the client owns and may delete. The fake itself belongs to the test and must outlive
// this forwarder, whose destructor still calls into it.
class ForwardingEngine : public PatchClient::iPatchClient {
 public:
  explicit ForwardingEngine(FakePatchClient* fake) : fake_(fake) {}
  ~ForwardingEngine() override { fake_->destroy(); }
  bool shutdown() override { return fake_->shutdown(); }
  bool setStatusSink(PatchClient::iPatchStatusSink* sink) override {
    return fake_->setStatusSink(sink);
  }
  void setVariables(PatchClient::iVariableStore* variables) override {
    fake_->setVariables(variables);
  }
  bool startSelfPatch() override { return fake_->startSelfPatch(); }
  bool startMainPatch() override { return fake_->startMainPatch(); }
  bool isRunning() override { return fake_->isRunning(); }
  bool hasMainProduct() override { return fake_->hasMainProduct(); }
  PatchClient::iProductList* getProductList() override { return fake_->getProductList(); }
  bool selectProduct(int32_t index) override { return fake_->selectProduct(index); }
  void launch(const char16_t* const* arguments, int count) override {
    fake_->launch(arguments, count);
  }
  void restartPatcher(const char16_t* const* arguments, int count) override {
    fake_->restartPatcher(arguments, count);
  }
  bool abort() override { return fake_->abort(); }
  bool requestRestart() override { return fake_->requestRestart(); }
  void setCredentials(DataIO::iMemoryBuffer* credentials) override {
    fake_->setCredentials(credentials);
  }
  void pause() override { fake_->pause(); }
  void resume() override { fake_->resume(); }
  bool isPaused() override { return fake_->isPaused(); }
  void blockRepack(const char16_t* archive) override { fake_->blockRepack(archive); }
  void addUpdatePath(const char16_t* folder) override { fake_->addUpdatePath(folder); }

 private:
  FakePatchClient* const fake_;
};

std::string utf8(const char16_t* text) { return FormatNarrow("%ls", text); }

}  // namespace

// Install(nullptr) makes Factory return null, which lets a test play an engine that cannot be
// created.
void FakePatchClient::Install(FakePatchClient* fake) { installed = fake; }

PatchClient::iPatchClient* FakePatchClient::Factory(PatchClient::iVariableStore* variables,
                                                    PatchClient::iPatchStatusSink* sink,
                                                    Logger::iLogger*) {
  if (installed == nullptr) return nullptr;
  // Told before the forwarder exists, so "create" comes ahead of calls made through it, and the
  // sink is already in place when the client gets its engine.
  installed->created(variables, sink);
  return new ForwardingEngine(installed);
}

void FakePatchClient::created(PatchClient::iVariableStore* variables,
                              PatchClient::iPatchStatusSink* sink) {
  variables_ = variables;
  sink_ = sink;
  note("create");
}

void FakePatchClient::destroy() {
  note("delete");
  destroyed_ = true;
  // With the sink dropped, a report or stageCompleted sent after deletion does nothing instead of
  // reaching a sink that may be gone.
  sink_ = nullptr;
  variables_ = nullptr;
}

void FakePatchClient::report(int32_t state, int32_t error, bool credentials) {
  PatchStatus status;
  status.state = state;
  status.errorCode = error;
  status.credentialsNeeded = credentials;
  // Each report differs from the last, as the engine's do.
  status.text1 = WideString(std::to_string(++reports_).c_str());
  // Without a sink the report is dropped, but the counter has still moved on: if the first report
  // is lost, the next one carries the text "2".
  if (sink_ != nullptr) sink_->updateStatus(status, PatchClient::kFullReport);
}

void FakePatchClient::stageCompleted(const char16_t* name) {
  if (sink_ != nullptr) sink_->stageCompleted(name);
}

std::vector<std::string> FakePatchClient::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on noting
  // calls.
  return calls_;
}

// Compares the whole entry, arguments included: after selectProduct(1), "selectProduct 1" matches
// but "selectProduct" does not.
bool FakePatchClient::called(const std::string& call) {
  for (const std::string& c : calls()) {
    if (c == call) return true;
  }
  return false;
}

std::vector<std::vector<uint8_t>> FakePatchClient::credentials() {
  std::lock_guard<std::mutex> lock(mutex_);
  return credentials_;
}

std::vector<std::string> FakePatchClient::lastArguments() {
  std::lock_guard<std::mutex> lock(mutex_);
  return arguments_;
}

void FakePatchClient::note(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

void FakePatchClient::keepArguments(const char16_t* const* arguments, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the latest launch or restartPatcher is kept; arguments from an earlier one are discarded.
  arguments_.clear();
  for (int i = 0; i < count; ++i) arguments_.push_back(utf8(arguments[i]));
}

bool FakePatchClient::shutdown() {
  note("shutdown");
  return true;
}

// Leaves no entry in calls(), unlike setVariables. A null sink silences further reports.
bool FakePatchClient::setStatusSink(PatchClient::iPatchStatusSink* sink) {
  sink_ = sink;
  return true;
}

void FakePatchClient::setVariables(PatchClient::iVariableStore* variables) {
  note("setVariables");
  variables_ = variables;
}

bool FakePatchClient::startSelfPatch() {
  note("startSelfPatch");
  // The callback runs only for a start that succeeds, and before the result is returned, so
  // reports it sends arrive while the caller is still inside startSelfPatch. No lock is held, so
  // it may use calls() and the other recorders.
  if (startSelfPatchResult && onStartSelfPatch) onStartSelfPatch();
  return startSelfPatchResult;
}

bool FakePatchClient::startMainPatch() {
  note("startMainPatch");
  // Same order as in startSelfPatch: note, callback on success, then the result.
  if (startMainPatchResult && onStartMainPatch) onStartMainPatch();
  return startMainPatchResult;
}

// Neither start method changes this value, so a test that wants a running engine sets it, for
// example from a start callback.
bool FakePatchClient::isRunning() { return running; }

bool FakePatchClient::hasMainProduct() { return mainProduct; }

PatchClient::iProductList* FakePatchClient::getProductList() {
  note("getProductList");
  // The list is a member of the fake, so the caller must not delete it.
  return productList ? &products_ : nullptr;
}

bool FakePatchClient::selectProduct(int32_t index) {
  note("selectProduct " + std::to_string(index));
  // The index is recorded but not checked; success depends only on whether there is a product
  // list.
  return productList;
}

void FakePatchClient::launch(const char16_t* const* arguments, int count) {
  note("launch");
  keepArguments(arguments, count);
}

void FakePatchClient::restartPatcher(const char16_t* const* arguments, int count) {
  note("restartPatcher");
  keepArguments(arguments, count);
}

bool FakePatchClient::abort() {
  note("abort");
  // Called after the note and without the lock, so the callback can already see "abort" in
  // calls().
  if (onAbort) onAbort();
  return true;
}

bool FakePatchClient::requestRestart() {
  note("requestRestart");
  return requestRestartResult;
}

void FakePatchClient::setCredentials(DataIO::iMemoryBuffer* credentials) {
  // Must come before the lock below: note takes the same mutex, which cannot be locked twice by
  // one thread.
  note("setCredentials");
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t* data = credentials->GetData();
  // Copies the bytes, so they can be compared after the caller's buffer is gone. Each call adds an
  // entry, which keeps repeated attempts apart.
  credentials_.emplace_back(data, data + credentials->GetSize());
}

void FakePatchClient::pause() { note("pause"); }

void FakePatchClient::resume() {
  note("resume");
  if (onResume) onResume();
}

// Stays false even after pause(); pausing shows up only in the recorded calls.
bool FakePatchClient::isPaused() { return false; }

// The argument becomes part of the entry, so a test looks for "blockRepack " followed by the name
// as it was passed.
void FakePatchClient::blockRepack(const char16_t* archive) { note("blockRepack " + utf8(archive)); }

void FakePatchClient::addUpdatePath(const char16_t* folder) {
  note("addUpdatePath " + utf8(folder));
}

}  // namespace testing_support
