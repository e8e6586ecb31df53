// Runs the engine's file checks on worker threads ahead of the engine
// thread, which takes the finished checks back in the order it handed them
// over, so that what it logs, reports and decides keeps its order.
// Threading: Submit, Take, Pending and the destructor belong to the thread
// that made the pool; a job's Run is called on one worker (or, without
// workers, inside Take) and must touch only the job itself.
#ifndef TRELVAN_ENGINE_CHECK_POOL_H_
#define TRELVAN_ENGINE_CHECK_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/condition.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"

namespace PatchClient {

class EngineState;

// One check: its inputs and, once run, its outcome.
class iCheckJob {
 public:
  virtual ~iCheckJob();
  virtual void Run() = 0;
};

class CheckPool {
 public:
  // Starts `workers` threads (fewer when the system gives fewer); with fewer
  // than two asked for, or when no thread can be started, there are none
  // and each job runs inside Take on the calling thread, as one thread
  // would check. `engine` (not owned) gives the stop flags Take watches;
  // `budget` bounds the bytes of the jobs handed over at once.
  CheckPool(EngineState* engine, uint32_t workers, uint64_t budget);
  // Stops the workers, waits for the checks they are running and deletes
  // every job not taken back.
  ~CheckPool();

  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // The worker count an engine's pool gets: the engine's setting, or the
  // processor count when that is 0.
  static uint32_t WorkersFor(const EngineState& engine);

  // Whether a job of `bytes` may be handed over now: up to eight per
  // worker, so that none waits, within the budget, so that the data in
  // flight stays small; always when nothing is pending.
  bool HasRoom(uint64_t bytes) const;

  // Hands `job` of `bytes` over (the pool owns it until Take gives it back).
  void Submit(iCheckJob* job, uint64_t bytes);

  // Jobs handed over and not taken back.
  size_t Pending() const { return pending_; }

  // The oldest job not taken back, once it has run; the caller owns it
  // again. Null when nothing is pending, or when abort or restart is set
  // before it has run (it stays with the pool then).
  iCheckJob* Take();

 private:
  class Worker;
  // Runs queued jobs until stop; false when the pool stops.
  void Work();

  EngineState* const engine_;
  GenThread::Win32Mutex mutex_;
  GenThread::Win32Condition workReady_;  // a job queued, or stop
  GenThread::Win32Condition jobDone_;    // a job finished
  std::vector<GenThread::iThread*> threads_;
  std::vector<Worker*> workers_;

  struct Slot {
    iCheckJob* job;
    uint64_t bytes;
    bool done;
  };
  // Under mutex_: the jobs submitted and not taken, oldest first (a deque
  // keeps the slot a worker runs in place while others are added and
  // taken); the first `claimed_` of them have been claimed by a worker.
  std::deque<Slot> slots_;
  size_t claimed_ = 0;
  int idle_ = 0;             // workers waiting for a job
  bool ownerWaits_ = false;  // Take waits for a job to finish
  bool stop_ = false;
  // The owner's counts.
  const uint64_t budget_;
  size_t pending_ = 0;
  uint64_t pendingBytes_ = 0;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_CHECK_POOL_H_
