#include "platform/library.h"

#include <dlfcn.h>

#include <string>

#include "platform/posix/native_path.h"

namespace platform {

LibraryHandle LoadLibrary(const char* path) {
  std::string native = posix::NativePath(path);
  // dlopen searches for a name without a slash; only a path may be loaded.
  if (native.find('/') == std::string::npos) return nullptr;
  return dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
}

LibraryHandle GetModuleHandle(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::string native = posix::NativePath(name);
  void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  // RTLD_NOLOAD still counts a reference; the caller must not hold one.
  // The library stays loaded by whoever loaded it first.
  dlclose(handle);
  return handle;
}

LibraryFunction GetProcAddress(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  void* symbol = dlsym(library, name);
  LibraryFunction function;
  static_assert(sizeof(function) == sizeof(symbol), "function and data pointers differ");
  __builtin_memcpy(&function, &symbol, sizeof(function));
  return function;
}

bool FreeLibrary(LibraryHandle library) {
  if (library == nullptr) return false;
  return dlclose(library) == 0;
}

}  // namespace platform
