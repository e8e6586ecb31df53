#include "platform/replacement_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_system.h"
#include "platform/replacement_name.h"

namespace platform {

namespace {

pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;

bool Sync(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Puts the entries of the folder at `path` on the disk. A folder that is
// gone took its entries with it.
bool SyncFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool ok = Sync(fd);
  close(fd);
  return ok;
}

}  // namespace

void LockWriters() { pthread_mutex_lock(&writer_lock); }

void UnlockWriters() { pthread_mutex_unlock(&writer_lock); }

bool CreateWriterMarker(uint32_t processId, std::string* path) {
  std::string current;
  if (!GetCurrentDirectory(&current)) return false;
  if (current.back() != '/') current += '/';
  const std::string folder = current + kWriterFolderName;
  // Another process removes the folder when its own marker was the last
  // one; the folder is then made again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    std::string name;
    int fd = -1;
    const uint32_t first = FirstWriterMarkerSerial();
    for (uint32_t k = 0; k < 100 && fd < 0; ++k) {
      name = WriterMarkerName(processId, first + k);
      fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      const int error = errno;
      close(dir);
      // A removed folder takes no new entries.
      if (error == ENOENT) continue;
      return false;
    }
    bool ok = Sync(fd);
    if (close(fd) != 0) ok = false;
    // The folder's own entry too: another process may have made it and not
    // yet put it on the disk.
    ok = ok && Sync(dir) && SyncFolder(current);
    if (!ok) unlinkat(dir, name.c_str(), 0);
    close(dir);
    if (!ok) return false;
    *path = folder + "/" + name;
    return true;
  }
  return false;
}

bool SyncReplacementFolders(const std::set<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (!SyncFolder(folder.empty() ? std::string(".") : folder)) return false;
  }
  return true;
}

bool RemoveWriterMarker(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  // Fails while another process's marker is in it.
  rmdir(path.substr(0, path.rfind('/')).c_str());
  return true;
}

}  // namespace platform
