// The table from which the resource manager creates modules by name. "http"
// is built in; a library above the engine adds its own module (as the login
// library adds "login") before the engine starts. Safe to call from any
// thread.
#ifndef TRELVAN_ENGINE_RESOURCE_MODULE_FACTORY_H_
#define TRELVAN_ENGINE_RESOURCE_MODULE_FACTORY_H_

namespace ResourceSystem {

class iModule;

// Returns a new module the caller owns and deletes, or null.
using ModuleFactory = iModule* (*)();

// Adds `factory` under `name` (compared without regard to case). False,
// changing nothing, when either is null or the name is taken.
bool RegisterModuleFactory(const char16_t* name, ModuleFactory factory);

// The factory for `name`, or null when no factory has that name.
ModuleFactory FindModuleFactory(const char16_t* name);

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_MODULE_FACTORY_H_
