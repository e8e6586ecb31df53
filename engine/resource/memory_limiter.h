// The budget that bounds how many downloaded bytes are held in memory at
// once. Workers charge each body before reading it; the engine gives the
// bytes back once it has consumed a response. Every operation may be called
// from any thread.
#ifndef TRELVAN_ENGINE_RESOURCE_MEMORY_LIMITER_H_
#define TRELVAN_ENGINE_RESOURCE_MEMORY_LIMITER_H_

#include <cstdint>

namespace ResourceSystem {

class iTransferProgress;

class iMemoryLimiter {
 public:
  virtual ~iMemoryLimiter() = default;

  // Available = limit = `bytes`; the reservation count is kept.
  virtual void SetLimit(int64_t bytes) = 0;

  // Takes `bytes`, waiting while too little is available and other
  // reservations are outstanding; with none outstanding the bytes are taken
  // even beyond the budget. False only when the limiter has been shut down
  // (nothing taken).
  virtual bool Reserve(int64_t bytes) = 0;

  // Takes `bytes` without waiting; available may become negative.
  virtual void ForceReserve(int64_t bytes) = 0;

  // Gives `bytes` back and ends one reservation; wakes every waiter.
  // Reservations and releases must pair one to one.
  virtual void Release(int64_t bytes) = 0;

  virtual int64_t GetAvailable() = 0;

  // The budget set by SetLimit.
  virtual int64_t GetLimit() = 0;

  // As Reserve, and also false (nothing taken) once `abortListener` reports
  // an abort; the check is made before each wait. `abortListener` may be
  // null.
  virtual bool ReserveUnlessAborted(int64_t bytes, iTransferProgress* abortListener) = 0;

  // Wakes every waiting reservation so that it looks at its abort check.
  virtual void WakeWaiters() = 0;
};

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_MEMORY_LIMITER_H_
