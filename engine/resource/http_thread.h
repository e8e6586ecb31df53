// One download worker of the HTTP module: takes requests from the module's
// shared queue, fetches data and ".meta" companions from its repositories in
// rotation, charges each body to the memory limiter, hashes it, reports
// progress and puts the finished request on the response queue.
// Threading: Run and everything under it run on the worker's own thread; the
// control operations may be called from any thread (the module calls them).
#ifndef TRELVAN_ENGINE_RESOURCE_HTTP_THREAD_H_
#define TRELVAN_ENGINE_RESOURCE_HTTP_THREAD_H_

#include <atomic>
#include <cstdint>

#include "engine/resource/resource_module.h"
#include "engine/resource/transfer_progress.h"
#include "foundation/condition.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"
#include "foundation/wide_string.h"

namespace ResourceSystem {

class HttpHandler;
class iMemoryLimiter;

using RequestQueue = MessageQueue<ResourceRequest*>;

class HttpThread : public GenThread::iRunnable, public iTransferProgress {
 public:
  HttpThread();
  // Requires that the thread running Run has ended.
  ~HttpThread() override;
  HttpThread(const HttpThread&) = delete;
  HttpThread& operator=(const HttpThread&) = delete;

  void Run() override;

  // Copies the list (unless it is the worker's own), restarts the rotation
  // at its first entry and lets the worker go on. Requests taken while the
  // list is empty end with status 5.
  virtual void SetRepositories(const RepositoryList& repositories);
  // Empties the list and pauses the worker; it takes no request until the
  // next SetRepositories.
  virtual void ClearRepositories();

  // False (logged) unless the logger, both queues and the limiter are set.
  bool Initialize();
  // Ends the loop at its next check; every wait of the worker ends and later
  // ones return at once. Requests in hand go back to the request queue.
  void Stop();
  // Lets an aborted worker go on.
  void Resume();
  // Gives requests back untouched and pauses; releases a worker that waits
  // for credentials or memory.
  void Abort();
  bool IsBusy() const { return busy_.load(); }
  bool IsStopping() const { return stop_.load(); }

  void SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask);
  // Wakes a worker that waits for credentials.
  void SetCredentials(const WideString& userName, const WideString& password);

  // Not owned; set before Initialize.
  void SetRequestQueue(RequestQueue* queue) { requests_ = queue; }
  void SetResponseQueue(ResponseQueue* queue) { responses_ = queue; }
  void SetMemoryLimiter(iMemoryLimiter* limiter) { limiter_ = limiter; }
  void SetLogger(Logger::iLogger* logger) { logger_ = logger; }
  void SetRandomNumberOption(bool on) { randomNumberOption_.store(on); }
  void SetHashOption(bool on) { hashOption_.store(on); }
  bool GetRandomNumberOption() const { return randomNumberOption_.load(); }
  bool GetHashOption() const { return hashOption_.load(); }

  // Bytes per second of the completed downloads; 0 below 100000 bytes.
  uint64_t GetSpeed();
  // Mean request latency in ms of the connection last used; never waits for
  // a download in progress.
  uint64_t GetLatency();

  // iTransferProgress, for the response being read.
  void ReportProgress(uint64_t bytesRead, uint64_t totalBytes, uint64_t rate) override;
  bool IsAborted() override;

 private:
  WideString BuildQuery(uint32_t expectedHash);
  void RetrieveData(ResourceRequest* request);
  void RetrieveMetadata(ResourceRequest* request);
  DataIO::iMemoryBuffer* RetrieveWithRetries(const WideString& path, uint32_t* status,
                                             uint32_t expectedHash, uint32_t* hash, bool forced,
                                             int64_t maxLength);
  DataIO::iMemoryBuffer* DownloadFile(const WideString& base, const WideString& path, int* code,
                                      uint32_t* hash, bool forced, int64_t maxLength);
  HttpHandler* GetHandler(const WideString& base);
  bool PromptForCredentials();
  void GiveBack(ResourceRequest* request, bool front);
  bool Halted() const { return stop_.load() || aborted_.load(); }

  ResponseQueue* responses_ = nullptr;
  RequestQueue* requests_ = nullptr;
  GenThread::Win32Mutex statusLock_;
  PatchClient::iPatchStatusSink* sink_ = nullptr;
  uint64_t mask_ = 0;
  iMemoryLimiter* limiter_ = nullptr;
  // Under repositoryLock_.
  RepositoryList repositories_;
  size_t current_ = 0;
  bool cleared_ = false;
  HttpHandler* handler_ = nullptr;
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<uint64_t> transferTime_{0};
  std::atomic<uint64_t> latency_{0};
  GenThread::Win32Mutex credentialsLock_;
  GenThread::Win32Condition credentialsCondition_;
  GenThread::Win32Mutex repositoryLock_;
  GenThread::Win32Condition repositoryCondition_;
  GenThread::Win32Mutex pauseLock_;
  GenThread::Win32Condition pauseCondition_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> busy_{false};
  bool initialized_ = false;
  // Under credentialsLock_.
  bool waitingForCredentials_ = false;
  Logger::iLogger* logger_ = nullptr;
  const int32_t retryCount_ = 3;
  // Under credentialsLock_.
  WideString userName_;
  WideString password_;
  std::atomic<bool> randomNumberOption_{false};
  std::atomic<bool> hashOption_{false};
};

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_HTTP_THREAD_H_
