// The patch client's one contact with TransGaming's Cider compatibility
// layer: whether the layer is present and which system it reports, where it
// keeps its own updates, and checking, verifying and running such an update
// at exit. The layer publishes its functions as extra exports of its
// already loaded "ntdll.dll"; they are looked up once, on the first
// question, and the layer counts as absent when one of them is missing.
// Threading: one process-wide instance, used on the main thread only.
#ifndef TRELVAN_APP_TRANSGAMING_HELPER_H_
#define TRELVAN_APP_TRANSGAMING_HELPER_H_

#include "foundation/logger.h"
#include "foundation/wide_string.h"
#include "platform/library.h"

namespace OstrelTransgaming {

class TransgamingHelper {
 public:
  // Creates the process-wide instance. False when one exists already.
  static bool create();
  // Deletes the instance; nothing when there is none.
  static void destroy();
  // The instance; null before create and after destroy.
  static TransgamingHelper* instance();

  TransgamingHelper(const TransgamingHelper&) = delete;
  TransgamingHelper& operator=(const TransgamingHelper&) = delete;

  // Not owned. Must be set before the first question so that the lookup can
  // log.
  void setLogger(Logger::iLogger* logger) { logger_ = logger; }

  // Whether all seven exports were found.
  bool isAvailable();

  // The system the layer reports ("MacOSX", "Linux", ...), kept after the
  // first call; valid while the instance lives. Null when the layer is absent.
  const char16_t* getOS();

  // Tells the layer where to keep its updates; nothing when absent.
  void setUpdaterDir(const WideString& folder);

  // Whether an update of the layer waits / verified. False when absent.
  bool isCiderUpdateRequired();
  bool verifyUpdateIntegrity();

  // Has the layer run its update at exit. Returns only when the layer failed
  // to, or at once when it is absent.
  void runUpdateAtExit();

 private:
  typedef int(PLATFORM_STDCALL* IntFunction)();
  typedef const char*(PLATFORM_STDCALL* TextFunction)();
  typedef void(PLATFORM_STDCALL* SetDirFunction)(const char* folder);
  typedef void(PLATFORM_STDCALL* VoidFunction)();

  TransgamingHelper() = default;
  ~TransgamingHelper() = default;

  // Looks the exports up the first time; the result is kept as available.
  bool initializeAPI();

  Logger::iLogger* logger_ = nullptr;
  bool initialised_ = false;
  bool available_ = false;
  WideString osName_;
  platform::LibraryFunction isTransgaming_ = nullptr;
  TextFunction getOS_ = nullptr;
  platform::LibraryFunction getSystemInfo_ = nullptr;
  SetDirFunction setUpdaterDir_ = nullptr;
  IntFunction isCiderUpdateRequired_ = nullptr;
  IntFunction verifyUpdateIntegrity_ = nullptr;
  VoidFunction runUpdateAtExit_ = nullptr;
};

}  // namespace OstrelTransgaming

#endif  // TRELVAN_APP_TRANSGAMING_HELPER_H_
