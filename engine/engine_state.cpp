#include "engine/engine_state.h"

#include "archive/yav_archive.h"
#include "engine/damaged_archive.h"
#include "engine/repack_controller.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"

namespace PatchClient {

EngineState::EngineState() : pauseCondition_(&mutex_) {}

EngineState::~EngineState() { closeAllPacks(); }

void EngineState::fail(int32_t error, const WideString* text3) {
  status_.state = kStateError;
  status_.errorCode = error;
  if (text3 != nullptr) status_.text3 = *text3;
}

void EngineState::waitWhilePaused() {
  GenThread::AutoMutex lock(&mutex_);
  while (paused_ && !shouldStop()) {
    if (!pauseCondition_.Wait()) break;
  }
}

void EngineState::reportStatus(uint64_t mask) {
  waitWhilePaused();
  if (sink_ != nullptr) sink_->updateStatus(status_, mask);
}

void EngineState::pause() {
  GenThread::AutoMutex lock(&mutex_);
  paused_ = true;
}

void EngineState::resume() {
  GenThread::AutoMutex lock(&mutex_);
  paused_ = false;
  pauseCondition_.Signal();
}

bool EngineState::isPaused() {
  GenThread::AutoMutex lock(&mutex_);
  return paused_;
}

void EngineState::requestAbort() {
  // Set under the lock so a waiter between its check and its wait cannot
  // miss the wake-up.
  GenThread::AutoMutex lock(&mutex_);
  abort_.store(true);
  paused_ = false;
  pauseCondition_.Signal();
}

void EngineState::requestRestart() {
  GenThread::AutoMutex lock(&mutex_);
  restart_.store(true);
  paused_ = false;
  pauseCondition_.Signal();
}

YAV::iYavArchive* EngineState::openPack(const WideString& path, bool create) {
  auto found = openPacks_.find(path);
  if (found != openPacks_.end()) return found->second;
  // A pack handed to the repacker earlier in this process is still open
  // there, and its open shuts out a writer.
  if (repacker_ != nullptr) repacker_->releaseArchive(path);
  if (create) {
    // A pack new to this install may lie in a folder that is new too.
    WideString folder;
    DirName(path, &folder);
    if (!folder.IsEmpty()) MakeDirectories(folder);
  }
  // A copy an earlier run set aside whose rebuild did not finish goes once
  // this rebuild does.
  FileInfo info;
  if (create && !GetFileInfo(path, &info) && GetFileInfo(DamagedArchivePath(path), &info)) {
    setAside_.insert(path);
  }
  // A pack that is there but damaged is set aside here, whatever the
  // patch mode: the comparison then finds it missing and the update
  // builds it again.
  bool setAside = false;
  YAV::iYavArchive* archive = OpenArchiveSettingAsideDamage(path, create ? YAV::kOpenCreate : 0,
                                                            logger_, logger_, &setAside);
  if (setAside) setAside_.insert(path);
  if (archive == nullptr) return nullptr;
  openPacks_[path] = archive;
  return archive;
}

void EngineState::packRebuilt(const WideString& path) {
  auto found = setAside_.find(path);
  if (found == setAside_.end()) return;
  if (RemoveDamagedCopy(path, logger_)) setAside_.erase(found);
}

bool EngineState::closePack(const WideString& path, bool keep) {
  auto found = openPacks_.find(path);
  if (found == openPacks_.end()) return false;
  if (!keep) delete found->second;
  openPacks_.erase(found);
  return true;
}

void EngineState::closeAllPacks() {
  for (auto& pack : openPacks_) delete pack.second;
  openPacks_.clear();
}

bool EngineState::setPackReadOnly(const WideString& path) {
  auto found = openPacks_.find(path);
  if (found == openPacks_.end()) return false;
  if (found->second->SetAccessMode(0)) {
    Logger::Log(logger_, 4, "Reopened archive [%ls] in read-only mode.", path.Text());
    return true;
  }
  Logger::Log(logger_, 1, "Failed to reopen archive [%ls] in read-only mode.", path.Text());
  closePack(path, false);
  return false;
}

}  // namespace PatchClient
