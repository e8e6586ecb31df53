// The DLL's entry point: remembers the plug-in's module and unloads the
// plug-in's process-wide state when the system lets go of the file.
#include <windows.h>

#include "plugin/exports.h"

namespace WindowSystem {
void SetPluginModule(HMODULE module);
}
void ReleaseRuntimeThreads();

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    WindowSystem::SetPluginModule(instance);
    ::DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    // A non-null `reserved` means the whole process is ending.
    Varnock::NSIS::UnloadPlugin(reserved != nullptr);
    if (reserved == nullptr) ReleaseRuntimeThreads();
  }
  return TRUE;
}
