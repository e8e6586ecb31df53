#include "engine/check_pool.h"

#include <algorithm>

#include "engine/engine_state.h"

namespace PatchClient {

namespace {

// How often a Take that waits looks at the stop flags: abort and restart
// are seen about as soon as between two files checked on one thread.
const uint32_t kStopSliceMs = 20;

// Jobs handed over per checker: enough that a checker finds the next one
// while the engine thread takes the finished ones, so that neither waits
// for the other to be woken after each small file.
const size_t kJobsPerWorker = 8;

}  // namespace

iCheckJob::~iCheckJob() = default;

CheckPool::CheckPool(EngineState* engine, uint32_t checkers, uint64_t budget)
    : engine_(engine), workReady_(&mutex_), jobDone_(&mutex_), budget_(budget) {
  if (checkers < 2) return;
  // Every worker of the thread pool at the most: the engine thread is one
  // more, checking in Take what no checker has begun.
  const size_t loops = std::min<size_t>(checkers, GenThread::ParallelWidth() - 1);
  if (loops == 0) return;
  checkers_.reset(new GenThread::ParallelRun(loops, &CheckPool::Checker, this));
  // Checkers no worker could take at once join in as workers become idle.
  // The window is set once, so it counts them too: sized by the idle
  // workers alone, a pool made while all were busy would hand over one job
  // at a time for its whole life.
  window_ = std::max<size_t>(1, checkers_->Workers() * kJobsPerWorker);
}

CheckPool::~CheckPool() {
  {
    GenThread::AutoMutex lock(&mutex_);
    stop_ = true;
  }
  workReady_.Signal();
  // A checker no worker has begun runs here and sees the stop at once.
  checkers_.reset();
  for (Slot& slot : slots_) delete slot.job;
}

void CheckPool::Checker(void* pool, size_t) { static_cast<CheckPool*>(pool)->Work(); }

uint32_t CheckPool::WorkersFor(const EngineState& engine) {
  if (engine.checkWorkers != 0) return engine.checkWorkers;
  return static_cast<uint32_t>(GenThread::ParallelWidth());
}

bool CheckPool::HasRoom(uint64_t bytes) const {
  if (pending_ == 0) return true;
  return pending_ < window_ && pendingBytes_ + bytes <= budget_;
}

void CheckPool::Submit(iCheckJob* job, uint64_t bytes) {
  bool wake;
  {
    GenThread::AutoMutex lock(&mutex_);
    slots_.push_back(Slot{job, bytes, false});
    wake = idle_ > 0;
  }
  ++pending_;
  pendingBytes_ += bytes;
  if (wake) workReady_.Signal();
}

CheckPool::Taken CheckPool::Take() {
  if (pending_ == 0) return Taken{Taken::kDrained, nullptr};
  GenThread::AutoMutex lock(&mutex_);
  Slot& slot = slots_.front();
  if (!slot.done && claimed_ == 0) {
    // No checker has it yet: checking it here is sooner than waiting.
    claimed_ = 1;
    mutex_.Unlock();
    slot.job->Run();
    mutex_.Lock();
    slot.done = true;
  }
  while (!slot.done) {
    if (engine_ != nullptr && engine_->shouldStop()) return Taken{Taken::kStopped, nullptr};
    ownerWaits_ = true;
    jobDone_.WaitFor(kStopSliceMs);
    ownerWaits_ = false;
  }
  iCheckJob* job = slot.job;
  pendingBytes_ -= slot.bytes;
  slots_.pop_front();
  --claimed_;
  --pending_;
  return Taken{Taken::kJob, job};
}

void CheckPool::Work() {
  GenThread::AutoMutex lock(&mutex_);
  for (;;) {
    while (!stop_ && claimed_ == slots_.size()) {
      ++idle_;
      const bool woken = workReady_.Wait();
      --idle_;
      if (!woken) return;
    }
    if (stop_) return;
    Slot& slot = slots_[claimed_++];
    mutex_.Unlock();
    slot.job->Run();
    mutex_.Lock();
    slot.done = true;
    if (ownerWaits_) jobDone_.Signal();
  }
}

}  // namespace PatchClient
