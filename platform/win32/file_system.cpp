#include "platform/file_system.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/replacement_name.h"
#include "platform/replacement_writer.h"
#include "platform/win32/text.h"

#undef GetFileAttributesEx
#undef SetFileAttributes
#undef DeleteFile
#undef CreateDirectory
#undef CopyFile
#undef GetCurrentDirectory
#undef FindFirstFile
#undef FindNextFile

namespace platform {

namespace {

// FILETIME counts 100 ns steps since 1601.
const int64_t kFileTimeAt1970 = 116444736000000000LL;
const int64_t kFileTimePerSecond = 10000000LL;

int64_t SecondsFromFileTime(const FILETIME& ft) {
  const int64_t t =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  int64_t d = t - kFileTimeAt1970;
  // Whole seconds, rounded down also before 1970.
  int64_t s = d / kFileTimePerSecond;
  if (d % kFileTimePerSecond < 0) --s;
  return s;
}

bool FileTimeFromSeconds(int64_t seconds, FILETIME* ft) {
  if (seconds < -kFileTimeAt1970 / kFileTimePerSecond ||
      seconds > (INT64_MAX - kFileTimeAt1970) / kFileTimePerSecond) {
    return false;
  }
  const uint64_t t = static_cast<uint64_t>(seconds * kFileTimePerSecond + kFileTimeAt1970);
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
  return true;
}

uint64_t SizeOf(DWORD attributes, DWORD high, DWORD low) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  return (static_cast<uint64_t>(high) << 32) | low;
}

// The folder part of `target`, separator included; empty when it has none.
std::wstring FolderOf(const std::wstring& target) {
  size_t slash = target.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
}

// Creates a new, empty file in the folder of `target` to be renamed over it
// later, open for writing and shared with no one, and counted as under way
// (BeginReplacementWrite) until RemoveSibling or a rename ends it.
HANDLE CreateSibling(const std::wstring& target, std::wstring* temp) {
  static std::atomic<unsigned> counter{0};
  const std::wstring folder = FolderOf(target);
  if (!BeginReplacementWrite(win32::Utf8FromWide(folder.c_str()))) return INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = ReplacementName(CurrentProcessId(), counter.fetch_add(1));
    *temp = folder + std::wstring(name.begin(), name.end());
    HANDLE h = CreateFileW(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  EndReplacementWrite(true);
  return INVALID_HANDLE_VALUE;
}

// Removes the new file `temp`, which ends its replacement.
void RemoveSibling(const std::wstring& temp) {
  SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
  EndReplacementWrite(DeleteFileW(temp.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND);
}

// Ends the replacement of `temp` with `ok` telling whether it was renamed
// over its target; the new file is removed when it was not.
bool EndSibling(const std::wstring& temp, bool ok) {
  if (ok) {
    EndReplacementWrite(true);
  } else {
    RemoveSibling(temp);
  }
  return ok;
}

bool WriteAll(HANDLE h, const void* data, uint64_t size) {
  const char* in = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!::WriteFile(h, in, chunk, &n, nullptr) || n == 0) return false;
    in += n;
    size -= n;
  }
  return true;
}

// Gives the sibling its write time, flushes it, closes it, gives it its
// attributes and renames it over `target`. The sibling is removed when any
// step fails.
bool FinishSibling(HANDLE h, const std::wstring& temp, const std::wstring& target, bool ok,
                   const DWORD* attributes, const FILETIME* writeTime) {
  if (ok && writeTime != nullptr) ok = SetFileTime(h, nullptr, nullptr, writeTime) != 0;
  if (ok) ok = ::FlushFileBuffers(h) != 0;
  if (!CloseHandle(h)) ok = false;
  // Attributes last: a read-only file could not have been written.
  if (ok && attributes != nullptr) ok = SetFileAttributesW(temp.c_str(), *attributes) != 0;
  if (ok) {
    ok = MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  return EndSibling(temp, ok);
}

// A path put together below a short one may grow too long for the plain
// form; WidePath gives such a path the long form.
bool FitForWideCalls(std::wstring* path) {
  if (path->size() < MAX_PATH - 12 || path->compare(0, 4, L"\\\\?\\") == 0) return true;
  return win32::WidePath(win32::Utf8FromWide(path->c_str()).c_str(), path);
}

void Fill(const WIN32_FIND_DATAW& found, FindData* data) {
  data->name = win32::Utf8FromWide(found.cFileName);
  data->attributes = found.dwFileAttributes;
  data->size = SizeOf(found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow);
  data->writeTime = SecondsFromFileTime(found.ftLastWriteTime);
}

}  // namespace

bool CopyFile(const char* from, const char* to) {
  std::wstring target;
  if (!win32::WidePath(to, &target)) return false;
  DWORD old = GetFileAttributesW(target.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Refused while someone writes the source, as the share rules say.
  FileHandle source = OpenFile(from, kFileRead, kOpenExisting);
  if (source == kNoFile) return false;
  HANDLE in = reinterpret_cast<HANDLE>(source);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(in, &info)) {
    CloseFile(source);
    return false;
  }
  std::wstring temp;
  HANDLE out = CreateSibling(target, &temp);
  if (out == INVALID_HANDLE_VALUE) {
    CloseFile(source);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    uint32_t got = 0;
    if (!ReadFile(source, buffer.data(), static_cast<uint32_t>(buffer.size()), &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteAll(out, buffer.data(), got)) {
      ok = false;
      break;
    }
  }
  CloseFile(source);
  DWORD attributes = info.dwFileAttributes;
  return FinishSibling(out, temp, target, ok, &attributes, &info.ftLastWriteTime);
}

bool ReplaceFileContents(const char* path, const void* data, uint64_t size) {
  std::wstring target;
  if (!win32::WidePath(path, &target) || (data == nullptr && size > 0)) return false;
  DWORD old = GetFileAttributesW(target.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY)) return false;
  std::wstring temp;
  HANDLE out = CreateSibling(target, &temp);
  if (out == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(out, data, size);
  return FinishSibling(out, temp, target, ok, old != INVALID_FILE_ATTRIBUTES ? &old : nullptr,
                       nullptr);
}

class PendingReplacement {
 public:
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool flushed = false;
  bool flushFailed = false;
  bool keepAttributes = false;
  DWORD attributes = 0;
  std::wstring temp, target;
};

PendingReplacement* BeginFileReplacement(const char* path, const void* data, uint64_t size,
                                         const int64_t* writeTime, bool* timeSet) {
  if (timeSet != nullptr) *timeSet = false;
  std::wstring target;
  if (!win32::WidePath(path, &target) || (data == nullptr && size > 0)) return nullptr;
  DWORD old = GetFileAttributesW(target.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  std::wstring temp;
  HANDLE out = CreateSibling(target, &temp);
  if (out == INVALID_HANDLE_VALUE) return nullptr;
  bool ok = WriteAll(out, data, size);
  if (ok && writeTime != nullptr) {
    FILETIME ft;
    const bool set =
        FileTimeFromSeconds(*writeTime, &ft) && SetFileTime(out, nullptr, &ft, &ft) != 0;
    if (timeSet != nullptr) *timeSet = set;
  }
  PendingReplacement* pending = ok ? new (std::nothrow) PendingReplacement : nullptr;
  if (pending == nullptr) {
    CloseHandle(out);
    RemoveSibling(temp);
    return nullptr;
  }
  pending->handle = out;
  pending->keepAttributes = old != INVALID_FILE_ATTRIBUTES;
  pending->attributes = old;
  pending->temp = std::move(temp);
  pending->target = std::move(target);
  return pending;
}

bool FlushFileReplacements(PendingReplacement* const* pending, size_t count) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    if (::FlushFileBuffers(pending[i]->handle)) {
      pending[i]->flushed = true;
    } else {
      pending[i]->flushFailed = true;
      ok = false;
    }
  }
  return ok;
}

bool FinishFileReplacement(PendingReplacement* pending, bool commit) {
  if (pending == nullptr) return false;
  bool ok = commit && !pending->flushFailed;
  if (ok && !pending->flushed) ok = ::FlushFileBuffers(pending->handle) != 0;
  if (!CloseHandle(pending->handle)) ok = false;
  if (ok && pending->keepAttributes) {
    ok = SetFileAttributesW(pending->temp.c_str(), pending->attributes) != 0;
  }
  if (ok) {
    ok = MoveFileExW(pending->temp.c_str(), pending->target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  EndSibling(pending->temp, ok);
  delete pending;
  return ok;
}

size_t RemoveStaleReplacementFilesIn(const char* folder, bool,
                                     std::vector<std::string>* subfolders) {
  std::wstring dir;
  if (!win32::WidePath(folder, &dir)) return 0;
  if (!FitForWideCalls(&dir)) return 0;
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  const uint32_t self = CurrentProcessId();
  const std::wstring start = L".trelvan.";
  size_t removed = 0;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    const wchar_t* name = found.cFileName;
    const DWORD attributes = found.dwFileAttributes;
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
    // Junctions and links to folders are not followed: they could lead
    // out of the tree or round in a loop.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        subfolders->push_back(win32::Utf8FromWide((dir + name).c_str()));
      }
      continue;
    }
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) continue;
    uint32_t id = 0;
    if (std::wcsncmp(name, start.c_str(), start.size()) != 0 ||
        !ParseReplacementName(win32::Utf8FromWide(name).c_str(), &id) || id == self) {
      continue;
    }
    // Asked right before the removal: an id the system hands out again
    // gets new names, never the ones seen here. While its writer has it
    // open, the file refuses the removal anyway, as it shares nothing.
    if (ProcessRuns(id)) continue;
    std::wstring path = dir + name;
    if (!FitForWideCalls(&path)) continue;
    // A kill between giving the new file its attributes and the rename
    // leaves it read-only.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (DeleteFileW(path.c_str())) {
      ++removed;
    } else if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(path.c_str(), attributes);
    }
  } while (FindNextFileW(find, &found));
  ::FindClose(find);
  return removed;
}

