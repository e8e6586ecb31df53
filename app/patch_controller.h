// The patch controller: owns the variable store, the main window, the status
// sink and the engine, starts the self patch and then runs the event loop
// on the main thread until it is told to quit, showing each status snapshot,
// prompting for credentials, reacting to stage ends and completing,
// restarting or launching.
// Threading: run and everything it calls stay on the thread that called run
// (the main thread). The library may call requestPatch and onSettingChanged
// on its own threads; other threads reach the controller only through
// events on its queue.
#ifndef TRELVAN_APP_PATCH_CONTROLLER_H_
#define TRELVAN_APP_PATCH_CONTROLLER_H_

#include <cstdint>
#include <map>
#include <vector>

#include "app/controller_event.h"
#include "app/patcher_config.h"
#include "app/string_table.h"
#include "app/ui_interfaces.h"
#include "app/ui_providers.h"
#include "engine/patch_client.h"
#include "engine/patch_status.h"
#include "engine/variable_store.h"
#include "foundation/condition.h"
#include "foundation/mutex.h"
#include "foundation/logger.h"
#include "foundation/wide_string.h"

namespace OstrelTransgaming {
class TransgamingHelper;
}

namespace Trelvan {

class MainWindow;
class PatchStatusSink;

class PatchController : public IUIController {
 public:
  typedef PatchClient::iPatchClient* (*EngineFactory)(PatchClient::iVariableStore* variables,
                                                      PatchClient::iPatchStatusSink* sink,
                                                      Logger::iLogger* logger);

  // What the controller works with besides the creator and the logger. Left
  // null, the configuration, the string table and the Cider helper are the
  // process-wide ones; the engine comes from `createEngine`
  // (PatchClient::CreatePatchClient in the program), and without one the
  // run fails as when the engine cannot be created.
  struct Environment {
    PatcherConfig* config = nullptr;
    const StringTable* strings = nullptr;
    OstrelTransgaming::TransgamingHelper* cider = nullptr;
    bool noCider = false;  // no Cider helper even when one exists
    EngineFactory createEngine = nullptr;
  };

  // Neither is owned; both must outlive the controller. `logger` may be null.
  PatchController(IUICreator* creator, Logger::iLogger* logger);
  // Deletes what a run left (after a full run, only the main window's
  // listener). Only once the library can call no listener any more.
  ~PatchController() override;

  PatchController(const PatchController&) = delete;
  PatchController& operator=(const PatchController&) = delete;

  void setEnvironment(const Environment& environment) {
    environment_ = environment;
    displayTexts_.clear();
  }
  void setClientVersion(const WideString& version) { clientVersion_ = version; }
  // A headless run: the self patch with a full file check, then quit.
  void setSelfPatchOnly(bool on) { selfPatchOnly_ = on; }

  // Sets up, starts the self patch and handles events until quit; then shuts
  // the engine, the store, the sink and the window down. Returns at once,
  // after cleaning up, when setting up fails.
  void run();

  // Posts a quit event; when the queue refuses it the process ends with 0.
  void requestQuit();

  // IUIController, called by the library on any thread. requestPatch asks a
  // running engine to patch again and returns its answer; otherwise the main
  // thread starts the product patch and the result is whether that was
  // queued. Both answer false once the shut-down has begun, and the
  // shut-down waits for the calls already in progress.
  bool UI_CALL requestPatch() override;
  // Copies the variable `key` into the user variables (removing it when
  // absent or empty) and saves "patch_user.xml"; the result is whether that
  // worked. False, nothing changed, while there is no variable store.
  bool UI_CALL onSettingChanged(const char* key) override;

  // Display helpers, exposed for their tests.
  WideString formatSize(int64_t value) const;
  WideString errorText(uint32_t errorCode) const;
  WideString formatError(const PatchStatus& snapshot) const;

 private:
  // Internal: the library asked for a patch while no run went on.
  static const int32_t kPatchRequested = 100;

  // Where the run stands. Restarting is entered by either countdown and
  // never left.
  enum class Stage : int32_t {
    kSelfPatch = 0,
    kProductPatch = 1,
    kProductDownloading = 2,
    kRestarting = 3,
  };

  // How credentials are obtained; chosen once by initialize.
  enum class AuthMode : int32_t {
    kDialog = 0,
    kStoredCredentials = 1,
    kCommandLineToken = 2,
  };

  // Counts a call of the library in for its lifetime; refused (ok() false)
  // once the shut-down has begun.
  class LibraryCall {
   public:
    explicit LibraryCall(PatchController* controller);
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
    bool ok() const { return ok_; }

   private:
    PatchController* const controller_;
    bool ok_;
  };

  bool initialize();
  void applyOptions();
  void shutdown();
  void handleEvent(ControllerEvent* event);
  void handleStatus(const PatchStatus& snapshot);
  void onPatchComplete();
  void startProductPatch();

  // Display.
  void updateWindowVisibility(const PatchStatus& snapshot);
  void updateProgress(const PatchStatus& snapshot);
  void showError(const PatchStatus& snapshot);
  WideString formatCount(uint64_t value, int32_t state) const;

  // Credentials.
  void onCredentialsNeeded(const PatchStatus& snapshot);
  void promptCredentials();
  void handOver(std::vector<uint8_t>* credentials);
  void openAccountClosedPage();

  // Stage ends, completion, restart and launch.
  void onStageCompleted(const MessageEvent& event);
  bool checkCiderUpdate();
  void showPatchNotes();
  void promptNda();
  void applyCompletionAction();
  void launchProduct();
  void restartSelfPatch(const PatchStatus& snapshot);
  void restartCountdown();
  void countdown();
  void exitForRestart();

  bool inProductPatch() const {
    return stage_ == Stage::kProductPatch || stage_ == Stage::kProductDownloading;
  }
  bool ciderAvailable();
  WideString text(int32_t id) const;
  // text() for the status display, looked up once per key: every progress
  // report would otherwise take the table's kernel lock once per count it
  // shows, and the table no longer changes once the controller runs. Main
  // thread only.
  const WideString& displayText(int32_t id) const;
  void failureBox(int32_t titleId, int32_t textId, int32_t style);

  IUICreator* const creator_;
  Logger::iLogger* const logger_;
  // Guards engine_ and variables_ against the library's threads while the
  // main thread sets them up and tears them down.
  GenThread::Win32Mutex engineMutex_;
  // Under engineMutex_: set when the shut-down begins, and the library's
  // calls in progress, whose end callsDone_ signals.
  bool closing_ = false;
  int callsInProgress_ = 0;
  GenThread::Win32Condition callsDone_;
  Environment environment_;
  ControllerQueue queue_;
  bool quit_ = false;
  MainWindow* mainWindow_ = nullptr;
  // The main window after the shut-down released the library's window.
  MainWindow* closedWindow_ = nullptr;
  PatchClient::iPatchClient* engine_ = nullptr;
  PatchClient::iVariableStore* variables_ = nullptr;
  PatchStatusSink* sink_ = nullptr;
  Stage stage_ = Stage::kSelfPatch;
  WideString statusText_;
  mutable std::map<int32_t, WideString> displayTexts_;
  OstrelTransgaming::TransgamingHelper* cider_ = nullptr;
  AuthMode authMode_ = AuthMode::kDialog;
  bool selfPatchOnly_ = false;
  bool ciderUpdatePending_ = false;
  uint32_t promptCount_ = 0;
  WideString clientVersion_;
  WideString accountName_;
  SettingsProvider settings_;
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_PATCH_CONTROLLER_H_
