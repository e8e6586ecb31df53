#include "platform/win32/text.h"

#include <windows.h>

namespace platform {
namespace win32 {

bool WideFromUtf8(const char* text, std::wstring* out) {
  out->clear();
  if (text == nullptr) return false;
  if (*text == '\0') return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*out)[0], n) != n) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n - 1));
  return true;
}

std::string Utf8FromWide(const wchar_t* text, int length) {
  if (text == nullptr || length == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
  if (length < 0) out.resize(static_cast<size_t>(n - 1));
  return out;
}

bool WidePath(const char* path, std::wstring* out) {
  if (path == nullptr || *path == '\0' || !WideFromUtf8(path, out)) return false;
  // CreateDirectoryW's limit is the classic one less room for an 8.3 name.
  const size_t kLimit = MAX_PATH - 12;
  if (out->size() < kLimit || out->compare(0, 4, L"\\\\?\\") == 0) return true;
  // The "\\?\" form takes the path as it stands, so it is made full and
  // normalised ("/", ".", "..") first.
  DWORD n = GetFullPathNameW(out->c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(out->c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  if (full.size() < kLimit) {
    *out = full;
  } else if (full.compare(0, 2, L"\\\\") == 0) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\\\?\\" + full;
  }
  return true;
}

}  // namespace win32
}  // namespace platform
