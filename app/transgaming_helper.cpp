/*
 * Finds seven TransGaming functions among the exports of the already loaded ntdll.dll and forwards
 * calls to them through stored pointers. Each question or command passes through initializeAPI
 * first, which searches once and afterwards repeats its stored answer. When that answer is false,
 * the wrappers return null, false or nothing and leave the pointers alone. The single instance
 * lives from create to destroy, and the text returned by getOS ends with it.
 */
#include "app/transgaming_helper.h"

namespace OstrelTransgaming {

namespace {

const char kOperation[] = "OstrelTransgaming::TransgamingHelper::initializeAPI";

TransgamingHelper* g_instance = nullptr;

}  // namespace

bool TransgamingHelper::create() {
  if (g_instance != nullptr) return false;
  g_instance = new TransgamingHelper();
  return true;
}

void TransgamingHelper::destroy() {
  delete g_instance;
  g_instance = nullptr;
}

TransgamingHelper* TransgamingHelper::instance() { return g_instance; }

bool TransgamingHelper::initializeAPI() {
  if (initialised_) return available_;
  // Set before the search, so a failure is remembered too and later calls neither search nor log
  // again.
  initialised_ = true;
  available_ = false;

  platform::LibraryHandle ntdll = platform::GetModuleHandle("ntdll.dll");
  if (ntdll == nullptr) {
    Logger::Log(logger_, 1, "%hs: Failed to retrieve module handle for ntdll.dll", kOperation);
    return false;
  }

  static const char* const kNames[] = {
      "IsTransgaming",           "TGGetOS",
      "TGGetSystemInfo",         "TGSetUpdaterDir",
      "TGIsCiderUpdateRequired", "TGVerifyUpdateIntegrity",
      "TGRunUpdateAtExit",
  };
  // Results are gathered locally and stored in the members only once all seven are found. The
  // order of kNames must match the indexes used below.
  platform::LibraryFunction found[7] = {};
  for (int i = 0; i < 7; ++i) {
    found[i] = platform::GetProcAddress(ntdll, kNames[i]);
    if (found[i] == nullptr) {
      Logger::Log(logger_, 4, "%hs: Missing ntdll.dll export [%hs]", kOperation, kNames[i]);
      return false;
    }
  }
  isTransgaming_ = found[0];
  getOS_ = reinterpret_cast<TextFunction>(found[1]);
  getSystemInfo_ = found[2];
  setUpdaterDir_ = reinterpret_cast<SetDirFunction>(found[3]);
  isCiderUpdateRequired_ = reinterpret_cast<IntFunction>(found[4]);
  verifyUpdateIntegrity_ = reinterpret_cast<IntFunction>(found[5]);
  runUpdateAtExit_ = reinterpret_cast<VoidFunction>(found[6]);
  Logger::Log(logger_, 4, "%hs: Retrieved all Transgaming exports.", kOperation);
  available_ = true;
  return true;
}

bool TransgamingHelper::isAvailable() { return initializeAPI(); }

const char16_t* TransgamingHelper::getOS() {
  if (!initializeAPI()) return nullptr;
  // An empty name does not count as kept: if the layer gave null or empty text, the next call asks
  // again.
  if (osName_.Length() == 0) {
    const char* name = getOS_();
    if (name != nullptr) osName_.AssignUtf8(name);
  }
  // A present layer without a name yields empty text, so null still means that the layer is
  // absent.
  return osName_.Text() != nullptr ? osName_.Text() : u"";
}

void TransgamingHelper::setUpdaterDir(const WideString& folder) {
  if (!initializeAPI()) return;
  Utf8FromWide utf8(folder.Text());
  setUpdaterDir_(utf8.Get());
}

bool TransgamingHelper::isCiderUpdateRequired() {
  if (!initializeAPI()) return false;
  return isCiderUpdateRequired_() != 0;
}

bool TransgamingHelper::verifyUpdateIntegrity() {
  if (!initializeAPI()) return false;
  return verifyUpdateIntegrity_() != 0;
}

void TransgamingHelper::runUpdateAtExit() {
  if (!initializeAPI()) return;
  runUpdateAtExit_();
}

}  // namespace OstrelTransgaming
