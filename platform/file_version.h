// A program file's version resource: its size, its bytes and the file
// version in its fixed file information, read as the system's version calls
// read them. Windows programs carry one; no file elsewhere does.
// Every function is safe to call from any thread.
// Several names match the Win32 calls they stand for, which the Win32 headers
// define as macros: the Win32 implementation undefines those macros after
// including the headers, and nothing outside platform/ includes them.
#ifndef TRELVAN_PLATFORM_FILE_VERSION_H_
#define TRELVAN_PLATFORM_FILE_VERSION_H_

#include <cstdint>

namespace platform {

// The size in bytes of the version resource of the file at `path` (UTF-8),
// to allocate for GetFileVersionInfo. 0 when the file has none or cannot be
// read.
uint32_t GetFileVersionInfoSize(const char* path);

// Reads the version resource of the file at `path` into `data`, which holds
// `size` bytes as GetFileVersionInfoSize gave them. False when it cannot be
// read; `data` then holds nothing usable.
bool GetFileVersionInfo(const char* path, uint32_t size, void* data);

// The file version from the fixed file information (the root block) of a
// resource that GetFileVersionInfo read: its most and least significant
// 32-bit words. False, leaving both untouched, when the resource holds no
// valid fixed file information.
bool QueryFileVersion(const void* data, uint32_t* most, uint32_t* least);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_FILE_VERSION_H_
