/*
 * Reads a file's version resource through the Win32 version API: the caller asks for the size,
 * loads that many bytes, then extracts the fixed file version as two 32-bit halves.
 */
#include "platform/file_version.h"

#include <windows.h>

#include <string>

#include "platform/win32/text.h"

#undef GetFileVersionInfoSize
#undef GetFileVersionInfo

namespace platform {

// Failure is 0, a size GetFileVersionInfo rejects.
uint32_t GetFileVersionInfoSize(const char* path) {
  std::wstring wide;
  if (!win32::WidePath(path, &wide)) return 0;
  DWORD ignored = 0;
  return GetFileVersionInfoSizeW(wide.c_str(), &ignored);
}

bool GetFileVersionInfo(const char* path, uint32_t size, void* data) {
  std::wstring wide;
  if (data == nullptr || size == 0 || !win32::WidePath(path, &wide)) return false;
  return GetFileVersionInfoW(wide.c_str(), 0, size, data) != FALSE;
}

bool QueryFileVersion(const void* data, uint32_t* most, uint32_t* least) {
  if (data == nullptr) return false;
  void* block = nullptr;
  UINT length = 0;
  // The root block lies inside data, so nothing is freed here.
  if (!VerQueryValueW(data, L"\\", &block, &length) || block == nullptr) return false;
  // A resource from an unknown file may carry a root block of any length
  // or none of the right kind.
  if (length < sizeof(VS_FIXEDFILEINFO)) return false;
  const VS_FIXEDFILEINFO* info = static_cast<const VS_FIXEDFILEINFO*>(block);
  if (info->dwSignature != 0xFEEF04BDu) return false;
  *most = info->dwFileVersionMS;
  *least = info->dwFileVersionLS;
  return true;
}

}  // namespace platform
