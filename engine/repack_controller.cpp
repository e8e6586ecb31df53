#include "engine/repack_controller.h"

#include <vector>

#include "archive/yav_archive.h"
#include "foundation/logger.h"

namespace PatchClient {

namespace {

// Least share of free space, in percent, worth a background repack.
constexpr uint64_t kRepackThresholdPercent = 5;
constexpr uint32_t kIdlePollMs = 100;
constexpr uint32_t kStopPollMs = 15;

}  // namespace

RepackController::RepackController()
    : logger_(nullptr),
      queue_(false),
      stop_(false),
      threshold_(kRepackThresholdPercent),
      thread_(nullptr),
      blockDone_(false),
      blockCondition_(&blockLock_),
      blockRequested_(false),
      blockDrops_(0),
      threadEnded_(false),
      inHand_(nullptr) {}

RepackController::~RepackController() {
  stop();
  delete thread_;
}

bool RepackController::initialize() {
  static const char kOp[] = "PatchClient::RepackController::initialize";
  // One thread per controller: a second would share the archive in hand.
  if (logger_ == nullptr || thread_ != nullptr) return false;
  thread_ = GenThread::CreateWin32Thread(this);
  if (thread_ == nullptr) {
    logger_->Log(1, "%hs: Failed to create background repacking thread.", kOp);
    return false;
  }
  logger_->Log(4, "%hs: Created background repacking thread.", kOp);
  return true;
}

void RepackController::queueForRepack(YAV::iYavArchive* archive) {
  static const char kOp[] = "PatchClient::RepackController::queueForRepack";
  if (archive == nullptr) return;
  if (thread_ == nullptr || !thread_->IsRunning()) {
    Logger::Log(logger_, 1,
                "%hs: Background repacking thread not started. Skipping repack for archve [%ls]",
                kOp, archive->GetArchiveName());
    delete archive;
    return;
  }
  GenThread::AutoMutex lock(&blockLock_);
  if (blocked_.count(archive->GetArchiveName()) != 0) {
    Logger::Log(logger_, 4, "%hs: Blocking repack of archive [%ls].", kOp,
                archive->GetArchiveName());
    delete archive;
    return;
  }
  if (queue_.PushBack(archive) != 0) {
    Logger::Log(logger_, 1, "%hs: Failed to queue archive [%ls] for repacking.", kOp,
                archive->GetArchiveName());
    delete archive;
  }
}

bool RepackController::threadRuns() {
  return thread_ != nullptr && thread_->IsRunning() && !threadEnded_;
}

void RepackController::waitForDrop() {
  blockRequested_ = true;
  // Only the thread clears the request, when it drops the archive: a waiter
  // that cleared it could cancel the request of a waiter that came later.
  const uint64_t seen = blockDrops_;
  while (blockDrops_ == seen && threadRuns()) {
    if (!blockCondition_.Wait()) break;
  }
  blockDone_ = false;
}

void RepackController::releaseLocked(const WideString& name, const char* op, bool blocking) {
  // Every push and the thread's pops happen under the block lock, so the
  // queue can be taken apart and rebuilt in order here.
  std::vector<YAV::iYavArchive*> kept;
  while (YAV::iYavArchive* archive = queue_.Pop(false)) {
    if (archive->GetArchiveName().CompareNoCase(name.Text()) == 0) {
      Logger::Log(logger_, 4,
                  blocking ? "%hs: Blocking repack of archive [%ls]."
                           : "%hs: Closing queued archive [%ls].",
                  op, archive->GetArchiveName());
      delete archive;
    } else {
      kept.push_back(archive);
    }
  }
  // A queue closed meanwhile by stop refuses them; they are closed here then.
  for (YAV::iYavArchive* archive : kept) {
    if (queue_.PushBack(archive) != 0) delete archive;
  }
  if (currentName_.Length() > 0 && currentName_.CompareNoCase(name.Text()) == 0 && threadRuns() &&
      !stop_.load()) {
    waitForDrop();
  }
}

bool RepackController::blockRepack(const WideString& name) {
  GenThread::AutoMutex lock(&blockLock_);
  blocked_.insert(name);
  releaseLocked(name, "PatchClient::RepackController::blockRepack", true);
  return true;
}

void RepackController::releaseArchive(const WideString& name) {
  GenThread::AutoMutex lock(&blockLock_);
  releaseLocked(name, "PatchClient::RepackController::releaseArchive", false);
}

void RepackController::cancelAll() {
  GenThread::AutoMutex lock(&blockLock_);
  // Under the lock, so that a release rebuilding the queue cannot put back
  // what this cancel is to close.
  while (YAV::iYavArchive* archive = queue_.Pop(false)) delete archive;
  if (currentName_.Length() > 0 && threadRuns() && !stop_.load()) waitForDrop();
}

void RepackController::stop() {
  if (thread_ == nullptr) return;
  stop_.store(true);
  queue_.Close();
  while (thread_->IsRunning()) GenThread::SleepMs(kStopPollMs);
  thread_->Join();
  while (YAV::iYavArchive* archive = queue_.Pop(false)) delete archive;
}

void RepackController::dropInHand() {
  delete inHand_;
  inHand_ = nullptr;
  currentName_.Clear();
  if (blockRequested_) {
    blockDone_ = true;
    ++blockDrops_;
    blockRequested_ = false;
    blockCondition_.Signal();
  }
}

void RepackController::Run() {
  static const char kOp[] = "PatchClient::RepackController::Run";
  while (!stop_.load()) {
    if (inHand_ == nullptr) {
      YAV::iYavArchive* next = nullptr;
      {
        // Taken under the block lock, so that a block or cancel never finds
        // an archive that has left the queue but is not yet in hand.
        GenThread::AutoMutex lock(&blockLock_);
        next = queue_.Pop(false);
        if (next != nullptr) {
          if (blocked_.count(next->GetArchiveName()) != 0) {
            logger_->Log(4, "%hs: Blocking repack of archive [%ls].", kOp, next->GetArchiveName());
            delete next;
            continue;
          }
          inHand_ = next;
          currentName_ = next->GetArchiveName();
        }
      }
      if (next == nullptr) {
        GenThread::SleepMs(kIdlePollMs);
        continue;
      }
      uint64_t size = inHand_->GetArchiveSize();
      if (size == 0) size = 1;
      const uint64_t percent = inHand_->GetFreeSpace() * 100 / size;
      if (percent < threshold_) {
        logger_->Log(3, "%hs: Archive [%ls] is %I64u%% fragmented. Skipping.", kOp, currentName_,
                     percent);
        GenThread::AutoMutex lock(&blockLock_);
        dropInHand();
        continue;
      }
      logger_->Log(4, "%hs: Archive [%ls] is %I64u%% fragmented. Starting background repack.", kOp,
                   currentName_, percent);
      if (!inHand_->StartRepack()) {
        logger_->Log(1, "%hs: Failed to start repack of archive [%ls]", kOp, currentName_);
        GenThread::AutoMutex lock(&blockLock_);
        dropInHand();
        continue;
      }
    }

    {
      GenThread::AutoMutex lock(&blockLock_);
      if (blockRequested_) {
        logger_->Log(3, "%hs: Aborting repack of archive [%ls]. Block requested.", kOp,
                     currentName_);
        dropInHand();
        continue;
      }
    }

    if (inHand_->IsRepackComplete()) {
      logger_->Log(3, "%hs: Completed repack of archive [%ls]", kOp, currentName_);
      GenThread::AutoMutex lock(&blockLock_);
      dropInHand();
    } else if (!inHand_->StepRepack()) {
      logger_->Log(1, "%hs: Error during repack of archive [%ls]. Aborting.", kOp, currentName_);
      GenThread::AutoMutex lock(&blockLock_);
      dropInHand();
    }
  }

  GenThread::AutoMutex lock(&blockLock_);
  if (inHand_ != nullptr) {
    logger_->Log(3, "%hs: Stopping repack of archive [%ls]. System shutting down.", kOp,
                 currentName_);
    // Dropped like any other, so that a block waiting on it is answered.
    dropInHand();
  }
  threadEnded_ = true;
  blockCondition_.Signal();
}

}  // namespace PatchClient
