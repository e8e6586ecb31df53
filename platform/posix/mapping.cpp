/*
 * Provides read-only, shared views of regular files, with a duplicated descriptor serving as the
 * mapping handle.
 */
#include "platform/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

MappingHandle CreateFileMapping(FileHandle file, uint64_t size) {
  // The file must already hold size bytes, because touching pages beyond its end raises SIGBUS.
  struct stat st;
  if (file < 0 || size == 0 || fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < size) {
    return kNoMapping;
  }
  // The mapping holds its own descriptor, as a mapping outlives the handle
  // it was made from.
  int fd = fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kNoMapping : fd;
}

// Views start at offset 0 and outlive CloseMapping, so each needs its own UnmapViewOfFile with the
// same size.
const void* MapViewOfFile(MappingHandle mapping, size_t size) {
  if (mapping < 0 || size == 0) return nullptr;
  void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, static_cast<int>(mapping), 0);
  return view == MAP_FAILED ? nullptr : view;
}

bool UnmapViewOfFile(const void* view, size_t size) {
  if (view == nullptr) return false;
  return munmap(const_cast<void*>(view), size) == 0;
}

bool CloseMapping(MappingHandle mapping) {
  if (mapping < 0) return false;
  return close(static_cast<int>(mapping)) == 0;
}

}  // namespace platform
