#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/native_path.h"

namespace platform {

namespace {

int Fd(FileHandle file) { return static_cast<int>(file); }

bool LockFile(int fd, FileAccess access) {
  // Non-blocking, as the system's share rules refuse the open rather than
  // wait for the other holder. Appenders share one lock with each other; so,
  // unlike on Windows, a reader may open beside them.
  int op = (access == kFileReadWrite ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

FileHandle OpenFile(const char* path, FileAccess access, FileCreation creation) {
  if (path == nullptr || *path == '\0') return kNoFile;
  int flags = O_CLOEXEC;
  switch (access) {
    case kFileRead: flags |= O_RDONLY; break;
    case kFileReadWrite: flags |= O_RDWR; break;
    // O_APPEND moves to the end and writes in one step, so lines of
    // several appenders never overwrite or split each other.
    case kFileAppend: flags |= O_WRONLY | O_APPEND; break;
    default: return kNoFile;
  }
  switch (creation) {
    case kOpenExisting: break;
    case kOpenAlways:
    case kCreateAlways:
      // Truncation waits until the lock is held: O_TRUNC would empty a file
      // another holder is still using.
      flags |= O_CREAT;
      break;
    case kCreateNew: flags |= O_CREAT | O_EXCL; break;
    default: return kNoFile;
  }
  std::string native = posix::NativePath(path);
  // Opened without waiting: a named pipe would otherwise hold a reader in
  // open until some writer appears. Reads and writes wait as usual.
  int fd;
  do {
    fd = open(native.c_str(), flags | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return kNoFile;
  }
  // The flag does nothing to a regular file, so only others pay the two
  // calls that clear it.
  if (!S_ISREG(st.st_mode)) {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      close(fd);
      return kNoFile;
    }
  }
  if (!LockFile(fd, access)) {
    close(fd);
    return kNoFile;
  }
  if (creation == kCreateAlways && ftruncate(fd, 0) != 0) {
    close(fd);
    return kNoFile;
  }
  return fd;
}

bool CloseFile(FileHandle file) {
  if (file < 0) return false;
  // Closing drops the lock with the last descriptor of the open file.
  return close(Fd(file)) == 0;
}

bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* transferred) {
  uint32_t done = 0;
  *transferred = 0;
  if (file < 0) return false;
  char* out = static_cast<char*>(buffer);
  while (done < size) {
    ssize_t n = read(Fd(file), out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *transferred = done;
      return false;
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  *transferred = done;
  return true;
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* transferred) {
  uint32_t done = 0;
  *transferred = 0;
  if (file < 0) return false;
  const char* in = static_cast<const char*>(buffer);
  while (done < size) {
    ssize_t n = write(Fd(file), in + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moves nothing means the disk is full.
      *transferred = done;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  *transferred = done;
  return true;
}

bool SetFilePointer(FileHandle file, int64_t offset, SeekOrigin origin, int64_t* position) {
  if (file < 0) return false;
  int whence;
  switch (origin) {
    case kSeekBegin: whence = SEEK_SET; break;
    case kSeekCurrent: whence = SEEK_CUR; break;
    case kSeekEnd: whence = SEEK_END; break;
    default: return false;
  }
  off_t at = lseek(Fd(file), static_cast<off_t>(offset), whence);
  if (at < 0) return false;
  if (position) *position = at;
  return true;
}

bool GetFileSize(FileHandle file, int64_t* size) {
  struct stat st;
  if (file < 0 || fstat(Fd(file), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool SetFileSize(FileHandle file, int64_t size) {
  if (file < 0 || size < 0) return false;
  int rc;
  do {
    rc = ftruncate(Fd(file), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool FlushFileBuffers(FileHandle file) {
  if (file < 0) return false;
  int rc;
  do {
    rc = fdatasync(Fd(file));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool StartWriteBack(FileHandle file, int64_t offset, int64_t length) {
  if (file < 0 || offset < 0 || length < 0) return false;
#ifdef __linux__
  int rc;
  do {
    rc = sync_file_range(Fd(file), offset, length, SYNC_FILE_RANGE_WRITE);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
#else
  return true;
#endif
}

}  // namespace platform
