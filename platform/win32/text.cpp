/*
 * Converts text between UTF-8 and UTF-16 and shapes paths for the wide Win32 calls. WidePath
 * chains both jobs: WideFromUtf8 checks and converts, then FitWidePath changes the form where
 * length demands it. Utf8FromWide leaves encoding to the system, while Utf8FromSystemWide encodes
 * by hand to keep lone surrogates distinct.
 */
#include "platform/win32/text.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace platform {
namespace win32 {

std::string BytesOfWide(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring WideOfBytes(const std::string& bytes) {
  // Integer division drops a trailing odd byte: 5 bytes give 2 units.
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  if (!text.empty()) memcpy(&text[0], bytes.data(), text.size() * sizeof(wchar_t));
  return text;
}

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
  // With a length of -1 the count includes the terminator, which must go: "abc" gives n = 4 and a
  // final size of 3.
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

std::string Utf8FromSystemWide(const wchar_t* text, int length) {
  std::string out;
  if (text == nullptr) return out;
  const size_t n = length < 0 ? wcslen(text) : static_cast<size_t>(length);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    // Only a high unit followed by a low one is joined: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. A lone D800 takes the three-byte branch and becomes ED A0 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool WidePath(const char* path, std::wstring* out) {
  if (path == nullptr || *path == '\0' || !WideFromUtf8(path, out)) return false;
  return FitWidePath(out);
}

bool FitWidePath(std::wstring* path) {
  if (path->empty()) return false;
  // CreateDirectoryW's limit is the classic one less room for an 8.3 name.
  const size_t kLimit = MAX_PATH - 12;
  if (path->size() < kLimit || path->compare(0, 4, L"\\\\?\\") == 0) return true;
  // The "\\?\" form takes the path as it stands, so it is made full and
  // normalised ("/", ".", "..") first.
  DWORD n = GetFullPathNameW(path->c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path->c_str(), n, &full[0], nullptr);
  // On success the second call's count leaves out the terminator, so it is below the buffer size;
  // a larger one means the full path grew between the calls.
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  // Normalising may shorten the path enough for the plain form. Otherwise \\server\share becomes
  // \\?\UNC\server\share, and C:\dir becomes \\?\C:\dir.
  if (full.size() < kLimit) {
    *path = full;
  } else if (full.compare(0, 2, L"\\\\") == 0) {
    *path = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *path = L"\\\\?\\" + full;
  }
  return true;
}

}  // namespace win32
}  // namespace platform
