// Files through CreateFileW, whose share modes give the sharing rules
// natively: a reader shares reading only, a writer shares nothing, an
// appender shares reading and appending, and no one shares deletion, so an
// open file cannot be deleted or renamed over.
#include "platform/file.h"

#include <windows.h>

#include <string>

#include "platform/win32/text.h"

#undef ReadFile
#undef WriteFile
#undef SetFilePointer
#undef GetFileSize

namespace platform {

namespace {

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

FileHandle OpenFile(const char* path, FileAccess access, FileCreation creation) {
  DWORD desired;
  DWORD share;
  switch (access) {
    case kFileRead:
      desired = GENERIC_READ;
      share = FILE_SHARE_READ;
      break;
    case kFileReadWrite:
      desired = GENERIC_READ | GENERIC_WRITE;
      share = 0;
      break;
    case kFileAppend:
      // Append-data access alone: every write goes to the end of the file
      // in one piece, and other appenders share the file.
      desired = FILE_APPEND_DATA;
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
    default: return kNoFile;
  }
  DWORD disposition;
  switch (creation) {
    case kOpenExisting: disposition = OPEN_EXISTING; break;
    case kOpenAlways: disposition = OPEN_ALWAYS; break;
    case kCreateAlways: disposition = CREATE_ALWAYS; break;
    case kCreateNew: disposition = CREATE_NEW; break;
    default: return kNoFile;
  }
  std::wstring wide;
  if (!win32::WidePath(path, &wide)) return kNoFile;
  // No security attributes: the handle is not inherited. A folder does not
  // open without FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileW(wide.c_str(), desired, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<FileHandle>(h);
}

bool CloseFile(FileHandle file) {
  if (file == kNoFile) return false;
  return CloseHandle(Handle(file)) != 0;
}

bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* transferred) {
  *transferred = 0;
  if (file == kNoFile) return false;
  uint32_t done = 0;
  char* out = static_cast<char*>(buffer);
  while (done < size) {
    DWORD n = 0;
    if (!::ReadFile(Handle(file), out + done, size - done, &n, nullptr)) {
      // The writer of a pipe went away: that is its end.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      *transferred = done;
      return false;
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  *transferred = done;
  return true;
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* transferred) {
  *transferred = 0;
  if (file == kNoFile) return false;
  uint32_t done = 0;
  const char* in = static_cast<const char*>(buffer);
  while (done < size) {
    DWORD n = 0;
    if (!::WriteFile(Handle(file), in + done, size - done, &n, nullptr) || n == 0) {
      *transferred = done;
      return false;
    }
    done += n;
  }
  *transferred = done;
  return true;
}

bool SetFilePointer(FileHandle file, int64_t offset, SeekOrigin origin, int64_t* position) {
  if (file == kNoFile) return false;
  DWORD method;
  switch (origin) {
    case kSeekBegin: method = FILE_BEGIN; break;
    case kSeekCurrent: method = FILE_CURRENT; break;
    case kSeekEnd: method = FILE_END; break;
    default: return false;
  }
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER at;
  // A position before the start fails and leaves the position as it was.
  if (!SetFilePointerEx(Handle(file), distance, &at, method)) return false;
  if (position) *position = at.QuadPart;
  return true;
}

bool GetFileSize(FileHandle file, int64_t* size) {
  LARGE_INTEGER n;
  if (file == kNoFile || !GetFileSizeEx(Handle(file), &n)) return false;
  *size = n.QuadPart;
  return true;
}

bool SetFileSize(FileHandle file, int64_t size) {
  if (file == kNoFile || size < 0) return false;
  // SetEndOfFile cuts at the position, which is put back afterwards.
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER was;
  if (!SetFilePointerEx(Handle(file), zero, &was, FILE_CURRENT)) return false;
  LARGE_INTEGER end;
  end.QuadPart = size;
  bool ok = SetFilePointerEx(Handle(file), end, nullptr, FILE_BEGIN) && SetEndOfFile(Handle(file));
  SetFilePointerEx(Handle(file), was, nullptr, FILE_BEGIN);
  return ok;
}

bool FlushFileBuffers(FileHandle file) {
  if (file == kNoFile) return false;
  return ::FlushFileBuffers(Handle(file)) != 0;
}

bool StartWriteBack(FileHandle file, int64_t offset, int64_t length) {
  // Windows has no call for it; its cache writes back on its own.
  return file != kNoFile && offset >= 0 && length >= 0;
}

}  // namespace platform
