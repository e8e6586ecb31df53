/*
 * Drives a patch run from its start to a restart, a launch or a quit. run calls initialize, which
 * builds the variable store, window, sink and engine, and then handles queued events until quit_
 * is set. For a status event handleStatus gets a snapshot of the sink, and stage_ decides whether
 * a finished patch leads to the product patch or to the completion action. The library enters
 * through requestPatch and onSettingChanged, which LibraryCall counts; engineMutex_ guards the
 * pointers they use, and shutdown waits for them before it deletes the engine and the store.
 */
#include "app/patch_controller.h"

#include <cstring>
#include <string>

#include "app/command_line.h"
#include "app/credentials.h"
#include "app/login_dialog.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/nda_dialog.h"
#include "app/patch_status_sink.h"
#include "app/string_keys.h"
#include "app/transgaming_helper.h"
#include "engine/product_list.h"
#include "foundation/file_system.h"
#include "foundation/memory_buffer.h"
#include "foundation/thread.h"
#include "foundation/timer.h"
#include "platform/process.h"

namespace Trelvan {

namespace {

const char kInitialize[] = "Trelvan::PatchController::initialize";
const char kShutdown[] = "Trelvan::PatchController::shutdown";
const char16_t kFullFileCheck[] = u"client.setting.fullfilecheck";
// countdown derives the number it shows from a literal 5, so the two must change together.
const int64_t kCountdownMs = 5000;
// Sleep between two looks at the queue in countdown, which would otherwise spin.
const uint32_t kCountdownPollMs = 10;

bool sameNoCase(const WideString& text, const char16_t* other) {
  return text.CompareNoCase(other) == 0;
}

// Texts the player reads: an absent text shows as nothing there, never as
// the formatter's "(null)", which is meant for logs.
const char16_t* textOrEmpty(const WideString& text) { return text.IsEmpty() ? u"" : text.Text(); }

// A status line with its counts; a line about nothing in particular (no
// file name yet, or any more) shows the counts alone.
WideString countedLine(const WideString& text, const WideString& done, const WideString& total) {
  // With the text "a.dat", "3MB" done and "9MB" in total the line is "a.dat [3MB / 9MB]"; without
  // a text it is "3MB / 9MB".
  WideString line;
  if (text.Length() > 0) {
    line.Format(u"%ls [%ls / %ls]", text, done, total);
  } else {
    line.Format(u"%ls / %ls", done, total);
  }
  return line;
}

// Percent-encodes every byte of the UTF-8 text but the unreserved ones, so
// that a name cannot change the address it is put into.
WideString encodeUrlComponent(const WideString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  const Utf8FromWide utf8(text.Text());
  std::string out;
  for (const char* p = utf8.Get(); *p != 0; ++p) {
    // Unsigned, because a byte from 0x80 up could be negative as a plain char, and c >> 4 would
    // then index before kHex.
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // A space becomes "%20"; an e with an acute accent, C3 A9 in UTF-8, becomes "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return WideString(out.c_str());
}

}  // namespace

// callsDone_ is tied to the mutex that guards callsInProgress_, since shutdown waits on it with
// that mutex held.
PatchController::PatchController(IUICreator* creator, Logger::iLogger* logger)
    : creator_(creator), logger_(logger), callsDone_(&engineMutex_), queue_(false) {}

// Counts a call of the library in, unless the shut-down has begun. The test of closing_ and the
// increment share one lock, so either shutdown finds the call in its count or the call finds
// closing_ set and is refused.
PatchController::LibraryCall::LibraryCall(PatchController* controller) : controller_(controller) {
  GenThread::AutoMutex lock(&controller_->engineMutex_);
  ok_ = !controller_->closing_;
  if (ok_) ++controller_->callsInProgress_;
}

// Counts the call out and wakes shutdown at the last one. A refused call was never counted, so it
// must not lower the count.
PatchController::LibraryCall::~LibraryCall() {
  if (!ok_) return;
  GenThread::AutoMutex lock(&controller_->engineMutex_);
  if (--controller_->callsInProgress_ == 0) controller_->callsDone_.Signal();
}

PatchController::~PatchController() {
  shutdown();
  // Deleted before the queue is drained, so that an event this listener posted late is still freed
  // below.
  delete closedWindow_;
  while (ControllerEvent* event = queue_.Pop(false)) delete event;
}

// Fills in the shared config and string table where the environment gives none, then handles
// events one by one. The handlers do not own an event; it is deleted here after use.
void PatchController::run() {
  if (!environment_.config) environment_.config = &PatcherConfig::instance();
  if (!environment_.strings) environment_.strings = &StringTable::instance();
  if (initialize()) {
    while (!quit_) {
      ControllerEvent* event = queue_.Pop(true);
      // A null from the waiting Pop is not taken as the end; only quit_ ends this loop.
      if (event == nullptr) continue;
      handleEvent(event);
      delete event;
    }
  }
  // Also after a failed start: nothing the engine or the library runs may
  // outlive the objects it reports into.
  shutdown();
  while (ControllerEvent* event = queue_.Pop(false)) delete event;
}

// Builds the parts in the order they need each other: options, window, sink, engine, and last the
// self patch. When a step fails, what has been built stays in the members for shutdown to free.
bool PatchController::initialize() {
  Logger::Log(logger_, 5, "%hs: Setting up UI elements.", kInitialize);
  PatcherConfig* config = environment_.config;
  creator_->setController(this);
  if (!environment_.noCider) {
    cider_ =
        environment_.cider ? environment_.cider : OstrelTransgaming::TransgamingHelper::instance();
  }
  // cider_ must be settled by now, as applyOptions takes the system names from it.
  applyOptions();
  // applyOptions returns nothing; a store that is still null is the sign that it failed.
  if (variables_ == nullptr) return false;
  settings_.bind(variables_);
  creator_->setSettingsProvider(&settings_);

  const WideString language = config->getLanguageName();
  mainWindow_ = new MainWindow(&queue_, creator_);
  mainWindow_->setClientVersion(clientVersion_);
  if (!mainWindow_->create(environment_.strings, language)) return false;

  // The command-line token wins over stored credentials, and these over the dialog. The choice is
  // made once here and followed at each prompt.
  if (config->getCommandLineToken() == 1) {
    authMode_ = AuthMode::kCommandLineToken;
  } else if (config->isAutomatedLogin()) {
    authMode_ = AuthMode::kStoredCredentials;
  } else {
    authMode_ = AuthMode::kDialog;
  }

  sink_ = new PatchStatusSink(&queue_);
  // The engine is given the store and the sink as plain pointers, so both have to outlive it;
  // shutdown deletes it before them.
  PatchClient::iPatchClient* engine =
      environment_.createEngine ? environment_.createEngine(variables_, sink_, logger_) : nullptr;
  if (engine == nullptr) {
    Logger::Log(logger_, 0, "Failed to initialize patch client library.");
    showMessageBox(creator_, WideString(u"Initialization Failed"),
                   WideString(u"Patch client initialization failed."), IUIMessageBox::kNotice);
    return false;
  }
  {
    // requestPatch may read engine_ on a thread of the library, so it is published under the
    // mutex.
    GenThread::AutoMutex lock(&engineMutex_);
    engine_ = engine;
  }

  for (const PatchClient::ModuleOption& option : config->getModuleOptions()) {
    // The config may spell this option in any case; the variable is set under one spelling, with a
    // capital F in PostFix. Other module options are not passed on here.
    if (sameNoCase(option.module, u"http") &&
        sameNoCase(option.option, u"UseRandomNumberPostfix")) {
      variables_->set(u"module.http.UseRandomNumberPostFix", option.value.Text());
    }
  }
  engine_->setVariables(variables_);

  Logger::Log(logger_, 5, "Displaying splash screen.");
  if (!mainWindow_->showSplash(language))
    Logger::Log(logger_, 1, "No acceptable splash screen file found.");
  creator_->setController(this);

  if (ciderAvailable()) {
    const char16_t* os = cider_->getOS();
    if (os != nullptr && WideString(os).CompareNoCase(u"MacOSX") == 0) {
      WideString here;
      WideString folder;
      // When the folder's path cannot be had, setUpdaterDir is not called and the start goes on.
      if (GetCurrentDir(&here) && JoinDirPath(here, WideString(u"cider"), &folder)) {
        folder = NativePath(folder);
        MakeDirectories(folder);
        Logger::Log(logger_, 4, "Setting cider update path to [%ls]", folder);
        cider_->setUpdaterDir(folder);
      }
    }
  }

  Logger::Log(logger_, 5, "%hs: Starting self patch.", kInitialize);
  // In other runs the login branches of promptCredentials may set this variable later.
  if (selfPatchOnly_) variables_->set(kFullFileCheck, u"1");
  if (engine_->startSelfPatch()) {
    mainWindow_->setMode(IUIMainWindow::kSelfPatchRunning);
    return true;
  }
  Logger::Log(logger_, 0, "Self patch failed!");
  failureBox(STR_PATCH_FAILURE, STR_SELFPATCH_FAIL, IUIMessageBox::kNotice);
  return false;
}

// Fills a new store from the system, the language and the config's variables, and publishes it as
// variables_ at the end. Without a store variables_ stays null, which initialize takes as a
// failure.
void PatchController::applyOptions() {
  PatchClient::iVariableStore* variables = PatchClient::CreateVariableStore();
  if (variables == nullptr) return;
  PatcherConfig* config = environment_.config;
  if (ciderAvailable()) {
    const WideString os(cider_->getOS());
    // A system that is neither MacOSX nor Linux keeps this name, while system.os.name still gets
    // the text it reported.
    const char16_t* environmentName = u"unknown";
    if (os.CompareNoCase(u"MacOSX") == 0) {
      environmentName = u"cider";
    } else if (os.CompareNoCase(u"Linux") == 0) {
      environmentName = u"cedega";
    }
    variables->set(u"system.os.name", os.Text());
    variables->set(u"system.environment.name", environmentName);
  } else {
    variables->set(u"system.os.name", u"win32");
    variables->set(u"system.environment.name", u"win32");
  }
  variables->set(u"user.prefs.language", config->getLanguageName().Text());
  // The order matters for a name in both lists: the user's value is set after the system's.
  for (const auto& variable : config->getSystemVariables()) {
    variables->set(variable.first.Text(), variable.second.Text());
  }
  for (const auto& variable : config->getUserVariables()) {
    variables->set(variable.first.Text(), variable.second.Text());
  }
  // Published only when filled: a half-filled store would make a setting
  // change of the library remove a stored setting not copied yet.
  GenThread::AutoMutex lock(&engineMutex_);
  variables_ = variables;
}

// Takes everything down in a fixed order: refuse new library calls, detach from the library, wait
// for the calls already inside, end the engine, then free the store and the sink and release the
// window. Both run and the destructor call it; once the four members tested below are null it
// returns early.
void PatchController::shutdown() {
  {
    // The library's threads may be inside requestPatch or onSettingChanged
    // right now; what they use stays until they have left, and later calls
    // are refused.
    GenThread::AutoMutex lock(&engineMutex_);
    closing_ = true;
  }
  if (engine_ == nullptr && variables_ == nullptr && sink_ == nullptr && mainWindow_ == nullptr)
    return;
  Logger::Log(logger_, 5, "%hs: Cleaning up.", kShutdown);
  // The library keeps its pointers to us past the run; from here on it must
  // find neither the controller nor the store behind them.
  creator_->setController(nullptr);
  creator_->setSettingsProvider(nullptr);
  settings_.bind(nullptr);
  {
    GenThread::AutoMutex lock(&engineMutex_);
    // Wait gives up the mutex while it sleeps, so that a LibraryCall can leave, and the count is
    // tested again after each wake-up. A failing Wait ends the waiting instead of looping on.
    while (callsInProgress_ > 0) {
      if (!callsDone_.Wait()) break;
    }
  }
  PatchClient::iPatchClient* engine = engine_;
  if (engine != nullptr) {
    engine->abort();
    {
      // Only the pointer is cleared under the mutex. The delete comes after the block, so that
      // engineMutex_ is not held while the destructor waits for the engine thread.
      GenThread::AutoMutex lock(&engineMutex_);
      engine_ = nullptr;
    }
    // Its destructor waits for the engine thread, so after it nothing
    // reports into the sink any more.
    delete engine;
  }
  PatchClient::iVariableStore* variables = variables_;
  {
    GenThread::AutoMutex lock(&engineMutex_);
    variables_ = nullptr;
  }
  delete variables;
  delete sink_;
  sink_ = nullptr;
  // The library's window goes now; the listener behind it stays as long as
  // the controller, for a click of the library's threads on its way in.
  if (mainWindow_ != nullptr) {
    mainWindow_->release();
    delete closedWindow_;
    closedWindow_ = mainWindow_;
    mainWindow_ = nullptr;
  }
}

// Asks for the end of the run and returns at once: quit_ is set only when handleEvent reaches the
// event, so a caller has to stop its own work by itself.
void PatchController::requestQuit() {
  if (!postEvent(&queue_, new ControllerEvent(ControllerEvent::kQuit))) {
    platform::GetProcessControl()->ExitProcess(0);
  }
}

// Asks a running engine to restart, or else has the main thread start the product patch. True
// means that the request was passed on, not that a patch has begun.
bool PatchController::requestPatch() {
  // Its destructor takes engineMutex_, so it is declared outside the block below: the lock there
  // is let go first.
  const LibraryCall call(this);
  if (!call.ok()) return false;
  {
    GenThread::AutoMutex lock(&engineMutex_);
    if (engine_ == nullptr) return false;
    if (engine_->isRunning()) return engine_->requestRestart();
  }
  // The product patch touches the window and the controller's state, which
  // belong to the main thread: it starts there.
  return postEvent(&queue_, new ControllerEvent(kPatchRequested));
}

// Carries one changed setting from the variable store into the user's config and saves it; an
// empty value removes the stored one. The result is that of the save, or false when nothing could
// be looked up.
bool PatchController::onSettingChanged(const char* key) {
  const LibraryCall call(this);
  if (!call.ok()) return false;
  if (key == nullptr || environment_.config == nullptr) return false;
  const WideString name(key);
  WideString value;
  {
    GenThread::AutoMutex lock(&engineMutex_);
    // Without a store (before the start, during the shut-down) the value is
    // unknown, not empty: removing the stored setting would lose it.
    if (variables_ == nullptr) return false;
    // Copied out under the lock, so that the config is written without holding up other users of
    // engineMutex_.
    value = variables_->get(name.Text());
  }
  if (value.Length() == 0) {
    environment_.config->removeUserVariable(name);
  } else {
    environment_.config->setUserVariable(name, value);
  }
  return environment_.config->saveUserConfig();
}

// Handles one event, which stays the caller's. Both the main loop and countdown call it, so a
// handler can run nested inside another one.
void PatchController::handleEvent(ControllerEvent* event) {
  switch (event->getType()) {
    case ControllerEvent::kQuit:
      if (engine_ != nullptr) engine_->abort();
      quit_ = true;
      break;
    case ControllerEvent::kLaunch: launchProduct(); break;
    case ControllerEvent::kMessage: onStageCompleted(*static_cast<MessageEvent*>(event)); break;
    case ControllerEvent::kStatusChanged:
      if (sink_ != nullptr) {
        // The status is read when the event is handled, not when it was posted, so several queued
        // events may show the same state.
        PatchStatus snapshot;
        sink_->snapshot(&snapshot);
        handleStatus(snapshot);
      }
      break;
    case kPatchRequested:
      // A restart is under way: a new patch would only put the engine out of
      // the state the restart needs.
      if (engine_ == nullptr || stage_ == Stage::kRestarting) break;
      // Asked again on this thread, as the engine may have started since requestPatch looked.
      if (engine_->isRunning()) {
        engine_->requestRestart();
      } else {
        startProductPatch();
      }
      break;
    default: break;
  }
}

// Shows one snapshot. The cases that break go on to updateProgress, with statusText_ as the state
// line; those that return have put up a text of their own, which a progress line would overwrite.
void PatchController::handleStatus(const PatchStatus& snapshot) {
  if (snapshot.credentialsNeeded) {
    onCredentialsNeeded(snapshot);
    return;
  }
  updateWindowVisibility(snapshot);
  statusText_.Clear();
  switch (snapshot.state) {
    case PatchClient::kStateCreated:
    case PatchClient::kStateInitialized: statusText_ = displayText(STR_STAT_INITIALIZE); break;
    case PatchClient::kStateValidating: statusText_ = displayText(STR_STAT_VALIDATE); break;
    case PatchClient::kStateDefragmenting: statusText_ = displayText(STR_STAT_DEFRAGMENT); break;
    case PatchClient::kStateDetermining: statusText_ = displayText(STR_STAT_MANIFEST); break;
    case PatchClient::kStateComparing: statusText_ = displayText(STR_STAT_CALC_PATCH); break;
    case PatchClient::kStateUpdatingLoose:
    case PatchClient::kStateUpdatingPacked: statusText_ = displayText(STR_STAT_PATCH); break;
    // This may change stage_ and statusText_, and updateProgress below then works with the new
    // values.
    case PatchClient::kStateComplete: onPatchComplete(); break;
    case PatchClient::kStateRestartPatcher: restartSelfPatch(snapshot); return;
    case PatchClient::kStateRestartIntoLaunch: restartCountdown(); return;
    case PatchClient::kStateRestartIntoCopy: exitForRestart(); break;
    case PatchClient::kStateError:
      showError(snapshot);
      requestQuit();
      return;
    case PatchClient::kStateIncomplete: statusText_ = displayText(STR_STAT_PATCH_INCOMP); break;
    case PatchClient::kStateCompleteNoLaunch:
      statusText_ = displayText(STR_STAT_PROD_DISABLED);
      break;
    default: break;
  }
  updateProgress(snapshot);
}

// The engine reports the end of the self patch and of the product patch with the same state;
// stage_ tells which one it was.
void PatchController::onPatchComplete() {
  if (stage_ == Stage::kSelfPatch) {
    Logger::Log(logger_, 5, "Self patch completed.");
    mainWindow_->setMode(IUIMainWindow::kSelfPatchDone);
    if (selfPatchOnly_) {
      Logger::Log(logger_, 3, "Running under self-patch only directive. Exiting on completion.");
      requestQuit();
      return;
    }
    // Changed before the start, so that whatever the product patch reports is handled as its own.
    stage_ = Stage::kProductPatch;
    startProductPatch();
    statusText_ = text(STR_STAT_START_PROD);
  } else if (inProductPatch()) {
    Logger::Log(logger_, 5, "Product patch completed.");
    statusText_ = text(STR_STAT_PATCH_COMPLETE);
    mainWindow_->setMode(IUIMainWindow::kProductComplete);
    mainWindow_->productComplete();
    mainWindow_->show();
    applyCompletionAction();
  }
}

// Starts the main patch, with product 0 of the list when none is set. Both failures show a box and
// return without a quit, so the window stays open.
void PatchController::startProductPatch() {
  Logger::Log(logger_, 5, "Starting main product patch.");
  mainWindow_->beginProductPatch();
  // promptCredentials shows the invalid-login text once this is above 0, so a new patch begins
  // with the plain prompt.
  promptCount_ = 0;
  if (!engine_->hasMainProduct()) {
    PatchClient::iProductList* products = engine_->getProductList();
    if (products == nullptr || !engine_->selectProduct(0)) {
      Logger::Log(logger_, 0, "No product configured. No product list available. Failing patch.");
      failureBox(STR_PATCH_FAILURE, STR_NO_PROD_LIST, IUIMessageBox::kNotice);
      return;
    }
  }
  if (!engine_->startMainPatch()) {
    // Otherwise the window would wait for a patch that never runs.
    Logger::Log(logger_, 0, "Main product patch could not be started.");
    failureBox(STR_PATCH_FAILURE, STR_ERR_CANNOT_SPAWN_THREAD, IUIMessageBox::kNotice);
  }
}

// ---- Display

void PatchController::updateWindowVisibility(const PatchStatus& snapshot) {
  // This method can only show the window; the login and NDA prompts are what hide it during a run.
  if (mainWindow_->isShown()) return;
  if (stage_ == Stage::kSelfPatch) {
    // The self patch shows the window only once it writes files.
    if (snapshot.state == PatchClient::kStateUpdatingLoose ||
        snapshot.state == PatchClient::kStateUpdatingPacked) {
      mainWindow_->show();
    }
  } else if (inProductPatch()) {
    // Compares the order of the state values, as formatCount does, so a new state must be numbered
    // with both in mind.
    if (snapshot.state >= PatchClient::kStateDetermining) mainWindow_->show();
  }
}

void PatchController::updateProgress(const PatchStatus& snapshot) {
  // Happens once, with the first progress counted: after it stage_ no longer matches.
  if (stage_ == Stage::kProductPatch && snapshot.overallDone > 0) {
    mainWindow_->setMode(IUIMainWindow::kProductDownloading);
    stage_ = Stage::kProductDownloading;
  }
  float p;
  // A finished product patch shows full bars whatever its counts say. With nothing to fetch they
  // may be 0 of 0, which the other branch would show as 0 percent.
  if (snapshot.state == PatchClient::kStateComplete && inProductPatch()) {
    mainWindow_->setProgress1(100);
    mainWindow_->setProgress2(100);
    p = 100;
  } else {
    // A total of 0 is taken as 1, so that 0 of 0 gives 0 and not the result of a division by zero.
    const uint64_t stepTotal = snapshot.stepTotal == 0 ? 1 : snapshot.stepTotal;
    const uint64_t overallTotal = snapshot.overallTotal == 0 ? 1 : snapshot.overallTotal;
    // Multiplied as integers and divided as double: 512 of 2048 gives 51200 / 2048 = 25.
    const float step = static_cast<float>(static_cast<double>(snapshot.stepDone * 100) / stepTotal);
    p = static_cast<float>(static_cast<double>(snapshot.overallDone * 100) / overallTotal);
    mainWindow_->setProgress1(step);
    mainWindow_->setProgress2(p);
  }

  float last;
  // The title is rewritten only after a move of a full point: with 40 shown last, 40.6 is skipped
  // while 39 and 41 are written. 100 is written each time, since otherwise a title last set at
  // 99.5 would never reach it.
  if (!(mainWindow_->lastPercentage(&last) && last - 1 < p && p < last + 1 && p < 100)) {
    WideString title;
    title.Format(u"%1.0f%% ", static_cast<double>(p));
    title.Append(mainWindow_->title());
    mainWindow_->setText(IUIMainWindow::kTitleLine, title);
    mainWindow_->setLastPercentage(p);
  }

  WideString line;
  if (snapshot.overallDone > 0) {
    line = countedLine(statusText_, formatCount(snapshot.overallDone, snapshot.state),
                       formatCount(snapshot.overallTotal, snapshot.state));
  } else {
    line = statusText_;
  }
  mainWindow_->setText(IUIMainWindow::kStateLine, line);

  // At completion text2 is empty while the step still counts its bytes.
  if (snapshot.stepDone > 0) {
    line = countedLine(snapshot.text2, formatCount(snapshot.stepDone, snapshot.state),
                       formatCount(snapshot.stepTotal, snapshot.state));
  } else {
    line = snapshot.text2;
  }
  mainWindow_->setText(IUIMainWindow::kStepLine, line);
}

WideString PatchController::formatCount(uint64_t value, int32_t state) const {
  const int64_t count = static_cast<int64_t>(value);
  // From the update states on, the counts are bytes.
  if (state >= PatchClient::kStateUpdatingLoose) return formatSize(count);
  WideString out;
  out.Format(u"%I64d", count);
  return out;
}

// Divides by 1024 while the value is above 0x4FFF, which is 20479, and drops the fractions. 20479
// stays in the first unit, 20480 becomes 20 of the second, and 50000000 becomes 48828 and then 47
// of the third. The test of unit keeps the index inside kUnits.
WideString PatchController::formatSize(int64_t value) const {
  static const int32_t kUnits[] = {STR_BYTE, STR_KILOBYTE, STR_MEGABYTE, STR_GIGABYTE,
                                   STR_TERABYTE};
  int unit = 0;
  while (value > 0x4FFF && unit < 4) {
    value /= 1024;
    ++unit;
  }
  WideString out;
  out.Format(u"%I64d%ls", value, displayText(kUnits[unit]));
  return out;
}

// Maps an engine error code to a text, which formatError uses as a format. Codes 1 and 2 share
// one, and a code without a case, such as 3 or 13, gives STR_ERR_UNKNOWN. onCredentialsNeeded
// tests 20 to 22 as well, so the two must agree.
WideString PatchController::errorText(uint32_t errorCode) const {
  int32_t id;
  switch (errorCode) {
    case 1:
    case 2: id = STR_ERR_WRITE_FAILED; break;
    case 4: id = STR_ERR_CANNOT_SPAWN_THREAD; break;
    case 5: id = STR_ERR_FILE_RETRIEVE_FAILED; break;
    case 6: id = STR_ERR_FILE_CHECK_FAILED; break;
    case 7: id = STR_ERR_MANIFEST_INVALID; break;
    case 8: id = STR_ERR_DISK_FULL; break;
    case 9: id = STR_ERR_RESTART_FAILED; break;
    case 10: id = STR_ERR_LAUNCHPROG_MISSING; break;
    case 11: id = STR_ERR_LAUNCHPROG_CHECK_FAILED; break;
    case 12: id = STR_ERR_LAUNCHPROG_LAUNCH_FAILED; break;
    case 14: id = STR_ERR_DUPLICATE_INSTANCE; break;
    case 16: id = STR_ERR_PATCH_TOO_BIG; break;
    case 18: id = STR_ERR_INVALID_CONFIG; break;
    case 19: id = STR_TOO_MANY_LOGINS; break;
    case 20: id = STR_ERR_ACCT_TERMINATED; break;
    case 21: id = STR_ERR_ACCT_SUSPENDED; break;
    case 22: id = STR_ERR_ACCT_EXPIRED; break;
    case 23: id = STR_ERR_NETWORK_FAILURE; break;
    default: id = STR_ERR_UNKNOWN; break;
  }
  return text(id);
}

WideString PatchController::formatError(const PatchStatus& snapshot) const {
  WideString detail;
  // Made into a text first, so that both arguments are strings: the file's text comes first, this
  // number second.
  detail.Format(u"%u", snapshot.detail);
  // The format comes from the string table: the formatter never reads past
  // the two texts given, whatever it asks for. Account errors concern no
  // file: text3 is absent then.
  WideString out;
  out.Format(errorText(static_cast<uint32_t>(snapshot.errorCode)).Text(),
             textOrEmpty(snapshot.text3), detail);
  return out;
}

// Blocks in the box until the player closes it. It does not end the run: handleStatus asks for a
// quit afterwards, while onCredentialsNeeded goes on to a new prompt for codes 20 and 21.
void PatchController::showError(const PatchStatus& snapshot) {
  statusText_ = text(STR_STAT_PATCH_ERROR);
  mainWindow_->setText(IUIMainWindow::kStateLine, statusText_);
  mainWindow_->setText(IUIMainWindow::kStepLine, statusText_);
  showMessageBox(creator_, text(STR_STAT_PATCH_ERROR), formatError(snapshot),
                 IUIMessageBox::kErrorNotice);
  mainWindow_->show();
}

// ---- Credentials

void PatchController::onCredentialsNeeded(const PatchStatus& snapshot) {
  // Cleared before the prompt, or the next status event would ask for credentials again.
  sink_->clearCredentialsFlag();
  switch (snapshot.errorCode) {
    case 20:
    case 21: showError(snapshot); break;
    case 22:
      showError(snapshot);
      openAccountClosedPage();
      // An orderly end rather than an abrupt one: the engine and the
      // background repack may be writing files right now.
      requestQuit();
      return;
    default: break;
  }
  promptCredentials();
}

void PatchController::openAccountClosedPage() {
  WideString url;
  // The login branches of promptCredentials set accountName_; the command-line token branch does
  // not.
  url.Format(text(STR_ACCOUNT_CLOSED_URL).Text(), encodeUrlComponent(accountName_));
  // Only the first 8 or 7 characters are compared, in any case. The format comes from the string
  // table, so a text there that is no web address is logged and not handed to the system.
  if (url.CompareNoCaseN(u"https://", 8) != 0 && url.CompareNoCaseN(u"http://", 7) != 0) {
    Logger::Log(logger_, 1, "Account page [%ls] is no web address; not opened.", url);
    return;
  }
  const Utf8FromWide address(url.Text());
  platform::GetProcessControl()->OpenUrl(address.Get());
}

// Gets credentials in the way authMode_ names and passes them on through handOver. The token and
// the stored login need no answer; the dialog blocks until the player gives one. Each way out
// without credentials asks for a quit, so the engine is not resumed with none.
void PatchController::promptCredentials() {
  Logger::Log(logger_, 5, "Prompting for credentials.");
  PatcherConfig* config = environment_.config;
  std::vector<uint8_t> credentials;
  if (authMode_ == AuthMode::kCommandLineToken) {
    const std::vector<WideString> arguments = getProcessArguments();
    // Entry 1 is read as the token below, so with fewer than two entries there is nothing to send.
    if (arguments.size() < 2) {
      Logger::Log(logger_, 1, "Missing auth token on command line. Aborting.");
      failureBox(STR_PATCH_FAILURE, STR_ERR_RUN_FROM_LAUNCHER, IUIMessageBox::kErrorNotice);
      requestQuit();
      return;
    }
    buildTokenCredentials(arguments[1], &credentials);
    handOver(&credentials);
    return;
  }
  if (authMode_ == AuthMode::kStoredCredentials) {
    // Set before handOver, which resumes the engine. This branch writes both values, while the
    // dialog branch only turns the check on.
    variables_->set(kFullFileCheck, config->isFullFileCheck() ? u"1" : u"0");
    const WideString name = config->getLoginName();
    buildLoginCredentials(name, config->getPassword(), &credentials);
    handOver(&credentials);
    accountName_ = name;
    return;
  }
  LoginDialog dialog(creator_, &queue_);
  if (!dialog.create(environment_.strings)) {
    requestQuit();
    return;
  }
  // The count is the number of times credentials were handed over since the product patch started,
  // so being asked again is shown as an invalid login.
  if (promptCount_ > 0) dialog.setText(IUILoginDialog::kPrompt, text(STR_INVALID_LOGIN));
  // Shown again only after the hand-over; a refused login leaves it hidden on the way to the quit.
  mainWindow_->hide();
  dialog.run(config);
  if (!dialog.isAccepted()) {
    Logger::Log(logger_, 1, "Credentials entry refused.");
    requestQuit();
    return;
  }
  if (config->isFullFileCheck()) variables_->set(kFullFileCheck, u"1");
  // Taken from the dialog and not from the config, where run keeps the name only when the save box
  // is ticked.
  const WideString name = dialog.getLoginName();
  buildLoginCredentials(name, dialog.getPassword(), &credentials);
  handOver(&credentials);
  accountName_ = name;
  mainWindow_->show();
  dialog.release();
}

// Lends the engine the credentials in a buffer, overwrites that buffer and the caller's vector,
// and resumes the engine. The buffer dies with the inner block, so no pointer to it may be kept
// beyond setCredentials.
void PatchController::handOver(std::vector<uint8_t>* credentials) {
  {
    DataIO::DataMemoryBuffer buffer(static_cast<int64_t>(credentials->size()));
    // data() of an empty vector may be null, which memcpy must not be given even for 0 bytes.
    if (!credentials->empty())
      std::memcpy(buffer.GetData(), credentials->data(), credentials->size());
    engine_->setCredentials(&buffer);
    // Volatile, so that the compiler cannot drop writes to memory that is about to be freed.
    volatile uint8_t* bytes = buffer.GetData();
    for (int64_t i = 0; i < buffer.GetSize(); ++i) bytes[i] = 0;
  }
  wipeCredentials(credentials);
  ++promptCount_;
  engine_->resume();
}

// ---- Stage ends, completion, restart and launch

void PatchController::onStageCompleted(const MessageEvent& event) {
  if (event.getSubtype() != MessageEvent::kStageCompleted) return;
  const WideString& name = event.getStage();
  // Taken during a restart too, as countdown still handles events: the check may set
  // ciderUpdatePending_, which exitForRestart reads once the seconds are up.
  if ((stage_ == Stage::kSelfPatch || stage_ == Stage::kRestarting) && sameNoCase(name, u"cider")) {
    Logger::Log(logger_, 4, "Cider stage completed, checking for cider patch");
    checkCiderUpdate();
  } else if (inProductPatch()) {
    if (sameNoCase(name, u"notes")) {
      showPatchNotes();
    } else if (sameNoCase(name, u"nda")) {
      promptNda();
    }
  }
}

// True when the patch may go on. An update that passes the check is not run now, only noted in
// ciderUpdatePending_ for exitForRestart; one that fails it shows a box and ends the run.
bool PatchController::checkCiderUpdate() {
  if (!ciderAvailable()) {
    Logger::Log(logger_, 4, "Not running on Cider, skipping cider update check.");
    return true;
  }
  if (!cider_->isCiderUpdateRequired()) {
    Logger::Log(logger_, 4, "No Cider update required.");
    return true;
  }
  if (cider_->verifyUpdateIntegrity()) {
    Logger::Log(logger_, 3, "Cider update available. Will update on exit.");
    ciderUpdatePending_ = true;
    return true;
  }
  Logger::Log(logger_, 0, "Cider update failed verification. Cannot continue patch!");
  failureBox(STR_PATCH_FAILURE, STR_ERR_CIDER_PATCH_CORRUPT, IUIMessageBox::kErrorNotice);
  requestQuit();
  return false;
}

void PatchController::showPatchNotes() {
  Logger::Log(logger_, 5, "Displaying patch notes.");
  if (!mainWindow_->showNotes(environment_.config->getLanguageName())) {
    Logger::Log(logger_, 1, "No acceptable patch notes file found.");
  }
}

// Resumes the engine only after the player has accepted; a refusal and a dialog that cannot be
// created both end the run.
void PatchController::promptNda() {
  Logger::Log(logger_, 5, "Prompting for NDA");
  // Comes before create, which may read the NDA text out of this same archive.
  engine_->blockRepack(u"nda.yav");
  NdaDialog dialog(creator_, &queue_, environment_.strings);
  if (dialog.create(environment_.config->getLanguageName())) {
    mainWindow_->hide();
    dialog.run();
    if (dialog.isAccepted()) {
      Logger::Log(logger_, 3, "NDA accepted.");
      mainWindow_->show();
      engine_->resume();
    } else {
      Logger::Log(logger_, 0, "NDA rejected.");
      requestQuit();
    }
  } else {
    Logger::Log(logger_, 0, "NDA interface failed initialization.");
    failureBox(STR_PATCH_FAILURE, STR_ERR_NDA_MISSING, IUIMessageBox::kNotice);
    requestQuit();
  }
  dialog.release();
}

void PatchController::applyCompletionAction() {
  switch (environment_.config->getCompletionAction()) {
    // Posted and not called directly, so that the finished status is still put on the window
    // before the launch begins.
    case kCompletionPlay: postEvent(&queue_, new ControllerEvent(ControllerEvent::kLaunch)); break;
    case kCompletionExit: requestQuit(); break;
    default: break;
  }
}

void PatchController::launchProduct() {
  if (engine_ == nullptr) return;
  const std::vector<WideString> arguments = getProcessArguments();
  // These point into the strings of arguments, which must stay alive and unchanged until the call
  // is over.
  const std::vector<const char16_t*> pointers = argumentPointers(arguments);
  // A return from launch is taken as a failure: the box and the quit below follow without a test
  // of any result.
  engine_->launch(pointers.data(), static_cast<int>(pointers.size()));
  failureBox(STR_PATCH_FAILURE, STR_ERR_LAUNCHPROG_LAUNCH_FAILED, IUIMessageBox::kErrorNotice);
  requestQuit();
}

void PatchController::restartSelfPatch(const PatchStatus& snapshot) {
  (void)snapshot;
  Logger::Log(logger_, 5, "Restarting self patch due to 'patch restart' state.");
  // countdown handles events itself, so another restart status can arrive while it runs; this
  // keeps a second countdown from starting inside the first.
  if (stage_ == Stage::kRestarting) return;
  stage_ = Stage::kRestarting;
  statusText_ = text(STR_STAT_RESTART_PATCH);
  mainWindow_->setText(IUIMainWindow::kStepLine, statusText_);
  countdown();
}

// Counts down as restartSelfPatch does, under the same guard, but leaves the step line as it is.
void PatchController::restartCountdown() {
  if (stage_ == Stage::kRestarting) return;
  stage_ = Stage::kRestarting;
  countdown();
}

// Shows the seconds left, handles events meanwhile and then leaves through exitForRestart. It runs
// inside an event handler, so the main loop stands still until it returns.
void PatchController::countdown() {
  Clock::iTimer* timer = Clock::CreateWin32Timer();
  if (timer == nullptr) return;
  timer->Start();
  timer->Reset();
  // Differs from every number shown, so the first pass writes the line.
  int32_t shownSeconds = -1;
  int64_t elapsed = timer->Elapsed();
  while (!quit_ && elapsed < kCountdownMs) {
    // 0 to 999 ms give 5, 1000 gives 4 and 4999 gives 1; 0 is never shown, as the loop ends at
    // 5000.
    const int32_t remaining = static_cast<int32_t>(5 - elapsed / 1000);
    if (remaining != shownSeconds) {
      WideString line;
      line.Format(text(STR_STAT_RESTART_pD).Text(), remaining);
      mainWindow_->setText(IUIMainWindow::kStateLine, line);
      shownSeconds = remaining;
    }
    // Quit and status changes still work while the seconds run down. What
    // is queued behind a quit is left unhandled, as in the main loop.
    while (!quit_) {
      ControllerEvent* event = queue_.Pop(false);
      if (event == nullptr) break;
      handleEvent(event);
      delete event;
    }
    GenThread::SleepMs(kCountdownPollMs);
    elapsed = timer->Elapsed();
  }
  delete timer;
  // A quit that came in during the seconds cancels the restart.
  if (!quit_) exitForRestart();
}

// Gives way to the cider updater when an update is pending, else to a new start of the patcher;
// never to both. A return from either call is taken as a failure, so an error box and a quit
// follow it. Without an engine the second path goes straight to its box.
void PatchController::exitForRestart() {
  if (ciderUpdatePending_ && cider_ != nullptr) {
    Logger::Log(logger_, 3, "Exiting to Cider update.");
    cider_->runUpdateAtExit();
    Logger::Log(logger_, 0, "Cider update exit failed!");
    failureBox(STR_PATCH_FAILURE, STR_ERR_CIDER_PATCH_FAILED, IUIMessageBox::kErrorNotice);
    requestQuit();
    return;
  }
  if (engine_ != nullptr) {
    const std::vector<WideString> arguments = getProcessArguments();
    const std::vector<const char16_t*> pointers = argumentPointers(arguments);
    engine_->restartPatcher(pointers.data(), static_cast<int>(pointers.size()));
  }
  failureBox(STR_PATCH_FAILURE, STR_ERR_RESTART_FAILED, IUIMessageBox::kErrorNotice);
  requestQuit();
}

// ---- Helpers

bool PatchController::ciderAvailable() { return cider_ != nullptr && cider_->isAvailable(); }

WideString PatchController::text(int32_t id) const { return environment_.strings->get(id); }

// Looks a text up once and keeps it, as status lines ask for the same few again and again. The
// cache is filled without a lock, so calls belong on the main thread.
const WideString& PatchController::displayText(int32_t id) const {
  auto found = displayTexts_.find(id);
  if (found == displayTexts_.end()) found = displayTexts_.emplace(id, text(id)).first;
  return found->second;
}

// Blocks until the box is closed and does not end the run; callers that want that call requestQuit
// afterwards.
void PatchController::failureBox(int32_t titleId, int32_t textId, int32_t style) {
  showMessageBox(creator_, text(titleId), text(textId), style);
}

}  // namespace Trelvan
