#include "foundation/parallel.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/thread.h"
#include "platform/thread.h"

namespace GenThread {

namespace {

std::atomic<ParallelPool*> installed_pool{nullptr};

void StopProgramPool();

ParallelPool* ProgramPool() {
  static ParallelPool* const pool = [] {
    ParallelPool* made = new ParallelPool(platform::ProcessorCount() - 1);
    // Idle workers wait on the pool's objects; the exit joins them first,
    // and the pool itself stays for whatever still runs after that.
    std::atexit(&StopProgramPool);
    return made;
  }();
  return pool;
}

void StopProgramPool() { ProgramPool()->StopForExit(); }

ParallelPool* InstalledPool() {
  ParallelPool* pool = installed_pool.load();
  return pool != nullptr ? pool : ProgramPool();
}

}  // namespace

class ParallelPool::Worker : public iRunnable {
 public:
  explicit Worker(ParallelPool* pool) : pool_(pool), wake(&pool->mutex_) {}
  void Run() override { pool_->Work(this); }

  ParallelPool* const pool_;
  // Each worker is woken on its own, so that work for one does not wake
  // them all (under Wine every wake-up is a call into its server).
  Win32Condition wake;
  // Under the pool's mutex.
  bool woken = false;
  iThread* thread = nullptr;
};

void ParallelFor(size_t count, ParallelTask task, void* context) {
  InstalledPool()->For(count, task, context);
}

size_t ParallelWidth() { return InstalledPool()->Width(); }

ParallelPool* SetParallelPool(ParallelPool* pool) { return installed_pool.exchange(pool); }

ParallelRun::ParallelRun(size_t count, ParallelTask task, void* context)
    : ParallelRun(InstalledPool(), count, task, context, count) {}

ParallelRun::ParallelRun(ParallelPool* pool, size_t count, ParallelTask task, void* context,
                         size_t helpers)
    : pool_(pool), task_(task), context_(context), count_(count) {
  pool_->Offer(this, helpers);
}

ParallelRun::~ParallelRun() { Join(); }

void ParallelRun::Join() {
  if (joined_) return;
  joined_ = true;
  // The caller waits for nobody but the workers, so its own calls need not
  // tell anyone when they are done.
  for (size_t index; (index = next_.fetch_add(1)) < count_;) {
    task_(context_, index);
    done_.fetch_add(1);
  }
  if (workers_ > 0) pool_->Finish(this);
}

void ParallelRun::RunFrom(size_t index) {
  for (;;) {
    task_(context_, index);
    // The next index is claimed before this one counts as done: until then
    // the run cannot end, and once the last one counts, its owner may free
    // it, so nothing of it is read after that.
    const size_t next = next_.fetch_add(1);
    const size_t count = count_;
    ParallelPool* const pool = pool_;
    if (done_.fetch_add(1) + 1 == count) pool->RunDone();
    if (next >= count) return;
    index = next;
  }
}

ParallelPool::ParallelPool(size_t workers) : runDone_(&mutex_), cap_(workers) {
  bool usable = mutex_.Lock();
  if (usable) {
    // A condition without its event ends every wait at once, and a join
    // would spin on it; such a pool keeps all work on the caller.
    usable = runDone_.WaitFor(0);
    mutex_.Unlock();
  }
  if (!usable) cap_ = 0;
  width_.store(cap_ + 1);
}

ParallelPool::~ParallelPool() { Stop(); }

void ParallelPool::For(size_t count, ParallelTask task, void* context) {
  if (count <= 1 || width_.load() == 1) {
    for (size_t i = 0; i < count; ++i) task(context, i);
    return;
  }
  ParallelRun run(this, count, task, context, count - 1);
  run.Join();
}

size_t ParallelPool::Width() { return width_.load(); }

void ParallelPool::Stop() { StopWorkers(true); }

void ParallelPool::StopForExit() { StopWorkers(false); }

void ParallelPool::StopWorkers(bool joinBusy) {
  std::vector<Worker*> joined;
  if (!mutex_.Lock()) return;  // then no worker was ever started
  stopped_ = true;
  cap_ = 0;
  width_.store(1);
  for (Worker* worker : idle_) {
    worker->woken = true;
    worker->wake.Signal();
  }
  if (joinBusy) {
    joined.swap(workers_);
    joined.insert(joined.end(), leftBusy_.begin(), leftBusy_.end());
    leftBusy_.clear();
  } else {
    joined.swap(idle_);
    for (Worker* worker : workers_) {
      if (std::find(joined.begin(), joined.end(), worker) == joined.end())
        leftBusy_.push_back(worker);
    }
    workers_.clear();
  }
  idle_.clear();
  mutex_.Unlock();
  for (Worker* worker : joined) {
    worker->thread->Join();
    delete worker->thread;
    delete worker;
  }
}

void ParallelPool::Offer(ParallelRun* run, size_t helpers) {
  if (helpers == 0 || !mutex_.Lock()) return;
  while (!stopped_ && idle_.size() + starting_ < helpers && workers_.size() < cap_) {
    if (!StartWorker()) {
      // The pool keeps the workers it has rather than trying at every call.
      cap_ = workers_.size();
      width_.store(cap_ + 1);
    }
  }
  if (!stopped_ && !workers_.empty()) {
    queue_.push_back(run);
    run->queued_ = true;
    run->workers_ = std::min(helpers, workers_.size());
    for (size_t wake = std::min(helpers, idle_.size()); wake > 0; --wake) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->woken = true;
      worker->wake.Signal();
    }
  }
  mutex_.Unlock();
}

void ParallelPool::Finish(ParallelRun* run) {
  if (!mutex_.Lock()) return;
  if (run->queued_) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), run));
    run->queued_ = false;
  }
  while (run->done_.load() < run->count_) runDone_.Wait();
  mutex_.Unlock();
}

void ParallelPool::RunDone() { runDone_.Signal(); }

void ParallelPool::Work(Worker* self) {
  if (!mutex_.Lock()) return;
  --starting_;
  for (;;) {
    ParallelRun* run = nullptr;
    size_t index = 0;
    while (run == nullptr && !stopped_ && !queue_.empty()) {
      ParallelRun* front = queue_.front();
      index = front->next_.fetch_add(1);
      // A run leaves the queue with its last index; until its owner has
      // taken it out, it is alive, so reading it here is safe.
      if (index + 1 >= front->count_) {
        queue_.pop_front();
        front->queued_ = false;
      }
      if (index < front->count_) run = front;
    }
    if (run != nullptr) {
      mutex_.Unlock();
      run->RunFrom(index);
      if (!mutex_.Lock()) return;
      continue;
    }
    if (stopped_) break;
    idle_.push_back(self);
    self->woken = false;
    while (!self->woken) {
      if (!self->wake.Wait()) {
        // No event to wait on: this worker leaves, and its work goes to the
        // others and to the callers, who always take part.
        idle_.erase(std::find(idle_.begin(), idle_.end(), self));
        mutex_.Unlock();
        return;
      }
    }
  }
  mutex_.Unlock();
}

bool ParallelPool::StartWorker() {
  Worker* worker = new Worker(this);
  ++starting_;
  iThread* thread = CreateWin32Thread(worker);
  if (thread == nullptr) {
    --starting_;
    delete worker;
    return false;
  }
  worker->thread = thread;
  workers_.push_back(worker);
  return true;
}

}  // namespace GenThread
