/*
 * Loads the settings files into plain members and writes the login name and user variables back.
 * The XML document read from the user file is kept, and a save edits that document instead of
 * building a new one, which is how elements this code does not know survive. Loading runs in a
 * chain: language, then user file, then system file, the last reached only through a user file
 * that was read. Public methods lock the one mutex and call each other while holding it, so the
 * mutex must allow the same thread to lock it again.
 */
#include "app/patcher_config.h"

#include <cstring>
#include <memory>
#include <utility>

#include "app/data_file.h"
#include "foundation/xml_document.h"

namespace Trelvan {

namespace {

const char kUserFile[] = "patch_user.xml";
const char kUserRoot[] = "UserConfig";
const char kLanguageFile[] = "user\\UserSettings.xml";

// Attribute texts are taken only when shorter than these many UTF-8 bytes.
constexpr size_t kNameLimit = 256;
// Also the size of ReadText's buffer, so a larger limit passed to ReadText would be cut down to
// this one.
constexpr size_t kValueLimit = 2048;
constexpr size_t kAuthModeLimit = 30;

// Changes only A to Z, so the result does not depend on the locale and bytes of multi-byte UTF-8
// characters pass through unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  // The loop ends with the shorter text, so this is true only when both ended together: "exit"
  // against "exits" compares 0 with 's' and fails.
  return *a == *b;
}

// The attribute as wide text, when present, below `limit` bytes and valid
// UTF-8.
bool ReadText(XmlDocument* document, const char* name, size_t limit, WideString* out) {
  char buffer[kValueLimit];
  if (limit > sizeof(buffer)) limit = sizeof(buffer);
  // The limit is passed as the buffer size and includes the ending 0, so a limit of 256 takes at
  // most 255 bytes.
  if (!document->GetAttribute(name, buffer, limit)) return false;
  WideString text(buffer);
  // An empty text counts as not read. *out is then untouched, which is how callers keep their
  // defaults.
  if (text.IsEmpty()) return false;
  *out = std::move(text);
  return true;
}

const char16_t* LanguageName(int32_t id) {
  switch (id) {
    case 2: return u"french";
    case 3: return u"german";
    case 4: return u"italian";
    case 5: return u"spanish";
    case 6: return u"korean";
    case 7: return u"s_chinese";
    case 8: return u"t_chinese";
    case 9: return u"japanese";
    case 10: return u"russian";
    default: return u"english";
  }
}

// Makes the root element current.
void ToRoot(XmlDocument* document) {
  // The body is empty because the call itself moves up one level; the loop ends when there is no
  // parent left.
  while (document->ToParent()) {
  }
}

}  // namespace

PatcherConfig::PatcherConfig()
    : loaded_(false),
      languageName_(u"english"),
      loginName_(u""),
      password_(u""),
      automatedLogin_(false),
      completionAction_(kCompletionWait),
      logPath_(u"logs"),
      logLevel_(1),
      logMaxFiles_(3),
      commandLineToken_(0),
      userDocument_(nullptr),
      fullFileCheck_(false) {}

PatcherConfig::~PatcherConfig() { delete userDocument_; }

PatcherConfig& PatcherConfig::instance() {
  static PatcherConfig config;
  // The language runs a static's initializer once and makes other threads wait for it, so loadAll
  // runs a single time, after config is constructed, and no caller gets the object half loaded.
  static const bool loaded = config.loadAll();
  (void)loaded;
  return config;
}

bool PatcherConfig::loadAll() {
  GenThread::AutoMutex lock(&mutex_);
  loadLanguage();
  loadUserConfig();
  // Set whatever the two loads returned: it says that loading was attempted, not that the files
  // existed.
  loaded_ = true;
  return true;
}

bool PatcherConfig::loadLanguage() {
  GenThread::AutoMutex lock(&mutex_);
  // Reset first, so that a later call which finds no usable file or id does not keep the language
  // of an earlier one.
  languageName_ = u"english";
  XmlDocument document(kLanguageFile, false, nullptr);
  if (!document.IsOpen()) return false;
  int32_t id = 0;
  if (document.ToPath("Language") && document.GetAttributeInt("id", &id)) {
    languageName_ = LanguageName(id);
  }
  return true;
}

