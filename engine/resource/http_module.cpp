#include "engine/resource/http_module.h"

#include <memory>

#include "engine/variable_store.h"
#include "foundation/data_serializer.h"
#include "foundation/logger.h"
#include "foundation/timer.h"

namespace ResourceSystem {

namespace {

constexpr uint32_t kMonitorStopMs = 500;
constexpr uint32_t kAllWorkersStopMs = 4000;
constexpr uint32_t kStopStepMs = 30;
constexpr uint32_t kIdleStepMs = 10;
// Above 17000 bytes per second a second worker pays; below 80 ms latency
// two are enough.
constexpr uint64_t kOneWorkerSpeed = 17000;
constexpr uint64_t kTwoWorkerLatency = 80;

// Polls `thread` until it has ended or `limitMs` have passed.
void WaitWhileRunning(GenThread::iThread* thread, uint32_t limitMs) {
  if (thread == nullptr) return;
  std::unique_ptr<Clock::iTimer> stopwatch(Clock::CreateWin32Timer());
  while (thread->IsRunning() && stopwatch->Elapsed() < int64_t(limitMs))
    GenThread::SleepMs(kStopStepMs);
}

// Ends `runnable`'s thread object. The bounded wait before it is what the
// module promises; the join is what keeps a late thread from running on a
// destroyed object.
void JoinAndDeleteThread(GenThread::iRunnable* runnable) {
  GenThread::iThread* thread = runnable->GetThread();
  if (thread == nullptr) return;
  thread->Join();
  runnable->SetThread(nullptr);
  delete thread;
}

bool IsOn(const WideString& value) { return value == u"1" || value.CompareNoCase(u"true") == 0; }

}  // namespace

HttpModule::HttpModule() : requests_(false) {}

HttpModule::~HttpModule() { Cleanup(); }

bool HttpModule::Initialize(XmlDocument*) {
  if (logger_ == nullptr) return false;
  auto* monitor = new HttpMonitorThread(logger_, this);
  if (!monitor->Initialize()) {
    Log(logger_, 1, "Failed to initialize module. Unable to start monitoring thread.");
    delete monitor;
    return false;
  }
  if (GenThread::CreateWin32Thread(monitor) == nullptr) {
    Log(logger_, 0, "Failed to create Monitor Thread");
    delete monitor;
    return false;
  }
  {
    GenThread::AutoMutex lock(&lock_);
    monitor_ = monitor;
    initialized_ = true;
    aborted_ = false;
  }
  requests_.Reopen();
  return true;
}

void HttpModule::Cleanup() {
  HttpMonitorThread* monitor = nullptr;
  {
    GenThread::AutoMutex lock(&lock_);
    if (!initialized_) return;
    monitor = monitor_;
  }
  requests_.Close();

  // Without the module lock: the monitor takes it in every pass.
  if (monitor != nullptr) {
    GenThread::iThread* thread = monitor->GetThread();
    if (thread != nullptr && thread->IsRunning()) {
      monitor->Stop();
      WaitWhileRunning(thread, kMonitorStopMs);
    }
    JoinAndDeleteThread(monitor);
    {
      GenThread::AutoMutex lock(&lock_);
      monitor_ = nullptr;
    }
    delete monitor;
  }

  GenThread::AutoMutex lock(&lock_);
  for (HttpThread* worker : workers_) {
    GenThread::iThread* thread = worker->GetThread();
    if (thread != nullptr && thread->IsRunning()) worker->Stop();
  }
  requests_.Wake();
  {
    std::unique_ptr<Clock::iTimer> stopwatch(Clock::CreateWin32Timer());
    for (;;) {
      bool running = false;
      for (HttpThread* worker : workers_) {
        GenThread::iThread* thread = worker->GetThread();
        if (thread != nullptr && thread->IsRunning()) running = true;
      }
      if (!running || stopwatch->Elapsed() >= int64_t(kAllWorkersStopMs)) break;
      requests_.Wake();
      GenThread::SleepMs(kStopStepMs);
    }
  }
  for (HttpThread* worker : workers_) DestroyWorker(worker);
  workers_.clear();
  DestroyQueued("ResourceSystem::HttpModule::Cleanup");
  initialized_ = false;
}

void HttpModule::DestroyWorker(HttpThread* worker) {
  JoinAndDeleteThread(worker);
  delete worker;
}

void HttpModule::DestroyQueued(const char* operation) {
  std::vector<ResourceRequest*> left;
  while (ResourceRequest* request = requests_.Pop(false)) left.push_back(request);
  if (!left.empty())
    Log(logger_, 2, "%hs: Cleaning up request queue with %d requests pending.", operation,
        int(left.size()));
  for (ResourceRequest* request : left) delete request;
}

void HttpModule::HandleUIResponse(DataIO::iMemoryBuffer* buffer) {
  if (buffer == nullptr) return;
  DataIO::DataSerializerBuffer copy(buffer);
  WideString userName, password;
  if (!copy.ReadString32(&userName, 0) || !copy.ReadString32(&password, 0) || !copy.AtEnd()) return;
  GenThread::AutoMutex lock(&lock_);
  userName_ = userName;
  password_ = password;
  for (HttpThread* worker : workers_) worker->SetCredentials(userName_, password_);
}

void HttpModule::SetVariables(PatchClient::iVariableStore* variables) {
  {
    GenThread::AutoMutex lock(&lock_);
    variables_ = variables;
  }
  ApplyVariables();
}

void HttpModule::ApplyVariables() {
  PatchClient::iVariableStore* variables;
  {
    GenThread::AutoMutex lock(&lock_);
    variables = variables_;
  }
  if (variables == nullptr) return;
  // Once on, an option stays on, for the workers made later too.
  if (IsOn(variables->get(u"module.http.UseRandomNumberPostFix"))) {
    GenThread::AutoMutex lock(&lock_);
    randomNumberOption_ = true;
    for (HttpThread* worker : workers_) worker->SetRandomNumberOption(true);
  }
  if (IsOn(variables->get(u"module.http.UseHashPostFix"))) {
    GenThread::AutoMutex lock(&lock_);
    hashOption_ = true;
    for (HttpThread* worker : workers_) worker->SetHashOption(true);
  }
}

void HttpModule::SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask) {
  GenThread::AutoMutex lock(&lock_);
  sink_ = sink;
  mask_ = mask;
  for (HttpThread* worker : workers_) worker->SetUI(sink, mask);
}

