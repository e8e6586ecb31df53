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
  BeginReplacementWrite(win32::Utf8FromSystemWide(folder.c_str()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = ReplacementName(CurrentProcessId(), counter.fetch_add(1));
    *temp = folder + std::wstring(name.begin(), name.end());
    // The new file's name is longer than most targets': its path may pass
    // the limit where the target's does not.
    if (!win32::FitWidePath(temp)) break;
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

void Fill(const WIN32_FIND_DATAW& found, FindData* data) {
  data->name = win32::Utf8FromSystemWide(found.cFileName);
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

namespace {

// The writers' folder of `folder`, for the wide calls.
bool WriterFolderOf(const char* folder, std::wstring* path) {
  if (folder == nullptr || *folder == '\0') return false;
  std::string joined = folder;
  if (joined.back() != '\\' && joined.back() != '/') joined += '\\';
  joined += kWriterFolderName;
  return win32::WidePath(joined.c_str(), path);
}

uint64_t FileIdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace

WriterMarkers ListWriterMarkers(const char* folder, std::vector<WriterMarker>* markers) {
  std::wstring path;
  if (!WriterFolderOf(folder, &path)) return WriterMarkers::kNone;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? WriterMarkers::kNone
               : WriterMarkers::kUnreadable;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return WriterMarkers::kUnreadable;
  }
  // Each path is fitted whole: the folder's may be within the limit where
  // the pattern's or a marker's is not.
  std::wstring pattern = path + L"\\*";
  if (!win32::FitWidePath(&pattern)) return WriterMarkers::kUnreadable;
  WIN32_FIND_DATAW found;
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_PATH_NOT_FOUND ? WriterMarkers::kNone
                                                  : WriterMarkers::kUnreadable;
  }
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string name = win32::Utf8FromSystemWide(found.cFileName);
    uint32_t id = 0;
    if (ParseWriterMarkerName(name.c_str(), &id)) markers->push_back({name, id});
  } while (FindNextFileW(find, &found));
  const bool whole = GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(find);
  return whole ? WriterMarkers::kListed : WriterMarkers::kUnreadable;
}

void RemoveEndedWriterMarkers(const char* folder, const std::vector<WriterMarker>& markers) {
  std::wstring path;
  if (!WriterFolderOf(folder, &path)) return;
  // A process that got one of their ids since made a marker of another
  // name.
  for (const WriterMarker& marker : markers) {
    std::wstring name;
    if (!win32::WideFromUtf8(marker.name.c_str(), &name)) continue;
    std::wstring file = path + L"\\" + name;
    if (win32::FitWidePath(&file)) DeleteFileW(file.c_str());
  }
  RemoveDirectoryW(path.c_str());
}

// Plain Win32 opens no file relative to a folder's handle, so each folder
// and file is opened by its full path without following a link at its end,
// and must then be the very one its parent's listing showed (file id and
// volume): a link or junction put in its place is refused. The folders
// above it are resolved as the system does: one moved out of the tree and
// replaced by a junction to where it went leads to the same folders, now
// outside, where the sweep then removes only what it would have removed in
// the tree, the new files of ended writers.
class StaleSweep {
 public:
  std::wstring top;     // full, as the system gave it
  std::wstring prefix;  // the same, ending in a separator
  uint64_t topId = 0;
  DWORD volume = 0;
};

StaleSweep* BeginStaleSweep(const char* folder) {
  std::wstring dir;
  if (!win32::WidePath(folder, &dir)) return nullptr;
  DWORD n = GetFullPathNameW(dir.c_str(), 0, nullptr, nullptr);
  if (n == 0) return nullptr;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(dir.c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return nullptr;
  full.resize(n);
  std::wstring fitted = full;
  if (!win32::FitWidePath(&fitted)) return nullptr;
  HANDLE h = CreateFileW(fitted.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0 &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(h);
  if (!ok) return nullptr;
  StaleSweep* sweep = new StaleSweep;
  sweep->prefix = full;
  if (full.back() != L'\\' && full.back() != L'/') sweep->prefix += L'\\';
  sweep->top = std::move(full);
  sweep->topId = FileIdOf(info);
  sweep->volume = info.dwVolumeSerialNumber;
  return sweep;
}

void EndStaleSweep(StaleSweep* sweep) { delete sweep; }

namespace {

enum class Opened { kYes, kGone, kOther, kFailed };

// Opens `path` without following a link at its end and checks that it is
// the file (or folder) `id` of the sweep's volume. With `top` the path is
// the sweep's top, which may be reached through a link.
Opened OpenListed(const StaleSweep& sweep, std::wstring path, uint64_t id, bool folder, bool top,
                  DWORD access, HANDLE* out, BY_HANDLE_FILE_INFORMATION* info) {
  if (!win32::FitWidePath(&path)) return Opened::kFailed;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!top) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Opened::kGone
                                                                          : Opened::kFailed;
  }
  if (!GetFileInformationByHandle(h, info)) {
    CloseHandle(h);
    return Opened::kFailed;
  }
  const bool isFolder = (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (isFolder != folder || (!top && (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ||
      info->dwVolumeSerialNumber != sweep.volume || FileIdOf(*info) != id) {
    CloseHandle(h);
    return Opened::kOther;
  }
  *out = h;
  return Opened::kYes;
}

// Removes the listed file `path` (`id`) when it still is that file: kYes
// when it went, kGone when it had gone, otherwise it stays.
Opened RemoveListedFile(const StaleSweep& sweep, const std::wstring& path, uint64_t id) {
  HANDLE h = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info;
  // While its writer has it open, the file refuses this open anyway, as it
  // shares nothing.
  const Opened opened =
      OpenListed(sweep, path, id, false, false,
                 DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, &h, &info);
  if (opened != Opened::kYes) return opened;
  // A kill between giving the new file its attributes and the rename
  // leaves it read-only, which refuses the removal.
  const DWORD attributes = info.dwFileAttributes;
  FILE_BASIC_INFO basic = {};
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    basic.FileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool removed =
      SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  if (!removed && (attributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes = attributes;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  CloseHandle(h);
  return removed ? Opened::kYes : Opened::kFailed;
}

}  // namespace

bool RemoveStaleReplacementFilesIn(StaleSweep* sweep, const StaleSweepFolder& folder,
                                   std::vector<StaleSweepFolder>* subfolders, size_t* removed,
                                   std::vector<uint32_t>* kept) {
  const bool top = folder.path.empty();
  // The listed names' units as they are: a name that is no text (a lone
  // surrogate) would come back from UTF-8 as another one, or as none.
  const std::wstring below = win32::WideOfBytes(folder.path);
  const std::wstring path = top ? sweep->top : sweep->prefix + below;
  const std::wstring dir = top ? sweep->prefix : path + L'\\';
  HANDLE h = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info;
  // One swapped for a link or another folder since it was listed is not
  // followed; one that is gone may have been moved, files and all, where
  // the sweep has been.
  if (OpenListed(*sweep, path, top ? sweep->topId : folder.id, true, top,
                 FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &h,
                 &info) != Opened::kYes) {
    return false;
  }
  const uint32_t self = CurrentProcessId();
  const std::wstring prefix = top ? std::wstring() : below + L'\\';
  bool complete = true;
  // The listing comes through the handle checked above.
  std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
  for (;;) {
    if (!GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(uint64_t)))) {
      if (GetLastError() != ERROR_NO_MORE_FILES) complete = false;
      break;
    }
    const char* at = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      const DWORD attributes = entry->FileAttributes;
      const uint64_t id = static_cast<uint64_t>(entry->FileId.QuadPart);
      if (name != L"." && name != L"..") {
        uint32_t writer = 0;
        // Junctions and links to folders are not followed: they could lead
        // out of the tree or round in a loop.
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
          if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            subfolders->push_back({win32::BytesOfWide(prefix + name), id});
          }
        } else if (name.compare(0, 9, L".trelvan.") == 0 &&
                   ParseReplacementName(win32::Utf8FromSystemWide(name.c_str()).c_str(), &writer)) {
          // Asked right before the removal: an id the system hands out
          // again gets new names, never the ones seen here. A file kept
          // because its id runs again may still be an ended writer's,
          // whose marker must stay.
          if (writer == self || ProcessRuns(writer)) {
            kept->push_back(writer);
          } else if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
            // Neither followed nor removed, yet named as an ended writer's
            // new file.
            complete = false;
          } else {
            const Opened gone = RemoveListedFile(*sweep, dir + name, id);
            if (gone == Opened::kYes) {
              ++*removed;
            } else if (gone != Opened::kGone) {
              complete = false;
            }
          }
        }
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  CloseHandle(h);
  return complete;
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
  *path = win32::Utf8FromSystemWide(buffer.c_str(), static_cast<int>(n));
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
