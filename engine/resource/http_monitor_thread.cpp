/*
 * Runs a loop that stays asleep until woken and then calls the controller's AdjustContexts at most
 * once per kMonitorPeriodMs. Initialize has to succeed before Run, which otherwise logs and
 * returns. Wake and Sleep flip a flag that the loop tests under the lock, and Stop ends the loop.
 */
#include "engine/resource/http_monitor_thread.h"

#include <memory>

#include "foundation/logger.h"
#include "foundation/timer.h"

namespace ResourceSystem {

HttpMonitorThread::HttpMonitorThread(Logger::iLogger* logger, iThreadPoolController* controller)
    : condition_(&lock_), logger_(logger), controller_(controller) {}

HttpMonitorThread::~HttpMonitorThread() = default;

bool HttpMonitorThread::Initialize() {
  if (logger_ == nullptr) return false;
  if (controller_ == nullptr) {
    logger_->Log(1, "Http Monitor thread failed to initialize.  No thread pool controller set.");
    return false;
  }
  initialized_ = true;
  return true;
}

void HttpMonitorThread::Stop() {
  stop_.store(true);
  condition_.Shutdown();
}

void HttpMonitorThread::Wake() {
  {
    // Cleared under the lock that WaitWhileAsleep holds for its test, so the change cannot fall
    // between that test and the wait.
    GenThread::AutoMutex lock(&lock_);
    asleep_.store(false);
  }
  condition_.Signal();
}

void HttpMonitorThread::Sleep() {
  GenThread::AutoMutex lock(&lock_);
  asleep_.store(true);
}

bool HttpMonitorThread::WaitWhileAsleep() {
  GenThread::AutoMutex lock(&lock_);
  if (!asleep_.load()) return true;
  return condition_.Wait() && !asleep_.load();
}

void HttpMonitorThread::Run() {
  if (!initialized_) {
    Logger::Log(logger_, 1, "Unable to start thread.  Thread has not been initialized.");
    return;
  }
  logger_->Log(3, "Http Monitor thread running.");
  // Runs on while the monitor sleeps, so the first pass after a long sleep
  // adjusts at once.
  std::unique_ptr<Clock::iTimer> stopwatch(Clock::CreateWin32Timer());
  int64_t next = 0;
  while (!stop_.load()) {
    if (!WaitWhileAsleep()) continue;
    if (stop_.load()) break;
    const int64_t elapsed = stopwatch->Elapsed();
    if (elapsed >= next) {
      controller_->AdjustContexts();
      // Counted from this pass, not from the previous deadline, so a late pass is not followed by
      // a quick second one: a pass at 40000 ms sets the next to 55000.
      next = elapsed + kMonitorPeriodMs;
    }
    GenThread::SleepMs(10);
  }
  stopwatch.reset();
  logger_->Log(3, "Http Monitor thread shutting down.");
}

}  // namespace ResourceSystem
