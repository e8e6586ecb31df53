#include "platform/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/posix/native_path.h"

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

}  // namespace

bool GetFileAttributesEx(const char* path, FileAttributeData* data) {
  std::string native = posix::NativePath(path);
  struct stat st;
  if (native.empty() || stat(native.c_str(), &st) != 0) return false;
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
