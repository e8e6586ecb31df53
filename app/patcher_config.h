// The patcher's own configuration: the language from "user\UserSettings.xml",
// the player's settings from "patch_user.xml" (written back when the login
// name or a setting changes) and the system settings from
// "data\patcher\patch_system.xml", loose or in "patch.yav". Paths are
// relative to the current folder, the game's folder.
// Threading: loaded on the main thread before other threads exist; every
// operation afterwards holds the object's lock, so the login dialog on the
// main thread and the user-interface library's threads may change and save
// the settings at the same time.
#ifndef TRELVAN_APP_PATCHER_CONFIG_H_
#define TRELVAN_APP_PATCHER_CONFIG_H_

#include <cstdint>
#include <map>
#include <vector>

#include "engine/patch_config.h"
#include "foundation/mutex.h"
#include "foundation/wide_string.h"

class XmlDocument;

namespace Trelvan {

// What happens once the product is patched.
enum CompletionAction : int32_t {
  kCompletionWait = 0,
  kCompletionPlay = 1,
  kCompletionExit = 2,
};

class PatcherConfig {
 public:
  typedef std::map<WideString, WideString> VariableMap;

  // The defaults: language "english", log folder "logs", log level 1, three
  // kept log files, everything else empty, 0 or false; nothing loaded.
  PatcherConfig();
  ~PatcherConfig();

  PatcherConfig(const PatcherConfig&) = delete;
  PatcherConfig& operator=(const PatcherConfig&) = delete;

  // The process-wide configuration. The first call loads the language, then
  // "patch_user.xml" and, only when that was read, the system configuration;
  // nothing is reloaded later. The object lives until the process ends.
  static PatcherConfig& instance();

  // Sets the language name from the Language id of "user\UserSettings.xml";
  // "english" when the file, the element or the id is missing or the id is
  // not one of 2-10. False when the file is missing or does not parse.
  bool loadLanguage();

  // Reads "patch_user.xml" and keeps its document for writing back, then
  // calls loadSystemConfig and returns its result. False, with no document
  // held and the system configuration unread, when the file is missing or
  // does not parse. Settings the file does not give keep their values.
  bool loadUserConfig();

  // Reads the authentication mode and the system variables from
  // "data\patcher\patch_system.xml", loose or in "patch.yav". True when
  // neither exists; false when it does not parse (nothing is then set).
  bool loadSystemConfig();

  bool isLoaded() const;
  WideString getLanguageName() const;
  WideString getLoginName() const;
  WideString getPassword() const;
  bool isAutomatedLogin() const;
  // A CompletionAction.
  int32_t getCompletionAction() const;
  WideString getLogPath() const;
  int32_t getLogLevel() const;
  int32_t getLogMaxFiles() const;
  // 1 when the system configuration asks for the command-line token, else 0.
  int32_t getCommandLineToken() const;
  // Whether a "patch_user.xml" document is held for writing back.
  bool hasUserDocument() const;
  std::vector<PatchClient::ModuleOption> getModuleOptions() const;
  bool isFullFileCheck() const;
  void setFullFileCheck(bool on);
  VariableMap getSystemVariables() const;

  // The user variables, ordered by their names unit by unit (names that
  // differ in letter case are different variables). Changes stay in memory
  // until the next save.
  VariableMap getUserVariables() const;
  void setUserVariable(const WideString& name, const WideString& value);
  void removeUserVariable(const WideString& name);

  // Sets the login name (null gives an empty one) and saves "patch_user.xml"
  // as saveUserConfig does; a failed save is not reported.
  void setLoginName(const char16_t* name);

  // Writes the login name and the user variables into the user document and
  // saves it to "patch_user.xml" through a temporary file and a rename.
  // With no document held, the file is loaded anew for writing, or replaced
  // by a document with the root "UserConfig" when it is missing or holds no
  // element at all. An empty login name removes the Login element (its
  // password with it); a non-empty one is written into it, the other
  // attributes kept. Every Variables element is replaced by one holding the
  // user variables (none when they are empty). Every other element stays as
  // it was read. False when the document cannot be had or changed or the
  // save fails; the file is then as it was.
  bool saveUserConfig();

 private:
  bool loadAll();
  bool buildUserXml();
  static void readVariables(XmlDocument* document, VariableMap* out);

  mutable GenThread::Win32Mutex mutex_;
  bool loaded_;
  WideString languageName_;
  WideString loginName_;
  WideString password_;
  bool automatedLogin_;
  int32_t completionAction_;
  WideString logPath_;
  int32_t logLevel_;
  int32_t logMaxFiles_;
  int32_t commandLineToken_;
  XmlDocument* userDocument_;
  std::vector<PatchClient::ModuleOption> moduleOptions_;
  bool fullFileCheck_;
  VariableMap userVariables_;
  VariableMap systemVariables_;
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_PATCHER_CONFIG_H_