void PatcherConfig::readVariables(XmlDocument* document, VariableMap* out) {
  if (!document->ToPath("Variables") || !document->ToChildPath("var")) return;
  do {
    WideString name;
    WideString value;
    // A var counts only when both texts are read. Assigning through the map lets a later var with
    // the same name replace the earlier value.
    if (ReadText(document, "name", kNameLimit, &name) &&
        ReadText(document, "value", kValueLimit, &value)) {
      (*out)[name] = std::move(value);
    }
  } while (document->ToNextSibling("var"));
}

bool PatcherConfig::loadUserConfig() {
  GenThread::AutoMutex lock(&mutex_);
  // The old document goes before the file is opened, so a failed load leaves none held and the
  // next save opens the file again.
  delete userDocument_;
  userDocument_ = nullptr;
  std::unique_ptr<XmlDocument> document(new XmlDocument(kUserFile, false, nullptr));
  if (!document->IsOpen()) return false;
  XmlDocument* doc = document.get();

  if (doc->ToPath("Login")) {
    ReadText(doc, "name", kNameLimit, &loginName_);
    ReadText(doc, "password", kNameLimit, &password_);
    int32_t automated = 0;
    // Only the number 1 turns this on; 2 or a missing attribute leaves the flag as it was.
    if (doc->GetAttributeInt("automated", &automated) && automated == 1) automatedLogin_ = true;
  }
  if (doc->ToPath("Log")) {
    ReadText(doc, "path", kNameLimit, &logPath_);
    doc->GetAttributeInt("level", &logLevel_);
    doc->GetAttributeInt("maxfiles", &logMaxFiles_);
  }
  if (doc->ToPath("Completion")) {
    char action[kNameLimit];
    // A word that is too long or unknown matches no branch and leaves the action unchanged.
    if (doc->GetAttribute("action", action, sizeof(action))) {
      if (EqualsNoCase(action, "wait")) {
        completionAction_ = kCompletionWait;
      } else if (EqualsNoCase(action, "play")) {
        completionAction_ = kCompletionPlay;
      } else if (EqualsNoCase(action, "exit")) {
        completionAction_ = kCompletionExit;
      }
    }
  }
  // The element's presence is enough; its attributes are not looked at.
  if (doc->ToPath("FullFileCheck")) fullFileCheck_ = true;
  readVariables(doc, &userVariables_);
  if (doc->ToPath("ResourceSystem") && doc->ToChildPath("ModuleOption")) {
    do {
      PatchClient::ModuleOption option;
      // All three texts are needed. The option is built in a local, so an incomplete one never
      // reaches the list.
      if (ReadText(doc, "module", kNameLimit, &option.module) &&
          ReadText(doc, "option", kNameLimit, &option.option) &&
          ReadText(doc, "value", kValueLimit, &option.value)) {
        moduleOptions_.push_back(std::move(option));
      }
    } while (doc->ToNextSibling("ModuleOption"));
  }

  // Ownership moves to the member before the system file is read, so the user document stays held
  // even when that file makes the result false.
  userDocument_ = document.release();
  return loadSystemConfig();
}

bool PatcherConfig::loadSystemConfig() {
  GenThread::AutoMutex lock(&mutex_);
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(
      LoadDataFile(WideString(u"data\\patcher\\patch_system.xml"), WideString(u"patch.yav")));
  // No buffer means there is no system configuration to apply, which is a normal setup and not a
  // failure.
  if (!buffer) return true;
  // The loader ends the bytes with a 0; an embedded 0 ends the text early.
  XmlDocument document;
  if (!document.Parse(reinterpret_cast<const char*>(buffer->GetData()))) return false;
  char mode[kAuthModeLimit];
  if (document.ToPath("Auth") && document.GetAttribute("mode", mode, sizeof(mode)) &&
      EqualsNoCase(mode, "cmdlinetoken")) {
    commandLineToken_ = 1;
  }
  readVariables(&document, &systemVariables_);
  return true;
}

bool PatcherConfig::isLoaded() const {
  GenThread::AutoMutex lock(&mutex_);
  return loaded_;
}

WideString PatcherConfig::getLanguageName() const {
  GenThread::AutoMutex lock(&mutex_);
  return languageName_;
}

WideString PatcherConfig::getLoginName() const {
  GenThread::AutoMutex lock(&mutex_);
  return loginName_;
}

WideString PatcherConfig::getPassword() const {
  GenThread::AutoMutex lock(&mutex_);
  return password_;
}

bool PatcherConfig::isAutomatedLogin() const {
  GenThread::AutoMutex lock(&mutex_);
  return automatedLogin_;
}

