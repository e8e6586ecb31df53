#include "engine/patch_engine.h"

#include <memory>
#include <string>

#include "engine/build_settings.h"
#include "engine/patch_config.h"
#include "engine/product_description.h"
#include "engine/remote_xml.h"
#include "engine/resource/resource_request.h"
#include "engine/variable_store.h"
#include "foundation/data_io.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"
#include "foundation/timer.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// How long abort waits for the engine thread, and in which steps.
const int64_t kStopWaitMs = 5000;
const uint32_t kStopStepMs = 50;

enum RunEvent : uint32_t {
  kEventStarted = 1,
  kEventWin32 = 2,
  kEventCider = 3,
  kEventFailed = 4,
  kEventAborted = 5,
  kEventComplete = 6,
  kEventLaunching = 7,
  kEventRestarting = 8,
};

// The sweep of ended runs' new files asks it from the pool's threads.
bool SweepAborted(void* state) { return static_cast<EngineState*>(state)->isAborted(); }

}  // namespace

PatchClient::PatchClient() {
  state_.setRepacker(&repacker_);
  updatePaths_.push_back(WideString(u"updates"));
  configFile_ = u"patch.cfg";
  GetExecutablePath(&programPath_);
}

PatchClient::~PatchClient() {
  // The thread may still run after abort's bounded wait; it sees the abort
  // flag at its next check, and nothing it uses goes away before it ended.
  stopRun();
  joinThread();
  resources_.Shutdown();
  repacker_.stop();
  state_.closeAllPacks();
  manifestCache_.close();
  updateCache_.closeAll();
}

void PatchClient::setLogger(Logger::iLogger* logger) {
  logger_ = logger;
  state_.setLogger(logger);
  manifestCache_.setLogger(logger);
}

void PatchClient::notify(uint32_t event) { resources_.NotifyEvent(event, u""); }

void PatchClient::handRepositories(const std::vector<WideString>& repositories) {
  resources_.ClearRepositories();
  resources_.SetRepositories(repositories);
}

bool PatchClient::initialize() {
  PatchConfig& config = GetPatchConfig();
  configFile_ = ChooseConfigFile(programPath_, logger_);
  XmlDocument document(configFile_.Utf8(), false, nullptr);
  if (document.IsOpen()) config.ReadXml(&document);

  resources_.SetLogger(logger_);
  resources_.SetLimit(ResourceSystem::kEngineMemoryLimit);
  if (!resources_.ConfigureModules(&document)) {
    log(0, "Failed to initialize resource modules.");
    state_.fail(kErrorModules, &configFile_);
    state_.reportStatus();
    return false;
  }
  resources_.SetUI(state_.sink(), 0);
  SetModuleOptionVariables(config, state_.variables());
  resources_.SetVariables(state_.variables());

  repacker_.setLogger(logger_);
  if (!repacker_.initialize()) {
    log(1, "Background repacker not initialized. Repacking will not occur.");
  }
  updateCache_.setLogger(logger_);
  updateCache_.setKeyTable(&config);

  log(0, "libpatchclient initialized.");
  state_.status().state = kStateInitialized;
  state_.reportStatus();
  return true;
}

bool PatchClient::shutdown() {
  if (isRunning()) return false;
  joinThread();
  resources_.Shutdown();
  repacker_.stop();
  state_.closeAllPacks();
  manifestCache_.close();
  shutDown_ = true;
  return true;
}

bool PatchClient::setStatusSink(iPatchStatusSink* sink) {
  if (isRunning()) return false;
  state_.setSink(sink);
  return true;
}

void PatchClient::setVariables(iVariableStore* variables) {
  state_.setVariables(variables);
  resources_.SetVariables(variables);
}

bool PatchClient::startRun(int32_t mode) {
  if (shutDown_ || state_.isAborted()) return false;
  // The application starts the next run as soon as the last one reported
  // its end, which its thread has then still to leave.
  if (isRunning()) {
    std::unique_ptr<Clock::iTimer> timer(Clock::CreateWin32Timer());
    while (isRunning() && timer->Elapsed() < kStopWaitMs) GenThread::SleepMs(1);
    if (isRunning()) return false;
  }
  // The library's threads ask isRunning and requestRestart meanwhile: the
  // old thread object must not go while one of them looks at it.
  GenThread::AutoMutex lock(&threadLock_);
  if (thread_ != nullptr) {
    thread_->Join();
    delete thread_;
    thread_ = nullptr;
  }
  runMode_ = mode;
  thread_ = GenThread::CreateWin32Thread(this);
  return thread_ != nullptr;
}

void PatchClient::joinThread() {
  GenThread::iThread* thread;
  {
    GenThread::AutoMutex lock(&threadLock_);
    thread = thread_;
  }
  if (thread == nullptr) return;
  // Joined outside the lock: a thread still on its way out must not hold up
  // the callers of isRunning for as long.
  thread->Join();
  GenThread::AutoMutex lock(&threadLock_);
  thread_ = nullptr;
  delete thread;
}