bool GetFileAttributesEx(const char* path, FileAttributeData* data) {
  std::wstring wide;
  WIN32_FILE_ATTRIBUTE_DATA found;
  if (!win32::WidePath(path, &wide) ||
      !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &found)) {
    return false;
  }
  data->attributes = found.dwFileAttributes;
  data->size = SizeOf(found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow);
  data->writeTime = SecondsFromFileTime(found.ftLastWriteTime);
  return true;
}

bool GetFileAttributesByHandle(FileHandle file, FileAttributeData* data) {
  BY_HANDLE_FILE_INFORMATION found;
  if (file == kNoFile || !GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &found)) {
    return false;
  }
  data->attributes = found.dwFileAttributes;
  data->size = SizeOf(found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow);
  data->writeTime = SecondsFromFileTime(found.ftLastWriteTime);
  return true;
}

bool SetFileAttributes(const char* path, uint32_t attributes) {
  std::wstring wide;
  if (!win32::WidePath(path, &wide)) return false;
  DWORD current = GetFileAttributesW(wide.c_str());
  if (current == INVALID_FILE_ATTRIBUTES) return false;
  DWORD wanted = (current & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) |
                 (attributes & FILE_ATTRIBUTE_READONLY);
  if (wanted == current) return true;
  return SetFileAttributesW(wide.c_str(), wanted) != 0;
}

