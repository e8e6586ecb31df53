/*
 * Carries one run of the patch client from the arguments to the exit code. runTrelvan calls
 * parseCommandLine, which settles the configuration and creates the logger, and then run, which
 * relies on both. run checks the program's paths, creates the Cider helper, loads the strings,
 * binds the user interface and hands control to the patch controller. The string table and the
 * helper are given up at the end of run, while the binding, controller, file provider and logger
 * stay until cleanup.
 */
#include "app/trelvaner.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/message_box.h"
#include "app/string_keys.h"
#include "app/string_table.h"
#include "app/transgaming_helper.h"
#include "app/ui_providers.h"
#include "engine/patch_client.h"
#include "foundation/file_system.h"
#include "foundation/log_file.h"
#include "login/login_module.h"
#include "platform/file_version.h"

namespace Trelvan {

namespace {

const char kSetClientVersion[] = "Trelvaner::setClientVersion";

}  // namespace

Trelvaner::Trelvaner() : fileProvider_(CreateFileProvider()) {}

// After an explicit cleanup this second one finds only null pointers and does nothing.
Trelvaner::~Trelvaner() { cleanup(); }

bool Trelvaner::parseCommandLine() {
  // A configuration given through setConfiguration is kept; the process-wide one is only the
  // fallback.
  if (config_ == nullptr) config_ = &PatcherConfig::instance();
  for (const WideString& argument : getProcessArguments()) {
    // The whole argument must match apart from letter case, so "/fullfilecheck2" does not set the
    // flag.
    if (argument.CompareNoCase(u"/fullfilecheck") == 0) config_->setFullFileCheck(true);
  }
  initializeLogger();
  return true;
}

bool Trelvaner::initializeLogger() {
  // The logger object is created even when logging is off, so the rest of the run has one to pass
  // on. cleanup deletes it.
  LogFileW* log = new LogFileW();
  logger_ = log;
  const WideString folder = config_->getLogPath();
  const int32_t level = config_->getLogLevel();
  // Either condition alone turns logging off: level -1 with a folder, or level 3 with an empty
  // folder. No folder is created then.
  if (level < 0 || folder.Length() == 0) {
    log->Init(u"", u"", -1, false);
    return loggingActive_ = false;
  }
  MakeDirectories(folder);
  log->Init(folder.Text(), u"patcher", level, true);
  const int32_t keep = config_->getLogMaxFiles();
  // A count of 0 or less skips the rotation, so old files stay.
  if (keep > 0) RotateLogs(folder.Text(), u"patcher", keep);
  return loggingActive_ = true;
}

void Trelvaner::setClientVersion() {
  // Emptied first, so that each early return below leaves an empty version and not an older one.
  clientVersion_ = u"";
  WideString program;
  if (!GetExecutablePath(&program) || program.Utf8() == nullptr) {
    Logger::Log(logger_, 4, "%hs: Failed to identify executing file.", kSetClientVersion);
    return;
  }
  const char* path = program.Utf8();
  const uint32_t size = platform::GetFileVersionInfoSize(path);
  if (size == 0) {
    Logger::Log(logger_, 4, "%hs: Failed to retrieve file version info size.", kSetClientVersion);
    return;
  }
  std::vector<uint8_t> info(size);
  if (!platform::GetFileVersionInfo(path, size, info.data())) {
    Logger::Log(logger_, 4, "%hs: Failed to retrieve file version info.", kSetClientVersion);
    return;
  }
  uint32_t most = 0;
  uint32_t least = 0;
  if (!platform::QueryFileVersion(info.data(), &most, &least)) {
    Logger::Log(logger_, 4, "%hs: Failed to query version info data.", kSetClientVersion);
    return;
  }
  clientVersion_.Format(u"%u.%u.%u.%u", most >> 16, most & 0xFFFFu, least >> 16, least & 0xFFFFu);
}

namespace {

// What keeps a path the system gave from being used, for the log; null
// when nothing does, or when the system gave none (the steps that need it
// say so).
const char* PathFaultText(SystemPathFault fault, const char* tooLong) {
  switch (fault) {
    case SystemPathFault::kNotText: return "cannot be read as text";
    case SystemPathFault::kTooLong: return tooLong;
    default: return nullptr;
  }
}

}  // namespace

bool Trelvaner::ownPathsReadable() {
  WideString path;
  std::string shown;
  const char* fault =
      PathFaultText(ReadCurrentDir(&path, &shown), "is longer than 1023 characters");
  if (fault != nullptr) {
    Logger::Log(logger_, 0,
                "The game folder's path [%hs] %hs; the patcher does not run there. Move the game "
                "to a folder with a short path whose name is plain text.",
                shown.c_str(), fault);
    return false;
  }
  fault = PathFaultText(ReadExecutablePath(&path, &shown), "is longer than 1152 characters");
  if (fault != nullptr) {
    Logger::Log(logger_, 0,
                "The patcher's own path [%hs] %hs; the patcher does not run from there. Move "
                "the game to a folder with a short path whose name is plain text.",
                shown.c_str(), fault);
    return false;
  }
  return true;
}

int Trelvaner::run() {
  // A missing version does not stop the run; it is logged and the version stays empty.
  setClientVersion();
  Logger::Log(logger_, 4, "Trelvaner v%ls initialized.", clientVersion_);

  // The program's files are named through these paths; read as other
  // text, they would be another folder's or another program's. Asked
  // before anything is written, and so before the user interface, whose
  // library is found through the game folder's path as well.
  if (!ownPathsReadable()) return -1;

  // create refuses when a helper exists already. Returning here leaves that helper alone, so
  // whoever created it must still destroy it.
  if (!OstrelTransgaming::TransgamingHelper::create()) {
    Logger::Log(logger_, 0, "Failed to create TG helper instance!");
    return -1;
  }
  OstrelTransgaming::TransgamingHelper* cider = OstrelTransgaming::TransgamingHelper::instance();
  // Has to come before initializeUI, where the binding asks the first question and the lookup
  // writes its log lines.
  cider->setLogger(logger_);

  Logger::Log(logger_, 5, "Loading string table.");
  // A failed load does not end the run here; the user interface is still bound so that the failure
  // can be shown.
  stringTableLoaded_ = loadStringTable();
  if (!stringTableLoaded_) Logger::Log(logger_, 1, "String table load failed!");

  Logger::Log(logger_, 5, "Initializing UI.");
  if (!initializeUI()) Logger::Log(logger_, 1, "UI initialization failed!");
  IUICreator* creator = binding_ != nullptr ? binding_->creator() : nullptr;

  if (!stringTableLoaded_) {
    if (!headless_) {
      // The wording is fixed in the code because the table that would supply it has just failed to
      // load.
      showMessageBox(creator, WideString(u"Initialization Failed"),
                     WideString(u"String table initialization failed."), IUIMessageBox::kNotice);
    }
  } else if (headless_) {
    // headless_ can be true only after initializeUI has made the binding, so binding_ is not null
    // here.
    WideString line;
    line.Format(StringTable::instance().get(STR_ERR_UI_FAILED).Text(), binding_->libraryName());
    Logger::Log(logger_, 1, "%ls", line);
  }

  // The engine creates its modules by name; "login" must be known by then.
  // A second run in one process finds it registered already.
  ResourceSystem::RegisterLoginModule();

  if (creator != nullptr) {
    // Deleted by cleanup once the library is released: a call of the
    // library's threads still on its way in must find it, refusing.
    delete controller_;
    PatchController* controller = new PatchController(creator, logger_);
    controller_ = controller;
    PatchController::Environment environment;
    environment.config = config_;
    environment.strings = &StringTable::instance();
    environment.cider = cider;
    // A factory set beforehand, as the tests do, replaces the real engine.
    environment.createEngine =
        createEngine_ != nullptr ? createEngine_ : &PatchClient::CreatePatchClient;
    controller->setEnvironment(environment);
    controller->setClientVersion(clientVersion_);
    // A headless run patches only the patcher itself.
    controller->setSelfPatchOnly(headless_);
    controller->run();
  }

  StringTable::instance().release();
  // The binding still holds a pointer to the helper, but uses it only while binding a library, not
  // in the releases done by cleanup.
  OstrelTransgaming::TransgamingHelper::destroy();
  return 0;
}

// The creator goes before its library because its code lives there. The file provider was handed
// to the creator and so outlives it, and the logger goes last because the binding and the
// controller were given it. Pointers are nulled, which makes a second call harmless.
void Trelvaner::cleanup() {
  if (binding_ != nullptr) {
    binding_->releaseCreator();
    binding_->freeLibrary();
    delete binding_;
    binding_ = nullptr;
  }
  delete controller_;
  controller_ = nullptr;
  if (fileProvider_ != nullptr) {
    fileProvider_->release();
    fileProvider_ = nullptr;
  }
  delete logger_;
  logger_ = nullptr;
}

bool Trelvaner::loadStringTable() {
  return Trelvan::loadStringTable(&StringTable::instance(), config_->getLanguageName(), logger_);
}

bool Trelvaner::initializeUI() {
  // A repeated call keeps the existing binding and its setup, and only binds again.
  if (binding_ == nullptr) {
    UIBinding::Setup setup;
    setup.logger = logger_;
    setup.cider = OstrelTransgaming::TransgamingHelper::instance();
    setup.strings = &StringTable::instance();
    setup.language = config_->getLanguageName();
    setup.stringProvider = &StringProvider::instance();
    setup.fileProvider = fileProvider_;
    binding_ = new UIBinding(setup);
  }
  const bool bound = binding_->initializeUI();
  // Read separately because the binding also returns true when it has fallen back to the headless
  // interface.
  headless_ = binding_->isHeadless();
  return bound;
}

int runTrelvan() {
  Trelvaner* application = new Trelvaner();
  if (!application->parseCommandLine()) {
    application->cleanup();
    delete application;
    return -1;
  }
  const int result = application->run();
  application->cleanup();
  delete application;
  return result;
}

}  // namespace Trelvan
