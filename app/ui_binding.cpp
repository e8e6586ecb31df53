/*
 * Finds the user-interface library in the current folder, copies the shipped file to its working
 * name, loads the copy and obtains a creator from it. initializeUI drives this through
 * initializeUIDLL, copyUIDLL and bindCreator, and falls back to a headless creator when no copy
 * can be used. The creator and the library are held together, and the creator must be released
 * before the library is freed.
 */
#include "app/ui_binding.h"

#include "app/headless_ui.h"
#include "app/string_keys.h"
#include "foundation/file_system.h"
#include "foundation/thread.h"

namespace Trelvan {

namespace {

const char kInitOperation[] = "Trelvaner::initializeUIDLL";
const char kCopyOperation[] = "Trelvaner::copyUIDLL";

// The library's file names: the shipped file, its copy in place, and the
// creator's export.
#if defined(_WIN32)
const char16_t kSourceName[] = u"lumira_win.dll";
const char16_t kDestinationName[] = u"lumira.dll";
const char kCreatorName[] = "_GetUICreator@0";
#else
const char16_t kSourceName[] = u"liblumira_linux.so";
const char16_t kDestinationName[] = u"liblumira.so";
const char kCreatorName[] = "GetUICreator";
#endif
const char16_t kCiderSourceName[] = u"liblumira_mac.dylib";
const char16_t kCiderDestinationName[] = u"liblumira.dylib";
const char kCiderCreatorName[] = "GetUICreator";

// Only a layer that reports "MacOSX", in any letter case, selects the mac file names. With
// "Linux", with no name or without a layer, the names of the build platform are used.
bool UnderMacCider(OstrelTransgaming::TransgamingHelper* cider) {
  if (cider == nullptr || !cider->isAvailable()) return false;
  const char16_t* os = cider->getOS();
  return os != nullptr && WideString(os).CompareNoCase(u"MacOSX") == 0;
}

}  // namespace

UIBinding::UIBinding(const Setup& setup) : setup_(setup), libraryName_(u"lumira.dll") {}

UIBinding::~UIBinding() { cleanup(); }

// Equal size and modification time count as the same file. CopyFileKeepTime carries the time over,
// so the next start can skip the copy. If either file cannot be examined, the copy is attempted.
bool UIBinding::copyUIDLL(const WideString& source, const WideString& destination) {
  FileInfo from;
  FileInfo to;
  if (GetFileInfo(source, &from) && GetFileInfo(destination, &to) && from.size == to.size &&
      from.modificationTime == to.modificationTime) {
    Logger::Log(setup_.logger, 5, "%hs: File [%ls] and [%ls] are the same, no copy needed.",
                kCopyOperation, source, destination);
    return true;
  }
  if (CopyFileKeepTime(source, destination)) return true;
  Logger::Log(setup_.logger, 4, "%hs: File [%ls] cannot be overwritten, trying again in 1s.",
              kCopyOperation, destination);
  // Blocks the calling thread for one second before the second and last attempt, which gives a
  // program still using the old copy time to let go.
  GenThread::SleepMs(1000);
  return CopyFileKeepTime(source, destination);
}

// On true, library_ and creator_ are both set, and loadedFromCopy_ tells which file was loaded. On
// false neither is left behind by this call.
bool UIBinding::initializeUIDLL() {
  Logger::iLogger* log = setup_.logger;
  libraryName_ = u"lumira.dll";
  WideString folder;
  if (!GetCurrentDir(&folder)) {
    Logger::Log(log, 0, "%hs: Failed to retrieve current directory", kInitOperation);
    return false;
  }

  const bool cider = UnderMacCider(setup_.cider);
  WideString source;
  WideString destination;
  if (!JoinPath(folder, WideString(cider ? kCiderSourceName : kSourceName), &source)) {
    Logger::Log(log, 0,
                cider ? "%hs: Failed to form source UI dll filename (mac)"
                      : "%hs: Failed to form source UI dll filename (pc)",
                kInitOperation);
    return false;
  }
  if (!JoinPath(folder, WideString(cider ? kCiderDestinationName : kDestinationName),
                &destination)) {
    Logger::Log(log, 0, "%hs: Failed to form destination UI dll filename", kInitOperation);
    return false;
  }
  // Shown in the log as the system writes them.
  source = NativePath(source);
  destination = NativePath(destination);
  // The copy is always loaded by its full path, never by a bare name left to
  // the system's search, which could find some other library first.
  const char* creatorName = cider ? kCiderCreatorName : kCreatorName;

  // The shipped file's path becomes the reported name even when the copy is what gets loaded. If
  // an earlier step fails, the name stays "lumira.dll".
  libraryName_ = source;
  Logger::Log(log, 4, "Copying UI from [%ls] to [%ls]", source, destination);
  if (copyUIDLL(source, destination)) {
    loadedFromCopy_ = true;
    library_ = platform::LoadLibrary(Utf8FromWide(destination.Text()).Get());
  } else {
    Logger::Log(log, 0, "Failed UI copy from [%ls] to [%ls]. Trying safety load of source dll.",
                source, destination);
    loadedFromCopy_ = false;
    // The shipped file is loaded only so that initializeUI can show a message; it does not serve
    // the patch run.
    library_ = platform::LoadLibrary(Utf8FromWide(source.Text()).Get());
  }
  if (library_ == nullptr) return false;
  if (!bindCreator(creatorName)) {
    // bindCreator has already released any creator it obtained, so the library can be freed here.
    forgetLibrary();
    return false;
  }
  return true;
}

// creator_ is set only when every step has succeeded. A creator that fails the version check or
// its initialization is released here, while freeing the library is left to the caller.
bool UIBinding::bindCreator(const char* creatorName) {
  Logger::iLogger* log = setup_.logger;
  GetUICreatorFunction create =
      reinterpret_cast<GetUICreatorFunction>(platform::GetProcAddress(library_, creatorName));
  if (create == nullptr) {
    Logger::Log(log, 0, "Failed to retrieve User Interface creation function.");
    return false;
  }
  IUICreator* creator = create();
  if (creator == nullptr) {
    Logger::Log(log, 0, "Failed to create UI Creator.");
    return false;
  }
  uint32_t version = creator->getVersion();
  // Only an exact match is accepted. It is checked before language and providers are passed, so a
  // library with another interface gets no call beyond getVersion and release.
  if (version != kUIInterfaceVersion) {
    Logger::Log(log, 1,
                "User Interface library version [%u] is not compatible with this client. "
                "Expected version [%u].",
                version, kUIInterfaceVersion);
    creator->release();
    return false;
  }
  // Language and providers are handed over before initialize, so that they are in place when it
  // runs.
  creator->setLanguage(Utf8FromWide(setup_.language.Text()).Get());
  creator->setStringProvider(setup_.stringProvider);
  creator->setFileProvider(setup_.fileProvider);
  if (!creator->initialize()) {
    Logger::Log(log, 0, "Failed to initialize UI Creator.");
    creator->release();
    return false;
  }
  creator_ = creator;
  return true;
}

// Ends in one of two states: a creator from the copied library, or the headless creator. Both
// return true, so callers must ask isHeadless to tell them apart.
bool UIBinding::initializeUI() {
  headless_ = false;
  bool bound = initializeUIDLL();
  if (bound && loadedFromCopy_) return true;
  if (bound) {
    // Loaded from the shipped file only to tell the player that its copy
    // could not be written; this run goes on headless.
    IUIMessageBox* box = creator_->createMessageBox();
    if (box != nullptr) {
      WideString title;
      WideString text;
      // Without a string table the box is still shown, with empty title and text.
      if (setup_.strings != nullptr) {
        title = setup_.strings->get(STR_ERR_INIT_TITLE);
        text = FormatWide(setup_.strings->get(STR_ERR_WRITE_FAILED).Text(), u"lumira.dll", 1);
      }
      box->setTitle(Utf8FromWide(title.Text()).Get());
      box->setText(Utf8FromWide(text.Text()).Get());
      box->setStyle(IUIMessageBox::kNotice);
      box->runModal();
      box->release();
    }
    // The library's creator must go before creator_ is overwritten below, and before the library
    // that holds its code is freed.
    releaseCreator();
    freeLibrary();
  }
  Logger::Log(setup_.logger, 1, "No usable UI present! Initializing 'headless' patch.");
  creator_ = CreateHeadlessUICreator(setup_.logger);
  headless_ = true;
  return true;
}

// Nulling the pointer makes a repeated call harmless, which matters because both the application's
// cleanup and the destructor come through here.
void UIBinding::releaseCreator() {
  if (creator_ != nullptr) creator_->release();
  creator_ = nullptr;
}

void UIBinding::freeLibrary() { forgetLibrary(); }

// Leaves creator_ alone, so a creator from this library must have been released before.
void UIBinding::forgetLibrary() {
  if (library_ != nullptr) platform::FreeLibrary(library_);
  library_ = nullptr;
}

// Keeps the required order, creator first and library second, and does nothing when both are
// already gone.
void UIBinding::cleanup() {
  releaseCreator();
  freeLibrary();
}

}  // namespace Trelvan