int32_t PatcherConfig::getCompletionAction() const {
  GenThread::AutoMutex lock(&mutex_);
  return completionAction_;
}

WideString PatcherConfig::getLogPath() const {
  GenThread::AutoMutex lock(&mutex_);
  return logPath_;
}

int32_t PatcherConfig::getLogLevel() const {
  GenThread::AutoMutex lock(&mutex_);
  return logLevel_;
}

int32_t PatcherConfig::getLogMaxFiles() const {
  GenThread::AutoMutex lock(&mutex_);
  return logMaxFiles_;
}

int32_t PatcherConfig::getCommandLineToken() const {
  GenThread::AutoMutex lock(&mutex_);
  return commandLineToken_;
}

bool PatcherConfig::hasUserDocument() const {
  GenThread::AutoMutex lock(&mutex_);
  return userDocument_ != nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while another thread changes the
// settings.
std::vector<PatchClient::ModuleOption> PatcherConfig::getModuleOptions() const {
  GenThread::AutoMutex lock(&mutex_);
  return moduleOptions_;
}

bool PatcherConfig::isFullFileCheck() const {
  GenThread::AutoMutex lock(&mutex_);
  return fullFileCheck_;
}

void PatcherConfig::setFullFileCheck(bool on) {
  GenThread::AutoMutex lock(&mutex_);
  fullFileCheck_ = on;
}

PatcherConfig::VariableMap PatcherConfig::getSystemVariables() const {
  GenThread::AutoMutex lock(&mutex_);
  return systemVariables_;
}

PatcherConfig::VariableMap PatcherConfig::getUserVariables() const {
  GenThread::AutoMutex lock(&mutex_);
  return userVariables_;
}

void PatcherConfig::setUserVariable(const WideString& name, const WideString& value) {
  GenThread::AutoMutex lock(&mutex_);
  userVariables_[name] = value;
}

void PatcherConfig::removeUserVariable(const WideString& name) {
  GenThread::AutoMutex lock(&mutex_);
  userVariables_.erase(name);
}

void PatcherConfig::setLoginName(const char16_t* name) {
  // Held over both the change and the save, so no other thread can replace the name before it is
  // written.
  GenThread::AutoMutex lock(&mutex_);
  loginName_ = name != nullptr ? name : u"";
  saveUserConfig();
}

bool PatcherConfig::saveUserConfig() {
  GenThread::AutoMutex lock(&mutex_);
  if (!buildUserXml()) return false;
  return userDocument_->Save(kUserFile);
}

bool PatcherConfig::buildUserXml() {
  if (userDocument_ == nullptr) {
    std::unique_ptr<XmlDocument> document(new XmlDocument(kUserFile, true, kUserRoot));
    if (!document->IsOpen()) return false;
    userDocument_ = document.release();
  }
  XmlDocument* doc = userDocument_;
  doc->SetWritable();

  const bool noName = loginName_.Length() == 0;
  // Four cases: an existing Login is removed for an empty name or updated for a non-empty one; a
  // missing Login is created for a non-empty name and left out for an empty one.
  if (doc->ToPath("Login")) {
    if (noName) {
      if (!doc->RemoveCurrent()) return false;
    } else if (!doc->SetAttribute("name", Utf8FromWide(loginName_.Text()).Get())) {
      return false;
    }
  } else if (!noName) {
    // CreatePath adds below the current element, so the position must be back at the root or Login
    // would end up nested where loading does not look for it.
    ToRoot(doc);
    if (!doc->CreatePath("Login", true) ||
        !doc->SetAttribute("name", Utf8FromWide(loginName_.Text()).Get())) {
      return false;
    }
  }

  // Only the first Variables element is read; removing them all keeps a
  // later one from coming back with variables the player has since removed.
  while (doc->ToPath("Variables")) {
    if (!doc->RemoveCurrent()) return false;
  }
  if (userVariables_.empty()) return true;
  ToRoot(doc);
  if (!doc->CreatePath("Variables", true)) return false;
  for (const auto& variable : userVariables_) {
    if (!doc->CreatePath("var", true) ||
        !doc->SetAttribute("name", Utf8FromWide(variable.first.Text()).Get()) ||
        !doc->SetAttribute("value", Utf8FromWide(variable.second.Text()).Get())) {
      return false;
    }
    // Moves back up to Variables; without this the next var would be created inside the one just
    // written.
    doc->ToParent();
  }
  return true;
}

}  // namespace Trelvan
