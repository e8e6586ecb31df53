// The plug-in's exported functions, called by the installer with its main
// window, string size, variable block and stack (the classic plug-in
// calling convention), and the unload step of the plug-in's file. Each
// export runs on the installer's calling thread.
#ifndef SARNIC_EXPORTS_H_
#define SARNIC_EXPORTS_H_

#include "plugin/nsis_stack.h"
#include "plugin/window_system.h"

#if defined(_WIN32)
#define SARNIC_PLUGIN_CALL __cdecl
#else
#define SARNIC_PLUGIN_CALL
#endif

extern "C" {
void SARNIC_PLUGIN_CALL GetNextFile(WindowSystem::WindowHandle parent, int string_size,
                                    char* variables, Varnock::NSIS::StackNode** stack_top);
void SARNIC_PLUGIN_CALL Null(WindowSystem::WindowHandle parent, int string_size, char* variables,
                             Varnock::NSIS::StackNode** stack_top);
}

namespace Varnock {
namespace NSIS {

// Called once when the plug-in's file is unloaded, under the system's
// loader lock: never waits for another thread. Unhooks what a manager still
// left has hooked, puts back any window procedure still pointing into the
// plug-in and gives the thread slots back; with `process_exiting` it
// leaves everything as it is.
void UnloadPlugin(bool process_exiting);

}  // namespace NSIS
}  // namespace Varnock

#endif  // SARNIC_EXPORTS_H_
