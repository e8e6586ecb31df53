// What every phase of a patch run shares on the engine thread: the status
// record and its sink, the pause, abort and restart flags, the patch mode,
// the launch file with its check data and the packs opened during the run.
// Threading: the engine thread owns everything here except the flags;
// pause, resume, requestAbort and requestRestart may be called from any
// thread.
#ifndef TRELVAN_ENGINE_ENGINE_STATE_H_
#define TRELVAN_ENGINE_ENGINE_STATE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "engine/patch_status.h"
#include "engine/signature_blob.h"
#include "foundation/condition.h"
#include "foundation/mutex.h"
#include "foundation/wide_string.h"

namespace Logger {
class iLogger;
}
namespace YAV {
class iYavArchive;
}

namespace PatchClient {

class iVariableStore;
class RepackController;

enum PatchMode : int32_t {
  kPatchModeDefault = 0,
  kPatchModeQuick = 1,
  kPatchModeFull = 2,
};

// The report of every field but the state.
constexpr uint64_t kProgressReport = kFullReport & ~uint64_t(kFieldState);

class EngineState {
 public:
  EngineState();
  // Closes every open pack. Requires that no thread waits in
  // waitWhilePaused.
  ~EngineState();

  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Neither is owned; both may be null.
  void setLogger(Logger::iLogger* logger) { logger_ = logger; }
  Logger::iLogger* logger() const { return logger_; }
  void setSink(iPatchStatusSink* sink) { sink_ = sink; }
  iPatchStatusSink* sink() const { return sink_; }
  void setVariables(iVariableStore* variables) { variables_ = variables; }
  iVariableStore* variables() const { return variables_; }
  // Not owned; may be null. Gives back a pack it holds before openPack opens
  // that file.
  void setRepacker(RepackController* repacker) { repacker_ = repacker; }

  PatchStatus& status() { return status_; }
  // Sets state 12, the error and text3 (kept when `text3` is null).
  void fail(int32_t error, const WideString* text3 = nullptr);

  // Holds while paused, until resume, abort or restart.
  void waitWhilePaused();
  // waitWhilePaused, then hands the status with `mask` to the sink.
  void reportStatus(uint64_t mask = kFullReport);

  void pause();
  // Ends the pause and wakes every thread held in waitWhilePaused.
  void resume();
  bool isPaused();

  // Final: nothing clears it. Also ends a pause.
  void requestAbort();
  bool isAborted() const { return abort_.load(); }
  // Set by the application, cleared by the engine thread at each product
  // pass. Setting it also ends a pause.
  void requestRestart();
  void clearRestart() { restart_.store(false); }
  bool isRestartRequested() const { return restart_.load(); }
  // Abort or restart: the current pass is to end at its next check.
  bool shouldStop() const { return abort_.load() || restart_.load(); }

  int32_t patchMode() const { return patchMode_; }
  void setPatchMode(int32_t mode) { patchMode_ = mode; }

  // "client.setting.fullfilecheck" was "1" for the current product.
  bool fullCheckAsked = false;
  // The current stage's "verifyunpacked".
  bool verifyUnpacked = true;
  bool launchDisabled = false;
  // Threads that check files ahead of the engine thread in a comparison;
  // 0: one per processor.
  uint32_t checkWorkers = 0;
  WideString launchFile;
  SignatureBlob launchCheckData;

  // The open pack at `path`; else has the repacker let go of that file,
  // opens it (creating it when missing and `create` is set) and keeps it
  // open. A file there whose content is damaged is first set aside (see
  // damaged_archive.h), so it counts as missing. Null when it cannot be
  // opened.
  YAV::iYavArchive* openPack(const WideString& path, bool create);
  // The pack at `path` was built again and holds all it must: the copy of
  // it set aside as damaged (by this process, or by an earlier run when
  // this one had to create the pack) is removed.
  void packRebuilt(const WideString& path);
  // False when `path` is not open. Else forgets the pack and, unless
  // `keep` is set, destroys it.
  bool closePack(const WideString& path, bool keep);
  void closeAllPacks();
  // Switches the open pack at `path` to read-only; when that fails the pack
  // is closed. False when it is not open or the switch failed.
  bool setPackReadOnly(const WideString& path);
  size_t openPackCount() const { return openPacks_.size(); }

 private:
  Logger::iLogger* logger_ = nullptr;
  iPatchStatusSink* sink_ = nullptr;
  iVariableStore* variables_ = nullptr;
  RepackController* repacker_ = nullptr;
  PatchStatus status_;
  int32_t patchMode_ = kPatchModeDefault;

  GenThread::Win32Mutex mutex_;
  GenThread::Win32Condition pauseCondition_;
  bool paused_ = false;  // under mutex_
  std::atomic<bool> abort_{false};
  std::atomic<bool> restart_{false};

  std::map<WideString, YAV::iYavArchive*> openPacks_;
  // Packs whose damaged copy lies beside them until they are rebuilt.
  std::set<WideString> setAside_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_ENGINE_STATE_H_