bool SetFileTimes(const char* path, int64_t accessTime, int64_t writeTime) {
  std::wstring wide;
  FILETIME access;
  FILETIME write;
  if (!win32::WidePath(path, &wide) || !FileTimeFromSeconds(accessTime, &access) ||
      !FileTimeFromSeconds(writeTime, &write)) {
    return false;
  }
  // Only the attributes are written, which others' use of the file allows.
  HANDLE h = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = SetFileTime(h, nullptr, &access, &write) != 0;
  CloseHandle(h);
  return ok;
}

bool DeleteFile(const char* path) {
  std::wstring wide;
  return win32::WidePath(path, &wide) && DeleteFileW(wide.c_str()) != 0;
}

bool CreateDirectory(const char* path) {
  std::wstring wide;
  return win32::WidePath(path, &wide) && CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

bool MoveFileReplace(const char* from, const char* to) {
  std::wstring a;
  std::wstring b;
  return win32::WidePath(from, &a) && win32::WidePath(to, &b) &&
         MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool GetCurrentDirectory(std::string* path) {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return false;
  std::wstring buffer(n, L'\0');
  n = GetCurrentDirectoryW(n, &buffer[0]);
  if (n == 0 || n >= buffer.size()) return false;
  *path = win32::Utf8FromWide(buffer.c_str(), static_cast<int>(n));
  return true;
}

// Windows takes both separators everywhere; "\\" is its own.
std::string NativePath(const char* path) { return path ? path : ""; }

FindHandle FindFirstFile(const char* pattern, FindData* data) {
  std::wstring wide;
  if (!win32::WidePath(pattern, &wide)) return kNoFind;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(wide.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return kNoFind;
  Fill(found, data);
  return reinterpret_cast<FindHandle>(h);
}

bool FindNextFile(FindHandle find, FindData* data) {
  if (find == kNoFind) return false;
  WIN32_FIND_DATAW found;
  if (!FindNextFileW(reinterpret_cast<HANDLE>(find), &found)) return false;
  Fill(found, data);
  return true;
}

bool FindClose(FindHandle find) {
  if (find == kNoFind) return false;
  return ::FindClose(reinterpret_cast<HANDLE>(find)) != 0;
}

}  // namespace platform
