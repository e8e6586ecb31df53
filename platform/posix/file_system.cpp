#include "platform/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/posix/native_path.h"
#include "platform/process.h"
#include "platform/replacement_name.h"
#include "platform/replacement_writer.h"

namespace platform {

namespace {

// The system's attributes as far as POSIX has them: read-only is the owner's
// write bit; hidden, system and compressed never appear; anything that is
// neither a file nor a folder counts as a device.
uint32_t AttributesOf(const struct stat& st) {
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= kAttrDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    attributes |= kAttrDevice;
  }
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  if (attributes == 0) attributes = kAttrNormal;
  return attributes;
}

void Fill(const struct stat& st, uint32_t* attributes, uint64_t* size, int64_t* writeTime) {
  *attributes = AttributesOf(st);
  *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  *writeTime = static_cast<int64_t>(st.st_mtim.tv_sec);
}

struct Search {
  DIR* dir = nullptr;
  std::string pattern;
};

// Fills *data with the next entry of `search` that matches its pattern.
bool NextMatch(Search* search, FindData* data) {
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(search->dir);
    if (entry == nullptr) return false;
    if (fnmatch(search->pattern.c_str(), entry->d_name, 0) != 0) continue;
    struct stat st;
    int dfd = dirfd(search->dir);
    if (fstatat(dfd, entry->d_name, &st, 0) != 0 &&
        fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since the folder was read
    }
    data->name = entry->d_name;
    Fill(st, &data->attributes, &data->size, &data->writeTime);
    return true;
  }
}

// Creates a new, empty file in the folder of `target` to be renamed over it
// later, counted as under way (BeginReplacementWrite) until RemoveSibling or
// a rename ends it. Returns its descriptor, or -1 with nothing counted.
int CreateSibling(const std::string& target, std::string* temp) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // Kept to be put on the disk at the end, when the current folder may be
  // another.
  std::string full = folder;
  std::string current;
  if ((full.empty() || full[0] != '/') && GetCurrentDirectory(&current)) {
    full = current + "/" + full;
  }
  BeginReplacementWrite(full);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = folder + ReplacementName(CurrentProcessId(), counter.fetch_add(1));
    int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  EndReplacementWrite(true);
  return -1;
}

// Removes the new file `temp`, which ends its replacement.
void RemoveSibling(const std::string& temp) {
  EndReplacementWrite(unlink(temp.c_str()) == 0 || errno == ENOENT);
}

// Ends the replacement of `temp` with `ok` telling whether it was renamed
// over its target; the new file is removed when it was not.
bool EndSibling(const std::string& temp, bool ok) {
  if (ok) {
    EndReplacementWrite(true);
  } else {
    RemoveSibling(temp);
  }
  return ok;
}

