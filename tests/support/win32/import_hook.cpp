#include "tests/support/import_hook.h"

#include <windows.h>

#include <cstring>

namespace testing_support {

namespace {

// Sets each slot of this program's import table that the loader filled
// with the function `name` to `to`; gives the value found in *from. False
// when there is none.
bool SetImportSlots(const char* name, void* to, void** from) {
  unsigned char* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  bool found = false;
  for (const IMAGE_IMPORT_DESCRIPTOR* library =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    // The names stay in the lookup table; the slots hold the addresses.
    if (library->OriginalFirstThunk == 0) continue;
    const IMAGE_THUNK_DATA* names =
        reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                          &protection)) {
        continue;
      }
      if (!found) *from = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(to);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      found = true;
    }
  }
  return found;
}

}  // namespace

ImportHook::ImportHook(const char* name, void* replacement) : name_(name) {
  void* original = nullptr;
  if (SetImportSlots(name, replacement, &original)) original_ = original;
}

ImportHook::~ImportHook() {
  void* replaced = nullptr;
  if (original_ != nullptr) SetImportSlots(name_, original_, &replaced);
}

}  // namespace testing_support
