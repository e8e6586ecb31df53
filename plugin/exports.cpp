/*
 * Hands each exported call, with its arguments unchanged, to RunNsisFunction along with the
 * function to run, and takes the plug-in down at unload. Unloading deals with the dispatchers
 * first, then, if the process lives on, with window procedures and the module state slot.
 */
#include "plugin/exports.h"

#include "plugin/afx_module_state.h"
#include "plugin/dispatcher_manager.h"
#include "plugin/next_file.h"
#include "plugin/nsis_dialog.h"
#include "plugin/nsis_frame.h"

extern "C" {

void SARNIC_PLUGIN_CALL GetNextFile(WindowSystem::WindowHandle parent, int string_size,
                                    char* variables, Varnock::NSIS::StackNode** stack_top) {
  Varnock::NSIS::RunNsisFunction(&Varnock::NSIS::GetNextFileImpl, parent, string_size, variables,
                                 stack_top);
}

void SARNIC_PLUGIN_CALL Null(WindowSystem::WindowHandle parent, int string_size, char* variables,
                             Varnock::NSIS::StackNode** stack_top) {
  Varnock::NSIS::RunNsisFunction(&Varnock::NSIS::NullImpl, parent, string_size, variables,
                                 stack_top);
}

}  // extern "C"

namespace Varnock {
namespace NSIS {

void UnloadPlugin(bool process_exiting) {
  // No exception may leave the unload step; one thrown here ends it and skips the steps that
  // remain.
  try {
    KDW::Threading::DispatcherManager::Unload(process_exiting);
    if (!process_exiting) {
      CNsisDialog::RestoreLeftoverSubclassing();
      ReleaseModuleStateSlot();
    }
  } catch (...) {
  }
}

}  // namespace NSIS
}  // namespace Varnock
