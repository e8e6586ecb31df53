// The Cider layer's exports as the patch client expects them, answering what
// the test set up through FakeCiderSetUp and noting each call in a trace the
// test reads through FakeCiderTrace. Plain C data only, so that the library
// really unloads when the test frees it.

#include <stdio.h>
#include <string.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

char g_os[64] = "MacOSX";
int g_updateRequired = 0;
int g_verified = 0;
char g_trace[4096];

#ifndef FAKE_CIDER_EMPTY
void Note(const char* call, const char* argument = nullptr) {
  size_t used = strlen(g_trace);
  if (argument != nullptr) {
    snprintf(g_trace + used, sizeof(g_trace) - used, "%s [%s]\n", call, argument);
  } else {
    snprintf(g_trace + used, sizeof(g_trace) - used, "%s\n", call);
  }
}
#endif

}  // namespace

// Test controls.
EXPORT void FakeCiderSetUp(const char* os, int updateRequired, int verified) {
  snprintf(g_os, sizeof(g_os), "%s", os != nullptr ? os : "");
  g_updateRequired = updateRequired;
  g_verified = verified;
  g_trace[0] = '\0';
}

EXPORT const char* FakeCiderTrace() { return g_trace; }

#ifndef FAKE_CIDER_EMPTY
EXPORT int IsTransgaming() {
  Note("IsTransgaming");
  return 1;
}

EXPORT const char* TGGetOS() {
  Note("TGGetOS");
  return g_os;
}

EXPORT void TGGetSystemInfo() { Note("TGGetSystemInfo"); }

EXPORT void TGSetUpdaterDir(const char* folder) {
  Note("TGSetUpdaterDir", folder != nullptr ? folder : "(null)");
}

EXPORT int TGIsCiderUpdateRequired() {
  Note("TGIsCiderUpdateRequired");
  return g_updateRequired;
}

EXPORT int TGVerifyUpdateIntegrity() {
  Note("TGVerifyUpdateIntegrity");
  return g_verified;
}

#ifndef FAKE_CIDER_PARTIAL
// The real layer does not come back when it takes over; this one always
// returns, which the client must take as a failed update.
EXPORT void TGRunUpdateAtExit() { Note("TGRunUpdateAtExit"); }
#endif
#endif