bool WriteAll(int fd, const void* data, uint64_t size) {
  const char* in = static_cast<const char*>(data);
  while (size > 0) {
    size_t chunk = size > (1u << 30) ? (1u << 30) : static_cast<size_t>(size);
    ssize_t n = write(fd, in, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a write that moves nothing: the disk is full
    in += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// Gives the sibling file `fd` its mode and write time, flushes it and renames
// it over `target`. The sibling is removed when any step fails.
bool FinishSibling(int fd, const std::string& temp, const std::string& target, bool ok,
                   const mode_t* mode, const struct timespec* writeTime) {
  if (ok && mode != nullptr) ok = fchmod(fd, *mode) == 0;
  if (ok && writeTime != nullptr) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = *writeTime;
    ok = futimens(fd, times) == 0;
  }
  if (ok) {
    int rc;
    do {
      rc = fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  return EndSibling(temp, ok);
}

}  // namespace

bool CopyFile(const char* from, const char* to) {
  std::string target = posix::NativePath(to);
  if (target.empty()) return false;
  struct stat old;
  if (stat(target.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) return false;
  FileHandle source = OpenFile(from, kFileRead, kOpenExisting);
  if (source == kNoFile) return false;
  struct stat st;
  if (fstat(static_cast<int>(source), &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFile(source);
    return false;
  }
  std::string temp;
  int fd = CreateSibling(target, &temp);
  if (fd < 0) {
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
    if (!WriteAll(fd, buffer.data(), got)) {
      ok = false;
      break;
    }
  }
  CloseFile(source);
  mode_t mode = st.st_mode & 07777;
  return FinishSibling(fd, temp, target, ok, &mode, &st.st_mtim);
}

const uint64_t kOwnWriteBackBytes = 256u << 10;

class PendingReplacement {
 public:
  int fd = -1;
  bool flushed = false;
  // A failed flush is not tried again: a second one may report success
  // for data the first lost.
  bool flushFailed = false;
  std::string temp, target;
};

PendingReplacement* BeginFileReplacement(const char* path, const void* data, uint64_t size,
                                         const int64_t* writeTime, bool* timeSet) {
  if (timeSet != nullptr) *timeSet = false;
  std::string target = posix::NativePath(path);
  if (target.empty() || (data == nullptr && size > 0)) return nullptr;
  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  // Only a plain file is replaced: renaming over a device would swap out
  // the device itself.
  if (exists && !S_ISREG(st.st_mode)) return nullptr;
  std::string temp;
  int fd = CreateSibling(target, &temp);
  if (fd < 0) return nullptr;
  bool ok = WriteAll(fd, data, size);
  if (ok && exists) ok = fchmod(fd, st.st_mode & 07777) == 0;
  if (ok && writeTime != nullptr) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(*writeTime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    const bool set = futimens(fd, times) == 0;
    if (timeSet != nullptr) *timeSet = set;
  }
  PendingReplacement* pending = ok ? new (std::nothrow) PendingReplacement : nullptr;
  if (pending == nullptr) {
    close(fd);
    RemoveSibling(temp);
    return nullptr;
  }
  // A head start only: the flush waits for whatever is still unwritten.
  // Small files are left to the flush, which writes them back together;
  // a write-back of their own costs a disk request each.
#ifdef __linux__
  if (size >= kOwnWriteBackBytes) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  pending->fd = fd;
  pending->temp = std::move(temp);
  pending->target = std::move(target);
  return pending;
}

namespace {

struct FlushWork {
  PendingReplacement* const* pending;
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
};

void* FlushSome(void* arg) {
  FlushWork* work = static_cast<FlushWork*>(arg);
  for (size_t i = work->next.fetch_add(1); i < work->count; i = work->next.fetch_add(1)) {
    int rc;
    do {
      rc = fdatasync(work->pending[i]->fd);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      work->pending[i]->flushed = true;
    } else {
      work->pending[i]->flushFailed = true;
      work->failed.store(true);
    }
  }
  return nullptr;
}

}  // namespace

bool FlushFileReplacements(PendingReplacement* const* pending, size_t count) {
  // Each flush on its own waits for a journal commit and a disk cache flush;
  // flushes that are under way together share them. Every file still gets
  // its own flush, and nobody else's data is waited for.
  const size_t kFlushers = 8;
  FlushWork work;
  work.pending = pending;
  work.count = count;
  pthread_t threads[kFlushers];
  size_t started = 0;
  while (started < kFlushers && started + 1 < count) {
    if (pthread_create(&threads[started], nullptr, FlushSome, &work) != 0) break;
    ++started;
  }
  FlushSome(&work);
  for (size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  return !work.failed.load();
}

bool FinishFileReplacement(PendingReplacement* pending, bool commit) {
  if (pending == nullptr) return false;
  bool ok = commit && !pending->flushFailed;
  if (ok && !pending->flushed) {
    int rc;
    do {
      rc = fdatasync(pending->fd);
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  if (close(pending->fd) != 0) ok = false;
  if (ok) ok = rename(pending->temp.c_str(), pending->target.c_str()) == 0;
  EndSibling(pending->temp, ok);
  delete pending;
  return ok;
}

bool ReplaceFileContents(const char* path, const void* data, uint64_t size) {
  return FinishFileReplacement(BeginFileReplacement(path, data, size, nullptr, nullptr), true);
}

WriterMarkers ListWriterMarkers(const char* folder, std::vector<WriterMarker>* markers) {
  const std::string top = posix::NativePath(folder);
  if (top.empty()) return WriterMarkers::kNone;
  const std::string path = (top.back() == '/' ? top : top + "/") + kWriterFolderName;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? WriterMarkers::kNone : WriterMarkers::kUnreadable;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? WriterMarkers::kNone : WriterMarkers::kUnreadable;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return WriterMarkers::kUnreadable;
  }
  WriterMarkers result = WriterMarkers::kListed;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(d);
    if (entry == nullptr) {
      if (errno != 0) result = WriterMarkers::kUnreadable;
      break;
    }
    uint32_t id = 0;
    if (ParseWriterMarkerName(entry->d_name, &id)) markers->push_back({entry->d_name, id});
  }
  closedir(d);
  return result;
}

void RemoveEndedWriterMarkers(const char* folder, const std::vector<WriterMarker>& markers) {
  const std::string top = posix::NativePath(folder);
  if (top.empty()) return;
  const std::string path = (top.back() == '/' ? top : top + "/") + kWriterFolderName;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // A process that got one of their ids since made a marker of another
  // name.
  for (const WriterMarker& marker : markers) unlinkat(fd, marker.name.c_str(), 0);
  close(fd);
  rmdir(path.c_str());
}

class StaleSweep {
 public:
  int top = -1;
};

StaleSweep* BeginStaleSweep(const char* folder) {
  const std::string dir = posix::NativePath(folder);
  if (dir.empty()) return nullptr;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  StaleSweep* sweep = new StaleSweep;
  sweep->top = fd;
  return sweep;
}

void EndStaleSweep(StaleSweep* sweep) {
  if (sweep == nullptr) return;
  close(sweep->top);
  delete sweep;
}

namespace {

// Opens the folder at `path` below `top` one name at a time, none of them
// through a link: a folder swapped for a link since it was listed cannot
// lead the sweep out of the tree. Holds at most two descriptors at once,
// however many folders a depth has. -1 with errno set when it cannot.
int OpenBelow(int top, const std::string& path) {
  if (path.empty()) return openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = top;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    if (fd != top) close(fd);
    if (next < 0) {
      errno = error;
      return -1;
    }
    fd = next;
    at = end + 1;
  }
  return fd;
}

}  // namespace

bool RemoveStaleReplacementFilesIn(StaleSweep* sweep, const StaleSweepFolder& folder,
                                   std::vector<StaleSweepFolder>* subfolders, size_t* removed,
                                   std::vector<uint32_t>* kept) {
  const int fd = OpenBelow(sweep->top, folder.path);
  // One that became a link or a file since is not followed; one that is
  // gone may have been moved, files and all, where the sweep has been.
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  const uint32_t self = CurrentProcessId();
  const std::string prefix = folder.path.empty() ? std::string() : folder.path + "/";
  bool complete = true;
  size_t here = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(d);
    if (entry == nullptr) {
      if (errno != 0) complete = false;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    uint32_t id = 0;
    const bool ours = ParseReplacementName(name, &id);
    // File systems without entry types (some network and FUSE mounts)
    // list every entry so. One that cannot be looked at may be a folder or
    // an ended writer's new file: the sweep is not whole. One gone since
    // the listing may have been moved where the sweep has been, unless it
    // was neither.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (ours || errno != ENOENT) complete = false;
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      subfolders->push_back({prefix + name, 0});
      continue;
    }
    if (!ours) continue;
    // Asked right before the removal: an id the system hands out again
    // gets new names, never the ones seen here. A file kept because its id
    // runs again may still be an ended writer's, whose marker must stay.
    if (id == self || ProcessRuns(id)) {
      kept->push_back(id);
      continue;
    }
    // Not followed nor removed, yet named as an ended writer's new file.
    if (type != DT_REG) {
      complete = false;
      continue;
    }
    if (unlinkat(fd, name, 0) == 0) {
      ++here;
    } else if (errno != ENOENT) {
      complete = false;
    }
  }
  // The removals reach the disk before the sweep removes the markers that
  // would bring the next run back for these files.
  if (here > 0 && fsync(fd) != 0) complete = false;
  closedir(d);
  *removed += here;
  return complete;
}

bool GetFileAttributesEx(const char* path, FileAttributeData* data) {
  std::string native = posix::NativePath(path);
  struct stat st;
  if (native.empty() || stat(native.c_str(), &st) != 0) return false;
  Fill(st, &data->attributes, &data->size, &data->writeTime);
  return true;
}

bool GetFileAttributesByHandle(FileHandle file, FileAttributeData* data) {
  struct stat st;
  if (file < 0 || fstat(static_cast<int>(file), &st) != 0) return false;
  Fill(st, &data->attributes, &data->size, &data->writeTime);
  return true;
}

bool SetFileAttributes(const char* path, uint32_t attributes) {
  std::string native = posix::NativePath(path);
  struct stat st;
  if (native.empty() || stat(native.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = (attributes & kAttrReadOnly) ? (mode & ~0222) : (mode | S_IWUSR);
  if (wanted == mode) return true;
  return chmod(native.c_str(), wanted) == 0;
}

bool SetFileTimes(const char* path, int64_t accessTime, int64_t writeTime) {
  std::string native = posix::NativePath(path);
  if (native.empty()) return false;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(writeTime);
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, native.c_str(), times, 0) == 0;
}

bool DeleteFile(const char* path) {
  std::string native = posix::NativePath(path);
  struct stat st;
  if (native.empty() || lstat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlink(native.c_str()) == 0;
}

bool CreateDirectory(const char* path) {
  std::string native = posix::NativePath(path);
  return !native.empty() && mkdir(native.c_str(), 0777) == 0;
}

bool MoveFileReplace(const char* from, const char* to) {
  std::string a = posix::NativePath(from);
  std::string b = posix::NativePath(to);
  return !a.empty() && !b.empty() && rename(a.c_str(), b.c_str()) == 0;
}

bool GetCurrentDirectory(std::string* path) {
  std::vector<char> buffer(1024);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      path->assign(buffer.data());
      return true;
    }
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

std::string NativePath(const char* path) { return posix::NativePath(path); }

FindHandle FindFirstFile(const char* pattern, FindData* data) {
  std::string native = posix::NativePath(pattern);
  if (native.empty()) return kNoFind;
  std::string folder;
  std::string name;
  size_t slash = native.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = native;
  } else {
    folder = slash == 0 ? "/" : native.substr(0, slash);
    name = native.substr(slash + 1);
  }
  if (name.empty()) return kNoFind;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kNoFind;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return kNoFind;
  }
  Search* search = new Search;
  search->dir = dir;
  search->pattern = name;
  if (!NextMatch(search, data)) {
    closedir(dir);
    delete search;
    return kNoFind;
  }
  return reinterpret_cast<FindHandle>(search);
}

bool FindNextFile(FindHandle find, FindData* data) {
  if (find == kNoFind) return false;
  return NextMatch(reinterpret_cast<Search*>(find), data);
}

bool FindClose(FindHandle find) {
  if (find == kNoFind) return false;
  Search* search = reinterpret_cast<Search*>(find);
  closedir(search->dir);
  delete search;
  return true;
}

}  // namespace platform
