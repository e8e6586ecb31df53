// The engine's way to obtain remote files: an ordered list of modules that
// requests are offered to in turn, one response queue they all answer on, the
// broadcast of the engine's life-cycle calls, and the memory limiter that
// bounds the downloaded bytes held at once.
// Threading: routing (Submit, SubmitFront, GetResponse), AbortAll and the
// broadcasts run on the engine thread; HandleUIResponse on the application's
// thread; Shutdown on the thread that ends the engine; AbortRequests and the
// limiter on any.
#ifndef TRELVAN_ENGINE_RESOURCE_RESOURCE_MANAGER_H_
#define TRELVAN_ENGINE_RESOURCE_RESOURCE_MANAGER_H_

#include <cstdint>
#include <vector>

#include "engine/resource/memory_limiter.h"
#include "engine/resource/resource_module.h"
#include "foundation/condition.h"
#include "foundation/mutex.h"

namespace ResourceSystem {

// Results of ResourceManager::CreateModule.
enum : int {
  kModuleCreated = 0,
  kModuleNotRegistered = 1,
  kModuleNotInitialized = 2,
  kModuleUnknown = 3,
  kModuleNoName = 4,
};

// The engine's one budget: 512 MiB.
constexpr int64_t kEngineMemoryLimit = 0x20000000;

class ResourceManager : public iMemoryLimiter {
 public:
  // No modules, limiter at zero, an empty response queue.
  ResourceManager();
  // Shuts down what Shutdown has not.
  ~ResourceManager() override;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Not owned; given to every module created from now on.
  void SetLogger(Logger::iLogger* logger);

  // Creates the modules named by "Config::ResourceModules" of `config`, each
  // Module element in order (failures logged and skipped), then the
  // built-in "http" module unless one exists. False only when the built-in
  // module cannot be created.
  bool ConfigureModules(XmlDocument* config);

  // Creates, initialises and registers the module of the Module element that
  // `module` stands on. With `onlyIfMissing`, a module of that name already
  // present gives kModuleCreated without creating one. Returns one of the
  // kModule results; on failure nothing is kept.
  int CreateModule(XmlDocument* module, bool onlyIfMissing);

  // Appends `module` and gives it the limiter and the response queue; the
  // manager owns it from then on. kModuleNotRegistered (the module stays the
  // caller's) when a module of the same name exists.
  int RegisterModule(iModule* module);

  // The first module with that name (case ignored), or null.
  iModule* FindModule(const char16_t* name);
  // The module offered the next request first, or null with none.
  iModule* CurrentModule();

  // Offers `request` to the current module, then to the following ones in
  // turn. True when one took it; false (the request stays the caller's)
  // when there are no modules or every one refused.
  bool Submit(ResourceRequest* request);
  // As Submit, ahead of the modules' queued requests.
  bool SubmitFront(ResourceRequest* request);

  // The next finished request, which is the caller's again; null when none
  // came (at once without `wait`, after one wait with it). A request that a
  // module did not handle, failed, or found no repository for is first
  // offered to the modules after it.
  ResourceRequest* GetResponse(bool wait);
  // As GetResponse with waiting, a wait of at most `timeoutMs` milliseconds.
  ResourceRequest* GetResponseWithin(uint32_t timeoutMs);

  // Aborts every module, destroys the queued responses, resets the limiter
  // to its full budget, and lets the modules accept requests again.
  void AbortAll();

  // Every module's AbortAllRequests and nothing else, from any thread, also
  // while the engine thread still routes requests: in-flight work and the
  // modules' waits end, the modules and the queued responses stay. The
  // modules take requests again after the next AbortAll.
  void AbortRequests();

  // AbortAll, then shuts the limiter down (waiting reservations fail), then
  // cleans up and deletes every module. Afterwards nothing runs.
  void Shutdown();

  // Each module in order; false at the first that answers false.
  bool PrePatch();
  bool PostPatch();

  // The same call on every module in order.
  void SetVariables(PatchClient::iVariableStore* variables);
  void SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask);
  void HandleUIResponse(DataIO::iMemoryBuffer* buffer);
  void AddLaunchArguments(LaunchArguments* arguments);
  void SetRepositories(const RepositoryList& repositories);
  void ClearRepositories();

  // Offers the event to every module's notifier; true when one took it.
  bool NotifyEvent(uint32_t event, const char16_t* text);

  // iMemoryLimiter.
  void SetLimit(int64_t bytes) override;
  bool Reserve(int64_t bytes) override;
  void ForceReserve(int64_t bytes) override;
  void Release(int64_t bytes) override;
  int64_t GetAvailable() override;
  int64_t GetLimit() override;
  bool ReserveUnlessAborted(int64_t bytes, iTransferProgress* abortListener) override;
  void WakeWaiters() override;

  // Outstanding reservations.
  uint32_t GetReservations();

 private:
  ResourceRequest* NextResponse(bool wait, bool timed, uint32_t timeoutMs);
  bool Offer(ResourceRequest* request, bool front);

  std::vector<iModule*> modules_;
  uint8_t current_ = 0;
  GenThread::Win32Mutex limiterLock_;
  GenThread::Win32Condition limiterCondition_;
  // Under limiterLock_.
  int64_t available_ = 0;
  int64_t limit_ = 0;
  uint32_t reservations_ = 0;
  ResponseQueue responses_;
  Logger::iLogger* logger_ = nullptr;
  GenThread::Win32Mutex moduleListLock_;
};

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_RESOURCE_MANAGER_H_
