/*
 * Gives a test a new folder under the temporary folder and removes it, contents included, when the
 * object goes. The constructor sets path_ only once the folder exists, so an empty path_ tells the
 * destructor there is nothing to remove. Paths are held as UTF-8 and widened just before use.
 */
#include "tests/support/scratch_dir.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/win32/text.h"

namespace testing_support {

namespace {

// Removes `folder` and everything in it, read-only files included.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      // DeleteFileW and RemoveDirectoryW refuse a read-only item, so the attribute is cleared
      // first; the test below still uses the attributes the search found.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(h, &found));
    // An open search handle would hold on to the folder, so it is closed before the removal.
    FindClose(h);
  }
  RemoveDirectoryW(folder.c_str());
}

std::wstring Wide(const std::string& path) {
  std::wstring wide;
  platform::win32::WidePath(path.c_str(), &wide);
  return wide;
}

}  // namespace

ScratchDir::ScratchDir() {
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // When the buffer is too small, n is the size needed and base holds no usable path.
  if (n == 0 || n > MAX_PATH) {
    ADD_FAILURE() << "cannot find the temporary folder";
    return;
  }
  std::string root = platform::win32::Utf8FromWide(base, static_cast<int>(n));
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = root + "\\trelvan-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount()) + "-" + std::to_string(counter++);
    // Fails if the name already exists, so an existing folder is never taken over; the next
    // attempt has a new counter value.
    if (CreateDirectoryW(Wide(candidate).c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a scratch folder in " << root;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) RemoveTree(Wide(path_));
}

std::string ScratchDir::WriteFile(const std::string& name, const std::string& contents) const {
  std::string path = Path(name);
  std::ofstream out(Wide(path).c_str(), std::ios::binary | std::ios::trunc);
  out << contents;
  return path;
}

std::string ScratchDir::ReadFile(const std::string& path) {
  std::ifstream in(Wide(path).c_str(), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace testing_support