void HttpModule::SetResponseQueue(ResponseQueue* queue) {
  GenThread::AutoMutex lock(&lock_);
  responses_ = queue;
}

void HttpModule::SetMemoryLimiter(iMemoryLimiter* limiter) {
  GenThread::AutoMutex lock(&lock_);
  limiter_ = limiter;
}

bool HttpModule::Enqueue(ResourceRequest* request, bool front) {
  if (request == nullptr) return false;
  const int result = front ? requests_.PushFront(request) : requests_.PushBack(request);
  if (result != 0) return false;
  // The monitor pointer changes only under Initialize and Cleanup, which
  // the engine never runs beside a submission.
  if (monitor_ != nullptr) monitor_->Wake();
  return true;
}

bool HttpModule::Submit(ResourceRequest* request) { return Enqueue(request, false); }

bool HttpModule::SubmitFront(ResourceRequest* request) { return Enqueue(request, true); }

bool HttpModule::AbortAllRequests() {
  static const char kName[] = "ResourceSystem::HttpModule::AbortAllRequests";
  GenThread::AutoMutex lock(&lock_);
  if (aborted_ || !initialized_) {
    Log(logger_, 4, "HttpModule::%hs : Early-out. Processing aborted.", kName);
    return true;
  }
  for (HttpThread* worker : workers_) worker->Abort();
  for (;;) {
    bool busy = false;
    for (HttpThread* worker : workers_)
      if (worker->IsBusy()) busy = true;
    if (!busy) break;
    // A worker that slipped into its wait for a request after the abort's
    // wake-up is woken again here.
    requests_.Wake();
    GenThread::SleepMs(kIdleStepMs);
  }
  requests_.Wake();
  requests_.Close();
  DestroyQueued(kName);
  Log(logger_, 4, "%hs: %d queued entries remaining.", kName, 0);
  if (monitor_ != nullptr) monitor_->Sleep();
  aborted_ = true;
  return true;
}

bool HttpModule::ResumeRequests() {
  GenThread::AutoMutex lock(&lock_);
  if (!aborted_ || !initialized_) return false;
  aborted_ = false;
  requests_.Reopen();
  for (HttpThread* worker : workers_) worker->Resume();
  if (monitor_ != nullptr) monitor_->Wake();
  return true;
}

