// The background repacker: packs the engine updated are handed over here
// and, on the controller's own thread, compacted step by step (one step of
// about a second per turn) when at least 5 % of the file is free space.
// The controller owns every archive it is handed and closes it when done.
// queueForRepack, blockRepack, cancelAll and stop may be called from any of
// the engine's threads; Run is the controller's thread.
#ifndef TRELVAN_ENGINE_REPACK_CONTROLLER_H_
#define TRELVAN_ENGINE_REPACK_CONTROLLER_H_

#include <atomic>
#include <cstdint>
#include <set>

#include "foundation/condition.h"
#include "foundation/message_queue.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"
#include "foundation/wide_string.h"

namespace Logger {
class iLogger;
}
namespace YAV {
class iYavArchive;
}

namespace PatchClient {

class RepackController : public GenThread::iRunnable {
 public:
  // No logger, no thread, nothing queued.
  RepackController();
  // stop, then releases everything; the thread has ended and been joined
  // by then.
  ~RepackController() override;

  RepackController(const RepackController&) = delete;
  RepackController& operator=(const RepackController&) = delete;

  // The thread's body: takes the queued archives one at a time and repacks
  // each that is fragmented enough, until stop.
  void Run() override;

  // Not owned. Set before initialize; without a logger there is no thread.
  void setLogger(Logger::iLogger* logger) { logger_ = logger; }

  // Starts the thread. False without a logger, when a thread was started
  // before, or when none could be started.
  bool initialize();

  // Takes `archive` (open, read-only) over and queues it; closes it at once
  // when the thread does not run, its name is blocked, or the queue refuses.
  void queueForRepack(YAV::iYavArchive* archive);

  // Never repacks an archive of exactly this file name again, and lets go
  // of it as releaseArchive does. True.
  bool blockRepack(const WideString& name);

  // Closes every queued archive of this file name in any letter case and,
  // when the archive in hand has it, waits until the thread has closed that
  // one too (at most about one step), so that the caller can open the file.
  // Blocks no name: the file may be queued again.
  void releaseArchive(const WideString& name);

  // Closes every queued archive and, like blockRepack, waits until the
  // archive in hand is closed; blocks no name.
  void cancelAll();

  // Ends the thread, waiting for it without a limit, and closes every
  // archive. Later queued archives are closed at once.
  void stop();

  // The callers of blockRepack, releaseArchive and cancelAll waiting at this
  // moment for the archive in hand to be dropped.
  int dropWaiters() { return blockCondition_.Waiters(); }

 private:
  // Closes the archive in hand; with a block pending, tells its waiters.
  // Requires the block lock.
  void dropInHand();
  // releaseArchive's work; `op` names the caller in the log, `blocking`
  // picks its message. Requires the block lock, held once.
  void releaseLocked(const WideString& name, const char* op, bool blocking);
  // Sets block requested and waits until the archive in hand is dropped or
  // the thread ends. Requires the block lock, held once.
  void waitForDrop();
  bool threadRuns();

  Logger::iLogger* logger_;
  MessageQueue<YAV::iYavArchive*> queue_;
  std::atomic<bool> stop_;
  const uint64_t threshold_;
  GenThread::iThread* thread_;

  // Guards everything below.
  GenThread::Win32Mutex blockLock_;
  std::set<WideString> blocked_;
  WideString currentName_;
  bool blockDone_;
  GenThread::Win32Condition blockCondition_;
  bool blockRequested_;
  // Counts the drops that served a block, so that every waiter of one drop
  // wakes, however many there are.
  uint64_t blockDrops_;
  // Set by the thread as its last act under the lock; a waiter then stops
  // waiting even when no drop served it.
  bool threadEnded_;
  // The archive in hand; touched by the thread only, and under the lock.
  YAV::iYavArchive* inHand_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_REPACK_CONTROLLER_H_
