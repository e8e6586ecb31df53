// The class library's module state: which module's resources and instance
// handle a call works with. Current per thread; a scope switches it for the
// length of one call.
#ifndef SARNIC_AFX_MODULE_STATE_H_
#define SARNIC_AFX_MODULE_STATE_H_

#include "plugin/window_system.h"

class CModuleState {
 public:
  explicit CModuleState(WindowSystem::ModuleHandle instance) : instance_(instance) {}
  CModuleState(const CModuleState&) = delete;
  CModuleState& operator=(const CModuleState&) = delete;
  WindowSystem::ModuleHandle Instance() const { return instance_; }

 private:
  WindowSystem::ModuleHandle instance_;
};

// The plug-in's own state (its module is the plug-in's file).
CModuleState* PluginModuleState();
// The calling thread's current state; the plug-in's when none was set.
CModuleState* CurrentModuleState();

// Gives the thread slot behind the current state back, for the unload of
// the plug-in's file; a later use takes a new one.
void ReleaseModuleStateSlot();

// Makes `state` current on this thread and restores the previous one.
class CModuleStateScope {
 public:
  explicit CModuleStateScope(CModuleState* state);
  CModuleStateScope(const CModuleStateScope&) = delete;
  CModuleStateScope& operator=(const CModuleStateScope&) = delete;
  ~CModuleStateScope();

 private:
  CModuleState* previous_;
};

#endif  // SARNIC_AFX_MODULE_STATE_H_
