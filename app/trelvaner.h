// The application object: one run of the patch client from the command line
// to the exit code. It reads the command line, creates the logger from the
// user configuration, creates the Cider helper, loads the string table,
// binds the user-interface library (or the headless one), runs the patch
// controller and tears everything down in a fixed order.
// Threading: main thread only; other threads exist only while the
// controller runs.
#ifndef TRELVAN_APP_TRELVANER_H_
#define TRELVAN_APP_TRELVANER_H_

#include "app/patch_controller.h"
#include "app/patcher_config.h"
#include "app/ui_binding.h"
#include "app/ui_interfaces.h"
#include "foundation/logger.h"
#include "foundation/wide_string.h"

namespace Trelvan {

class Trelvaner {
 public:
  // Nothing acquired yet but the file provider.
  Trelvaner();
  // Frees what cleanup did not.
  ~Trelvaner();

  Trelvaner(const Trelvaner&) = delete;
  Trelvaner& operator=(const Trelvaner&) = delete;

  // Where the configuration and the engine come from: the process-wide
  // configuration and PatchClient::CreatePatchClient unless set before
  // parseCommandLine.
  void setConfiguration(PatcherConfig* config) { config_ = config; }
  void setEngineFactory(PatchController::EngineFactory factory) { createEngine_ = factory; }

  // Loads the configuration (on its first use), sets its full-file-check
  // flag when any argument is "/fullfilecheck" in any letter case, and
  // creates the logger. Always true.
  bool parseCommandLine();

  // Creates the logger; it writes "patcher" files into the configured log
  // folder unless the level is negative or the folder empty. Returns
  // whether it writes.
  bool initializeLogger();

  // Fills the client version; empty when the program has none.
  void setClientVersion();

  // The run after parseCommandLine. 0, or -1 when the Cider helper cannot be
  // created or the game folder's path or the program's own cannot be read
  // as the text it is (ownPathsReadable).
  int run();

  // Releases the creator, frees the library, deletes the patch controller
  // (shut down by its run), releases the file provider and deletes the
  // logger, in that order.
  void cleanup();

  // Whether the current folder's path and the program's own can be used as
  // the system gives them (ReadCurrentDir, ReadExecutablePath): logs at
  // level 0 which one cannot, and why, when not. One the system does not
  // give at all is left to the steps that need it.
  bool ownPathsReadable();

  bool loadStringTable();
  // Binds the library or the headless interface; a creator is held
  // afterwards unless memory ran out. Always true.
  bool initializeUI();

  Logger::iLogger* logger() const { return logger_; }
  bool isLoggingActive() const { return loggingActive_; }
  bool isHeadless() const { return headless_; }
  const WideString& clientVersion() const { return clientVersion_; }

 private:
  PatcherConfig* config_ = nullptr;
  PatchController::EngineFactory createEngine_ = nullptr;
  Logger::iLogger* logger_ = nullptr;
  bool loggingActive_ = false;
  UIBinding* binding_ = nullptr;
  PatchController* controller_ = nullptr;
  bool headless_ = false;
  bool stringTableLoaded_ = false;
  WideString clientVersion_;
  IUIFileProvider* fileProvider_ = nullptr;
};

// The entry function's work: builds the application object, parses the
// command line, runs and cleans up. Returns the process exit code.
int runTrelvan();

}  // namespace Trelvan

#endif  // TRELVAN_APP_TRELVANER_H_