void PatchClient::stopRun() {
  state_.requestAbort();
  // A module may wait for something that never comes on its own (the
  // player's credentials, a silent login server); the engine's flag alone
  // reaches no module, so their waits are ended here. The modules stay:
  // the engine thread may still be walking them.
  resources_.AbortRequests();
}

bool PatchClient::startSelfPatch() { return startRun(kRunSelfPatch); }
bool PatchClient::startMainPatch() { return startRun(kRunMainPatch); }

bool PatchClient::isRunning() {
  GenThread::AutoMutex lock(&threadLock_);
  return thread_ != nullptr && thread_->IsRunning();
}

bool PatchClient::hasMainProduct() {
  ProductSpec& product = GetPatchConfig().GetMainProduct();
  return product.productFile() != nullptr && product.productFile()[0] != '\0' &&
         !product.manifestRepositories().empty();
}

bool PatchClient::abort() {
  if (isRunning()) notify(kEventAborted);
  stopRun();
  std::unique_ptr<Clock::iTimer> timer(Clock::CreateWin32Timer());
  while (isRunning() && timer->Elapsed() < kStopWaitMs) GenThread::SleepMs(kStopStepMs);
  shutdown();
  return true;
}

bool PatchClient::requestRestart() {
  // Under the lock, so that the run asked is the one that runs.
  GenThread::AutoMutex lock(&threadLock_);
  if (!isRunning()) return false;
  state_.requestRestart();
  return true;
}

void PatchClient::setCredentials(DataIO::iMemoryBuffer* credentials) {
  resources_.HandleUIResponse(credentials);
}

void PatchClient::blockRepack(const char16_t* archive) {
  if (archive != nullptr) repacker_.blockRepack(WideString(archive));
}

void PatchClient::addUpdatePath(const char16_t* folder) {
  if (folder != nullptr) updatePaths_.push_back(WideString(folder));
}

void PatchClient::Run() {
  notify(kEventStarted);
  if (runMode_ == kRunSelfPatch) {
    runSelfPatch();
  } else {
    runMainPatch();
  }
}

void PatchClient::runSelfPatch() {
  PatchStatus& status = state_.status();
  if (!isRunningAlternateFile()) {
    GenThread::SleepMs(500);
    if (useAlternateRunningFile()) {
      log(0, "Notification of restart with alternate filename");
      status.state = kStateRestartIntoCopy;
      status.stepTotal = 100;
      status.stepDone = 0;
      state_.reportStatus();
    } else {
      state_.reportStatus();
      log(0, "Could not run as alternate filename");
    }
    return;
  }
  WideString cachePath;
  GetCurrentDir(&cachePath);
  JoinPath(cachePath, WideString(u"mft.yav"), &cachePath);
  // Shown to the player when it cannot be opened.
  cachePath = NativePath(cachePath);
  if (!manifestCache_.open(cachePath)) {
    state_.fail(kErrorManifestCache, &cachePath);
    state_.reportStatus();
    log(0, "Failed to open manifest cache.");
    return;
  }
  removeStaleFiles();
  RemoteLocation location;
  if (!patchPatcher(location)) {
    if (status.state != kStateError) state_.fail(kErrorRunFailed);
    notify(kEventFailed);
    state_.reportStatus();
    log(0, "Failed to patch patcher product.");
    return;
  }
  if (status.state == kStateRestartIntoLaunch) return;
  complete();
}

void PatchClient::runMainPatch() {
  PatchStatus& status = state_.status();
  updateCache_.closeAll();
  for (const WideString& path : updatePaths_) updateCache_.scanUpdatePath(path);

  WideString cachePath;
  GetCurrentDir(&cachePath);
  JoinPath(cachePath, WideString(u"mft.yav"), &cachePath);
  // Shown to the player when it cannot be opened.
  cachePath = NativePath(cachePath);
  if (!manifestCache_.open(cachePath)) {
    state_.fail(kErrorManifestCache, &cachePath);
    state_.reportStatus();
    log(0, "Failed to open manifest cache.");
    return;
  }
  removeStaleFiles();

  status.state = kStateInitialized;
  status.overallTotal = 100;
  status.overallDone = 0;
  status.stepTotal = 100;
  status.stepDone = 0;
  state_.reportStatus();
  if (!resources_.PrePatch()) {
    notify(kEventFailed);
    return;
  }
  if (state_.variables() != nullptr) {
    const WideString environment = state_.variables()->get(u"system.environment.name");
    if (environment.CompareNoCase(u"win32") == 0) notify(kEventWin32);
    if (environment.CompareNoCase(u"cider") == 0) notify(kEventCider);
  }

  for (;;) {
    state_.clearRestart();
    RemoteLocation location;
    bool patched = false;
    const bool ok =
        hasMainProduct() && patchProduct(location, GetPatchConfig().GetMainProduct(), &patched);
    if (!state_.isRestartRequested() && !ok) {
      if (status.state != kStateError && status.state != kStateRestartPatcher) {
        state_.fail(kErrorRunFailed);
      }
      notify(kEventFailed);
      state_.reportStatus();
      log(0, "Failed to patch main product.");
      return;
    }
    // An abort ends the run here: it must never count as complete.
    if (state_.isAborted()) {
      if (status.state != kStateError) state_.fail(kErrorAborted);
      return;
    }
    if (!state_.isRestartRequested()) break;
    resources_.AbortAll();
    repacker_.cancelAll();
    state_.closeAllPacks();
    log(1, "Patch Operation Restarting...");
    notify(kEventRestarting);
  }
  if (!resources_.PostPatch()) return;
  log(1, "Patch Operation Complete.");
  complete();
}

