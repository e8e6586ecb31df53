// The program's one pool of worker threads for parallel work (file checks,
// XML parts, chunked inflates), sized once from the processor count, so that
// a run never holds more workers than the machine has processors however
// many parallel steps overlap. Workers are started as the work first needs
// them and kept for the rest of the run. When no thread can be started,
// everything runs on the calling thread, in index order.
// Threading: safe to call from any thread, also from inside a task. A
// ParallelRun belongs to the thread that made it.
#ifndef TRELVAN_FOUNDATION_PARALLEL_H_
#define TRELVAN_FOUNDATION_PARALLEL_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <vector>

#include "foundation/condition.h"
#include "foundation/mutex.h"

namespace GenThread {

// A piece of parallel work: called once for each index.
using ParallelTask = void (*)(void* context, size_t index);

// Calls task(context, i) once for every i in [0, count), on the calling
// thread and on the pool's idle workers, and returns when every call has
// returned. The calling thread always takes part, so the call finishes even
// when every worker is busy elsewhere. The calls must touch only what their
// index gives them.
void ParallelFor(size_t count, ParallelTask task, void* context);

// How many threads a ParallelFor can use at the most: the pool's workers
// and the caller; 1 when the pool has no worker.
size_t ParallelWidth();

class ParallelPool;

// Parallel work started now and finished by Join, while the thread that
// started it does other work: the tasks run on the pool's workers as they
// become idle, and Join calls on its own thread those no worker has begun.
// A task may run for as long as its owner wants (a worker loop that ends
// when told to), since nothing waits for it but Join.
class ParallelRun {
 public:
  // Offers task(context, i) for every i in [0, count) to the installed
  // pool's workers and returns at once. `context` must outlive the run.
  ParallelRun(size_t count, ParallelTask task, void* context);

  // Joins the run.
  ~ParallelRun();

  ParallelRun(const ParallelRun&) = delete;
  ParallelRun& operator=(const ParallelRun&) = delete;

  // How many tasks can run on workers at once: at most the count, and the
  // pool's workers, those busy elsewhere now included, since they take up
  // the run's tasks as they become idle; 0 when the pool has none (Join
  // then calls every task).
  size_t Workers() const { return workers_; }

  // Calls on this thread, in index order, every task no worker has begun,
  // then waits until every call has returned. Later calls do nothing.
  void Join();

 private:
  friend class ParallelPool;
  // A run whose caller takes part: `helpers` tasks at most go to workers.
  ParallelRun(ParallelPool* pool, size_t count, ParallelTask task, void* context, size_t helpers);
  // Calls task(index) and then every index it can claim, each marked done.
  void RunFrom(size_t index);

  ParallelPool* const pool_;
  const ParallelTask task_;
  void* const context_;
  const size_t count_;
  // Claimed by the one that raises it past an index; claimed indices past
  // count_ mean nothing.
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
  size_t workers_ = 0;
  bool queued_ = false;  // under the pool's mutex: in its queue
  bool joined_ = false;
};

// A pool of worker threads. The program has one, made at the first parallel
// call with one worker fewer than the processors (the caller is the last);
// tests make pools of their own and install them.
class ParallelPool {
 public:
  // A pool that starts up to `workers` threads, none yet. A pool without a
  // mutex or condition of its own gets no worker.
  explicit ParallelPool(size_t workers);

  // Stops and joins the workers. Requires that no run of the pool is
  // unjoined and that it is not installed.
  ~ParallelPool();

  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;

  // ParallelFor and ParallelWidth on this pool.
  void For(size_t count, ParallelTask task, void* context);
  size_t Width();

  // Lets the workers end and joins them: an idle one ends at once, a busy
  // one after the run it is in (no worker takes up another run). Later work
  // runs on its caller, and runs still queued on their owners' Join.
  // Requires that no task of a run waits for its owner (such as a worker
  // loop whose owner has not told it to end).
  void Stop();

  // As Stop, but joins only the workers idle at the call and leaves the busy
  // ones to end after their run: at the program's exit a worker loop whose
  // owner never ends it must not hold the exit up.
  void StopForExit();

 private:
  friend class ParallelRun;
  class Worker;

  // Queues `run` for up to `helpers` workers, starting threads up to the
  // pool's size as needed; leaves it unqueued when the pool has no worker.
  void Offer(ParallelRun* run, size_t helpers);
  // Takes `run` out of the queue and waits until each of its calls has
  // returned.
  void Finish(ParallelRun* run);
  // A run's last call has returned.
  void RunDone();
  // A worker's life: runs what is queued, waits while nothing is.
  void Work(Worker* self);
  // Starts one more worker; false when no thread could be started.
  bool StartWorker();
  // Stop, joining the busy workers too when `joinBusy`.
  void StopWorkers(bool joinBusy);

  Win32Mutex mutex_;
  Win32Condition runDone_;  // some run's last call returned
  // cap_ + 1, readable without the mutex.
  std::atomic<size_t> width_{1};
  // Under mutex_.
  size_t cap_;
  std::vector<Worker*> workers_;
  std::vector<Worker*> idle_;  // waiting for work, each until woken
  // Left running by StopForExit, joined by a later Stop.
  std::vector<Worker*> leftBusy_;
  size_t starting_ = 0;  // started, not yet looking for work
  std::deque<ParallelRun*> queue_;
  bool stopped_ = false;
};

// Installs the pool that ParallelFor, ParallelWidth and ParallelRun use
// from now on (null: the program's own) and returns the one installed
// before (null: the program's own). The caller keeps ownership; the pool
// must outlive its installation and the runs started on it.
ParallelPool* SetParallelPool(ParallelPool* pool);

}  // namespace GenThread

#endif  // TRELVAN_FOUNDATION_PARALLEL_H_
