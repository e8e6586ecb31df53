// The resource module that downloads files over HTTP. It keeps one request
// queue shared by its download workers, hands them its settings (repository
// list, credentials, status sink, URL options) and lets a monitor thread size
// the pool to one, two or three workers.
// Threading: the engine thread submits, aborts, resumes and switches
// repositories; the application's thread hands over credentials; the monitor
// adjusts the pool; every operation but Submit and SubmitFront holds the
// module lock. Workers never take it.
#ifndef TRELVAN_ENGINE_RESOURCE_HTTP_MODULE_H_
#define TRELVAN_ENGINE_RESOURCE_HTTP_MODULE_H_

#include <cstdint>
#include <vector>

#include "engine/resource/http_monitor_thread.h"
#include "engine/resource/http_thread.h"
#include "engine/resource/resource_module.h"
#include "foundation/mutex.h"
#include "foundation/wide_string.h"

namespace ResourceSystem {

class HttpModule : public iModule, public iThreadPoolController {
 public:
  HttpModule();
  // Cleanup, then frees the lists and the queue.
  ~HttpModule() override;
  HttpModule(const HttpModule&) = delete;
  HttpModule& operator=(const HttpModule&) = delete;

  // Starts the monitor (asleep); the element is not read. False (logged)
  // without a logger or when the monitor cannot start.
  bool Initialize(XmlDocument* module) override;
  // Stops the monitor and the workers (bounded waits, then joins) and
  // destroys the queued requests.
  void Cleanup() override;
  bool PrePatch() override { return true; }
  bool PostPatch() override { return true; }
  void SetLogger(Logger::iLogger* logger) override { logger_ = logger; }
  const char16_t* GetName() override { return u"http"; }
  // Takes a buffer of exactly two strings (32-bit length and UTF-8 bytes
  // each) as user name and password; any other buffer is ignored.
  void HandleUIResponse(DataIO::iMemoryBuffer* buffer) override;
  // The module has no launch arguments.
  void AddLaunchArguments(LaunchArguments*) override {}
  void SetVariables(PatchClient::iVariableStore* variables) override;
  void SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask) override;
  void SetResponseQueue(ResponseQueue* queue) override;
  // Queue the request for the workers and wake the monitor; false when the
  // queue is closed (aborted or cleaned up).
  bool Submit(ResourceRequest* request) override;
  bool SubmitFront(ResourceRequest* request) override;
  // Stops the workers' work, destroys the queued requests and refuses new
  // ones until resumed. True.
  bool AbortAllRequests() override;
  // False unless aborted and initialized.
  bool ResumeRequests() override;
  void SetRepositories(const RepositoryList& repositories) override;
  // Leaves the module aborted until repositories are set again or it is
  // resumed.
  void ClearRepositories() override;
  void SetMemoryLimiter(iMemoryLimiter* limiter) override;
  iEventNotifier* GetEventNotifier() override { return nullptr; }

  // iThreadPoolController, on the monitor thread.
  void AdjustContexts() override;
  bool SetThreadCount(int32_t count) override;

  // How many workers exist, and whether their number is settled.
  int GetWorkerCount();
  bool IsDecided();

 private:
  void ApplyVariables();
  bool Enqueue(ResourceRequest* request, bool front);
  // Takes every queued request and destroys it; logs with `operation`.
  void DestroyQueued(const char* operation);
  void DestroyWorker(HttpThread* worker);

  WideString userName_;
  WideString password_;
  Logger::iLogger* logger_ = nullptr;
  PatchClient::iPatchStatusSink* sink_ = nullptr;
  uint64_t mask_ = 0;
  bool decided_ = false;
  bool initialized_ = false;
  bool aborted_ = false;
  bool randomNumberOption_ = false;
  bool hashOption_ = false;
  PatchClient::iVariableStore* variables_ = nullptr;
  GenThread::Win32Mutex lock_;
  RequestQueue requests_;
  ResponseQueue* responses_ = nullptr;
  RepositoryList repositories_;
  iMemoryLimiter* limiter_ = nullptr;
  std::vector<HttpThread*> workers_;
  HttpMonitorThread* monitor_ = nullptr;
};

// A new HTTP module the caller owns and deletes.
iModule* CreateHttpModule();

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_HTTP_MODULE_H_