void PatchClient::removeStaleFiles() {
  if (staleFilesRemoved_) return;
  staleFilesRemoved_ = true;
  WideString folder;
  if (!GetCurrentDir(&folder) || folder.Utf8() == nullptr) return;
  const size_t removed = RemoveStaleReplacementFiles(folder.Utf8(), &SweepAborted, &state_);
  if (removed > 0) {
    log(1, "Removed %u temporary files left by ended runs.", static_cast<uint32_t>(removed));
  }
}

void PatchClient::complete() {
  PatchStatus& status = state_.status();
  manifestCache_.rebuilt();
  notify(kEventComplete);
  status.text2.Clear();
  status.overallDone = status.overallTotal;
  status.stepDone = status.stepTotal;
  status.state = state_.launchDisabled ? kStateCompleteNoLaunch : kStateComplete;
  state_.reportStatus();
}

iProductList* PatchClient::getProductList() {
  if (productList_ != nullptr) return productList_.get();
  const std::string server = DefaultPatchServer();
  manifestRepositories_.assign(1, WideString((server + "/global/manifest/").c_str()));
  fileRepositories_.assign(1, WideString((server + "/global/files/").c_str()));
  handRepositories(manifestRepositories_);

  RemoteLocation location;
  std::unique_ptr<DataIO::iMemoryBuffer> data(requestManifestFile(location, "productlist"));
  if (data == nullptr) return nullptr;
  XmlDocument doc;
  if (ParseRemoteXml(data->GetData(), static_cast<size_t>(data->GetSize()), "productlist", logger_,
                     &doc) != kRemoteXmlOk) {
    return nullptr;
  }
  // The list must be the root, or the root's child, named "productList".
  if (!ToProductList(&doc)) return nullptr;
  std::vector<ProductSpec> products;
  ReadProductList(&doc, &products);
  productList_.reset(new ProductArray());
  productList_->fill(products);
  return productList_.get();
}

bool PatchClient::selectProduct(int32_t index) {
  if (productList_ == nullptr || index < 0 || index >= productList_->getCount()) return false;
  PatchConfig& config = GetPatchConfig();
  if (!productList_->getProduct(index, &config.GetMainProduct())) return false;
  // The choice holds for this run; unsaved, it is only asked again at the
  // next start, as with no file at all.
  if (!config.Save(configFile_.Utf8())) {
    log(1, "Failed to save the product selection to [%ls].", configFile_.Text());
  }
  return true;
}

DataIO::iMemoryBuffer* PatchClient::requestManifestFile(const RemoteLocation& location,
                                                        const char* remotePath) {
  (void)location;
  const WideString path(remotePath);
  std::unique_ptr<ResourceSystem::ResourceRequest> request(new ResourceSystem::ResourceRequest());
  request->kind = ResourceSystem::kRequestData;
  request->relativePath = path;
  ResourceSystem::ResourceRequest* submitted = request.get();
  if (!resources_.Submit(submitted)) {
    log(2, "Failed to queue request for manifest file [%hs].", remotePath);
    state_.fail(kErrorRetrieve, &path);
    return nullptr;
  }
  request.release();  // the resource system's until it answers
  // Waited on in slices, so that abort and restart end the wait; the
  // request still held by a module is dropped by their AbortAll.
  std::unique_ptr<ResourceSystem::ResourceRequest> answer(nextResponse(true));
  if (answer == nullptr) return nullptr;
  releaseRequestMemory(answer.get());
  if (state_.shouldStop()) return nullptr;
  if (answer.get() != submitted) {
    log(2, "Queue response error for manifest file [%hs].", remotePath);
    state_.fail(kErrorRetrieve, &path);
    return nullptr;
  }
  if (answer->status != ResourceSystem::kRequestDone || answer->data == nullptr) {
    log(2, "Queue response [%u] for manifest file [%hs].", answer->status, remotePath);
    state_.fail(kErrorRetrieve, &path);
    return nullptr;
  }
  DataIO::iMemoryBuffer* data = answer->data;
  answer->data = nullptr;
  return data;
}

void PatchClient::releaseRequestMemory(ResourceSystem::ResourceRequest* request) {
  if (request->data != nullptr) resources_.Release(request->data->GetSize());
  if (request->metadata != nullptr) resources_.Release(request->metadata->GetSize());
}

iPatchClient* CreatePatchClient(iVariableStore* variables, iPatchStatusSink* sink,
                                Logger::iLogger* logger) {
  std::unique_ptr<PatchClient> engine(new PatchClient());
  engine->setStatusSink(sink);
  engine->setLogger(logger);
  engine->setVariables(variables);
  if (!engine->initialize()) return nullptr;
  return engine.release();
}

}  // namespace PatchClient
