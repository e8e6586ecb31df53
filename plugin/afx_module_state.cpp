#include "plugin/afx_module_state.h"

#include "plugin/afx_sync.h"

namespace {

// The current state lives in a thread slot of the system's, not in a
// thread_local: the runtime's thread-local storage of a file that is
// unloaded is never given back, and installers load and unload the
// plug-in around every call.
struct StateSlot {
  CCriticalSection lock;
  bool allocated = false;
  bool failed = false;
  uint32_t slot = 0;
};

StateSlot state_slot;

// The slot, allocated on first use; false when none is to be had.
bool Slot(uint32_t* slot) {
  CSingleLock lock(&state_slot.lock);
  if (!state_slot.allocated && !state_slot.failed) {
    state_slot.allocated = WindowSystem::TlsAllocate(&state_slot.slot);
    state_slot.failed = !state_slot.allocated;
  }
  *slot = state_slot.slot;
  return state_slot.allocated;
}

CModuleState* Current() {
  uint32_t slot;
  return Slot(&slot) ? static_cast<CModuleState*>(WindowSystem::TlsGet(slot)) : nullptr;
}

}  // namespace

CModuleState* PluginModuleState() {
  // The module is known only once the file's entry point ran, after the
  // statics were made.
  static CModuleState state(WindowSystem::PluginModule());
  return &state;
}

CModuleState* CurrentModuleState() {
  CModuleState* current = Current();
  return current != nullptr ? current : PluginModuleState();
}

void ReleaseModuleStateSlot() {
  CSingleLock lock(&state_slot.lock);
  if (state_slot.allocated) WindowSystem::TlsRelease(state_slot.slot);
  state_slot.allocated = false;
}

CModuleStateScope::CModuleStateScope(CModuleState* state) : previous_(Current()) {
  uint32_t slot;
  if (Slot(&slot)) WindowSystem::TlsSet(slot, state);
}

CModuleStateScope::~CModuleStateScope() {
  uint32_t slot;
  if (Slot(&slot)) WindowSystem::TlsSet(slot, previous_);
}
