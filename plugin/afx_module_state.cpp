#include "plugin/afx_module_state.h"

namespace {
thread_local CModuleState* current_state = nullptr;
}

CModuleState* PluginModuleState() {
  static CModuleState state(WindowSystem::PluginModule());
  return &state;
}

CModuleState* CurrentModuleState() {
  return current_state != nullptr ? current_state : PluginModuleState();
}

CModuleStateScope::CModuleStateScope(CModuleState* state) : previous_(current_state) {
  current_state = state;
}

CModuleStateScope::~CModuleStateScope() { current_state = previous_; }
