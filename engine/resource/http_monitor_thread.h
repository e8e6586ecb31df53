// The thread that sizes the HTTP module's pool of workers: asleep until the
// first request, then every 15000 ms it has the module make sure a worker
// runs and, once a speed is known, settle on one to three workers.
// Threading: Run is the monitor's own thread; Stop, Wake and Sleep may be
// called from any thread.
#ifndef TRELVAN_ENGINE_RESOURCE_HTTP_MONITOR_THREAD_H_
#define TRELVAN_ENGINE_RESOURCE_HTTP_MONITOR_THREAD_H_

#include <atomic>
#include <cstdint>

#include "foundation/condition.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"

namespace Logger {
class iLogger;
}

namespace ResourceSystem {

// What the monitor sees of the module.
class iThreadPoolController {
 public:
  virtual ~iThreadPoolController() = default;
  // Looks at the workers and settles their number (on the monitor thread).
  virtual void AdjustContexts() = 0;
  // Grows or shrinks the pool to `count` workers (at least 1). False when a
  // worker could not be made or started.
  virtual bool SetThreadCount(int32_t count) = 0;
};

// How often the monitor looks at the workers.
constexpr int64_t kMonitorPeriodMs = 15000;

class HttpMonitorThread : public GenThread::iRunnable {
 public:
  // Neither is owned; both must outlive the thread.
  HttpMonitorThread(Logger::iLogger* logger, iThreadPoolController* controller);
  ~HttpMonitorThread() override;
  HttpMonitorThread(const HttpMonitorThread&) = delete;
  HttpMonitorThread& operator=(const HttpMonitorThread&) = delete;

  // False without a logger or (logged) without a controller.
  bool Initialize();
  // Ends Run at its next check; a sleeping monitor wakes.
  void Stop();
  // Ends the sleep.
  void Wake();
  // Makes the monitor sleep from its next check on.
  void Sleep();
  // Waits once while asleep; true when awake afterwards.
  bool WaitWhileAsleep();
  bool IsAsleep() const { return asleep_.load(); }

  void Run() override;

 private:
  GenThread::Win32Mutex lock_;
  GenThread::Win32Condition condition_;
  std::atomic<bool> stop_{false};
  bool initialized_ = false;
  std::atomic<bool> asleep_{true};
  Logger::iLogger* logger_;
  iThreadPoolController* controller_;
};

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_HTTP_MONITOR_THREAD_H_
