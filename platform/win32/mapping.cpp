#include "platform/mapping.h"

#include <windows.h>

#undef CreateFileMapping

namespace platform {

MappingHandle CreateFileMapping(FileHandle file, uint64_t size) {
  // Size 0 would map the whole file; the interface asks for a length.
  if (file == kNoFile || size == 0) return kNoMapping;
  // A size beyond the file's end fails for a read-only mapping.
  HANDLE h = CreateFileMappingW(reinterpret_cast<HANDLE>(file), nullptr, PAGE_READONLY,
                                static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  return h != nullptr ? reinterpret_cast<MappingHandle>(h) : kNoMapping;
}

const void* MapViewOfFile(MappingHandle mapping, size_t size) {
  if (mapping == kNoMapping || size == 0) return nullptr;
  return ::MapViewOfFile(reinterpret_cast<HANDLE>(mapping), FILE_MAP_READ, 0, 0, size);
}

bool UnmapViewOfFile(const void* view, size_t) {
  if (view == nullptr) return false;
  return ::UnmapViewOfFile(view) != 0;
}

bool CloseMapping(MappingHandle mapping) {
  if (mapping == kNoMapping) return false;
  return CloseHandle(reinterpret_cast<HANDLE>(mapping)) != 0;
}

}  // namespace platform
