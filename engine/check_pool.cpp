#include "engine/check_pool.h"

#include "engine/engine_state.h"
#include "platform/thread.h"

namespace PatchClient {

namespace {

// How often a Take that waits looks at the stop flags: abort and restart
// are seen about as soon as between two files checked on one thread.
const uint32_t kStopSliceMs = 20;

// Jobs handed over per worker: enough that a worker finds the next one
// while the engine thread takes the finished ones, so that neither waits
// for the other to be woken after each small file.
const size_t kJobsPerWorker = 8;

}  // namespace

iCheckJob::~iCheckJob() = default;

class CheckPool::Worker : public GenThread::iRunnable {
 public:
  explicit Worker(CheckPool* pool) : pool_(pool) {}
  void Run() override { pool_->Work(); }

 private:
  CheckPool* const pool_;
};

CheckPool::CheckPool(EngineState* engine, uint32_t workers, uint64_t budget)
    : engine_(engine), workReady_(&mutex_), jobDone_(&mutex_), budget_(budget) {
  if (workers < 2) return;
  for (uint32_t i = 0; i < workers; ++i) {
    Worker* worker = new Worker(this);
    GenThread::iThread* thread = GenThread::CreateWin32Thread(worker);
    if (thread == nullptr) {
      delete worker;
      break;
    }
    workers_.push_back(worker);
    threads_.push_back(thread);
  }
}

CheckPool::~CheckPool() {
  {
    GenThread::AutoMutex lock(&mutex_);
    stop_ = true;
  }
  workReady_.Signal();
  for (GenThread::iThread* thread : threads_) {
    thread->Join();
    delete thread;
  }
  for (Worker* worker : workers_) delete worker;
  for (Slot& slot : slots_) delete slot.job;
}

uint32_t CheckPool::WorkersFor(const EngineState& engine) {
  return engine.checkWorkers != 0 ? engine.checkWorkers : platform::ProcessorCount();
}

bool CheckPool::HasRoom(uint64_t bytes) const {
  if (pending_ == 0) return true;
  const size_t window = threads_.empty() ? 1 : threads_.size() * kJobsPerWorker;
  return pending_ < window && pendingBytes_ + bytes <= budget_;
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

iCheckJob* CheckPool::Take() {
  if (pending_ == 0) return nullptr;
  GenThread::AutoMutex lock(&mutex_);
  Slot& slot = slots_.front();
  if (!slot.done && claimed_ == 0) {
    // No worker has it yet: checking it here is sooner than waiting.
    claimed_ = 1;
    mutex_.Unlock();
    slot.job->Run();
    mutex_.Lock();
    slot.done = true;
  }
  while (!slot.done) {
    if (engine_ != nullptr && engine_->shouldStop()) return nullptr;
    ownerWaits_ = true;
    jobDone_.WaitFor(kStopSliceMs);
    ownerWaits_ = false;
  }
  iCheckJob* job = slot.job;
  pendingBytes_ -= slot.bytes;
  slots_.pop_front();
  --claimed_;
  --pending_;
  return job;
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
