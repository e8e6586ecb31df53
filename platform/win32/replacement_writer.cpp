#include "platform/replacement_writer.h"

#include <windows.h>

#include <string>

#include "platform/replacement_name.h"
#include "platform/win32/text.h"

namespace platform {

namespace {

SRWLOCK writer_lock = SRWLOCK_INIT;

// Whether creating in the writers' folder may work on a second try: its
// removal is still pending while someone holds it open, or another process
// removed it meanwhile. A path that leads nowhere while the folder is still
// there fails for another cause, which a second try does not mend.
bool FolderWentMeanwhile(DWORD error, const std::wstring& folder) {
  if (error == ERROR_ACCESS_DENIED) return true;
  return (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) &&
         GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace

void LockWriters() { AcquireSRWLockExclusive(&writer_lock); }

void UnlockWriters() { ReleaseSRWLockExclusive(&writer_lock); }

bool CreateWriterMarker(uint32_t processId, std::string* path) {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return false;
  std::wstring current(n, L'\0');
  n = GetCurrentDirectoryW(n, &current[0]);
  if (n == 0 || n >= current.size()) return false;
  current.resize(n);
  if (current.back() != L'\\' && current.back() != L'/') current += L'\\';
  // Unit for unit: a name that is no text would come back from UTF-8 as
  // another folder.
  const std::string writers = kWriterFolderName;
  std::wstring folder = current + std::wstring(writers.begin(), writers.end());
  // The whole path of each file is fitted: the marker's may pass the
  // limit where its folder's does not.
  if (!win32::FitWidePath(&folder)) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) ::Sleep(1);
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_ALREADY_EXISTS) {
        if (error == ERROR_ACCESS_DENIED) continue;
        return false;
      }
    }
    std::wstring marker;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    const uint32_t first = FirstWriterMarkerSerial();
    for (uint32_t k = 0; k < 100; ++k) {
      const std::string name = WriterMarkerName(processId, first + k);
      marker = folder + L"\\" + std::wstring(name.begin(), name.end());
      if (!win32::FitWidePath(&marker)) return false;
      // Written through, and flushed: NTFS logs the new entry with the
      // file, so the flush puts both on the disk.
      h = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
      if (h != INVALID_HANDLE_VALUE) break;
      error = GetLastError();
      if (error != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
      if (FolderWentMeanwhile(error, folder)) continue;
      return false;
    }
    bool ok = FlushFileBuffers(h) != 0;
    if (!CloseHandle(h)) ok = false;
    if (!ok) {
      DeleteFileW(marker.c_str());
      return false;
    }
    *path = win32::BytesOfWide(marker);
    return true;
  }
  return false;
}

// Renames are written through (MOVEFILE_WRITE_THROUGH), and NTFS logs the
// removals in order, before the marker's own removal.
bool SyncReplacementFolders(const std::set<std::string>&) { return true; }

bool RemoveWriterMarker(const std::string& path) {
  const std::wstring marker = win32::WideOfBytes(path);
  if (marker.empty()) return false;
  if (!DeleteFileW(marker.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  // Fails while another process's marker is in it.
  RemoveDirectoryW(marker.substr(0, marker.rfind(L'\\')).c_str());
  return true;
}

}  // namespace platform