void HttpModule::SetRepositories(const RepositoryList& repositories) {
  GenThread::AutoMutex lock(&lock_);
  if (!AbortAllRequests()) {
    Log(logger_, 1,
        "Unable to abort requests when setting new repo list. Failed to set new repo list.");
    return;
  }
  if (&repositories != &repositories_) repositories_ = repositories;
  for (HttpThread* worker : workers_) worker->SetRepositories(repositories_);
  if (!ResumeRequests())
    Log(logger_, 1, "Unable to start abort request when setting new repo list.");
}

void HttpModule::ClearRepositories() {
  GenThread::AutoMutex lock(&lock_);
  if (!AbortAllRequests()) {
    Log(logger_, 1,
        "Unable to abort requests when setting new repo list. Failed to set new repo list.");
    return;
  }
  repositories_.clear();
  for (HttpThread* worker : workers_) worker->ClearRepositories();
  if (monitor_ != nullptr) monitor_->Sleep();
}

void HttpModule::AdjustContexts() {
  GenThread::AutoMutex lock(&lock_);
  if (decided_) return;
  if (workers_.empty()) {
    SetThreadCount(1);
    return;
  }
  uint64_t speed = 0;
  for (HttpThread* worker : workers_) speed += worker->GetSpeed();
  const uint64_t latency = workers_.front()->GetLatency();
  if (speed == 0) return;
  if (variables_ != nullptr) {
    WideString text;
    text.Format(u"%d", int32_t(uint32_t(speed)));
    variables_->set(u"client.stats.xferspeed", text.Text());
    text.Format(u"%d", int32_t(uint32_t(latency)));
    variables_->set(u"client.stats.xferlatency", text.Text());
  }
  int32_t count;
  if (speed < kOneWorkerSpeed) {
    count = 1;
    Log(logger_, 5, "Using 1 context. s:%I64d l:%I64d", speed, latency);
  } else if (latency < kTwoWorkerLatency) {
    count = 2;
    Log(logger_, 5, "Using 2 contexts. s:%I64d l:%I64d", speed, latency);
  } else {
    count = 3;
    Log(logger_, 5, "Using 3 contexts. s:%I64d l:%I64d", speed, latency);
  }
  SetThreadCount(count);
  decided_ = true;
}

bool HttpModule::SetThreadCount(int32_t count) {
  {
    GenThread::AutoMutex lock(&lock_);
    decided_ = false;
    if (count < 1) count = 1;
    if (int32_t(workers_.size()) < count) ApplyVariables();
    while (int32_t(workers_.size()) < count) {
      auto* worker = new HttpThread;
      workers_.push_back(worker);
      worker->SetCredentials(userName_, password_);
      worker->SetRequestQueue(&requests_);
      worker->SetResponseQueue(responses_);
      worker->SetMemoryLimiter(limiter_);
      worker->SetRepositories(repositories_);
      worker->SetUI(sink_, mask_);
      worker->SetLogger(logger_);
      // Before the start, so that its first request already has them.
      worker->SetRandomNumberOption(randomNumberOption_);
      worker->SetHashOption(hashOption_);
      // A worker born while the module is aborted waits like the others.
      if (aborted_) worker->Abort();
      if (!worker->Initialize()) {
        Log(logger_, 0, "Failed to initialize Http Thread");
        workers_.pop_back();
        delete worker;
        return false;
      }
      if (GenThread::CreateWin32Thread(worker) == nullptr) {
        Log(logger_, 0, "Failed to create Resource Thread");
        workers_.pop_back();
        delete worker;
        return false;
      }
    }
    while (int32_t(workers_.size()) > count) {
      Log(logger_, 5, "%d threads running. %d threads desired. Shutting down thread.",
          int(workers_.size()), int(count));
      HttpThread* worker = workers_.back();
      worker->Stop();
      GenThread::iThread* thread = worker->GetThread();
      // A worker that passed its abort check just before the stop may go on
      // to wait for a request, which no later signal would end: it is woken
      // at every look, past the usual bound too, until it has ended.
      while (thread != nullptr && thread->IsRunning()) {
        requests_.Wake();
        GenThread::SleepMs(kStopStepMs);
      }
      workers_.pop_back();
      DestroyWorker(worker);
    }
  }
  ApplyVariables();
  return true;
}

int HttpModule::GetWorkerCount() {
  GenThread::AutoMutex lock(&lock_);
  return int(workers_.size());
}

bool HttpModule::IsDecided() {
  GenThread::AutoMutex lock(&lock_);
  return decided_;
}

iModule* CreateHttpModule() { return new HttpModule; }

}  // namespace ResourceSystem
