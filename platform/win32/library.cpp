/*
 * Loads libraries by explicit path, looks up modules that are already loaded, resolves their
 * functions and releases them. Both lookups by text convert it to wide characters and turn "/"
 * into "\" before asking Windows.
 */
#include "platform/library.h"

#include <windows.h>

#include <string>

#include "platform/win32/text.h"

#undef LoadLibrary
#undef GetModuleHandle

namespace platform {

LibraryHandle LoadLibrary(const char* path) {
  std::wstring wide;
  if (!win32::WidePath(path, &wide)) return nullptr;
  // The loader takes only "\" in paths; a name without one would be
  // searched for along the system's search path.
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Tested after the loop, so a path written only with "/" passes too.
  if (wide.find(L'\\') == std::wstring::npos) return nullptr;
  return LoadLibraryW(wide.c_str());
}

LibraryHandle GetModuleHandle(const char* name) {
  std::wstring wide;
  if (!win32::WidePath(name, &wide)) return nullptr;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Takes no reference, so this handle must not be passed to FreeLibrary.
  return GetModuleHandleW(wide.c_str());
}

LibraryFunction GetProcAddress(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  FARPROC proc = ::GetProcAddress(static_cast<HMODULE>(library), name);
  LibraryFunction function;
  static_assert(sizeof(function) == sizeof(proc), "function pointers differ");
  // Copies the pointer's bits, since the two function pointer types differ.
  __builtin_memcpy(&function, &proc, sizeof(function));
  return function;
}

bool FreeLibrary(LibraryHandle library) {
  if (library == nullptr) return false;
  return ::FreeLibrary(static_cast<HMODULE>(library)) != 0;
}

}  // namespace platform
