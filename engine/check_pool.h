// Runs the engine's file checks on checkers ahead of the engine thread,
// which takes the finished checks back in the order it handed them over, so
// that what it logs, reports and decides keeps its order. The checkers are
// loops on the program's thread pool, held for the check pool's life.
// Threading: Submit, Take, Pending and the destructor belong to the thread
// that made the pool; a job's Run is called on one checker (or, without
// checkers, inside Take) and must touch only the job itself.
#ifndef TRELVAN_ENGINE_CHECK_POOL_H_
#define TRELVAN_ENGINE_CHECK_POOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/condition.h"
#include "foundation/mutex.h"
#include "foundation/parallel.h"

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
  // Runs `checkers` checkers on the thread pool's workers (fewer when the
  // thread pool has fewer); with fewer than two asked for, or when the pool has no
  // worker, there are none and each job runs inside Take on the calling
  // thread, as one thread would check. `engine` (not owned) gives the stop
  // flags Take watches; `budget` bounds the bytes of the jobs handed over
  // at once.
  CheckPool(EngineState* engine, uint32_t checkers, uint64_t budget);
  // Stops the checkers, waits for the checks they are running and deletes
  // every job not taken back.
  ~CheckPool();

  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // The checker count an engine's pool asks for: the engine's setting, or
  // the thread pool's width when that is 0.
  static uint32_t WorkersFor(const EngineState& engine);

  // Whether a job of `bytes` may be handed over now: up to eight per
  // checker, so that none waits, within the budget, so that the data in
  // flight stays small; always when nothing is pending.
  bool HasRoom(uint64_t bytes) const;

  // Hands `job` of `bytes` over (the pool owns it until Take gives it back).
  void Submit(iCheckJob* job, uint64_t bytes);

  // Jobs handed over and not taken back.
  size_t Pending() const { return pending_; }

  // What Take gives back: the oldest job once it has run, or why there is
  // none.
  struct Taken {
    enum Outcome {
      kJob,      // `job` is the caller's again
      kDrained,  // nothing is pending
      kStopped,  // abort or restart was set before the job had run; it
                 // stays with the pool
    };
    Outcome outcome;
    iCheckJob* job;  // null unless kJob
  };

  // The oldest job not taken back, once it has run; waits for it while the
  // engine's stop flags are clear.
  Taken Take();

 private:
  // A checker: runs queued jobs until the pool stops.
  static void Checker(void* pool, size_t index);
  void Work();

  EngineState* const engine_;
  GenThread::Win32Mutex mutex_;
  GenThread::Win32Condition workReady_;  // a job queued, or stop
  GenThread::Win32Condition jobDone_;    // a job finished

  struct Slot {
    iCheckJob* job;
    uint64_t bytes;
    bool done;
  };
  // Under mutex_: the jobs submitted and not taken, oldest first (a deque
  // keeps the slot a checker runs in place while others are added and
  // taken); the first `claimed_` of them have been claimed by a checker.
  std::deque<Slot> slots_;
  size_t claimed_ = 0;
  int idle_ = 0;             // checkers waiting for a job
  bool ownerWaits_ = false;  // Take waits for a job to finish
  bool stop_ = false;
  // The owner's counts.
  const uint64_t budget_;
  size_t window_ = 1;  // jobs handed over at once
  size_t pending_ = 0;
  uint64_t pendingBytes_ = 0;
  // Last, started once the rest is made; joined by the destructor.
  std::unique_ptr<GenThread::ParallelRun> checkers_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_CHECK_POOL_H_
