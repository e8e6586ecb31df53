/*
 * Maps a whole file for reading and hands it out as an object that owns the file, the mapping and
 * the view. The constructor acquires them in that order and undoes everything on failure, so an
 * object either has a view or holds nothing. The factory turns the second state into a null
 * result.
 */
#include "foundation/mapped_file.h"

#include "platform/file.h"
#include "platform/mapping.h"

namespace MappedMem {

namespace {

class Win32MappedFile : public iMappedFile {
 public:
  explicit Win32MappedFile(const WideString& path)
      : file_(platform::kNoFile), mapping_(platform::kNoMapping), view_(nullptr), size_(0) {
    WideString copy(path);
    const char* native = copy.Utf8();
    if (native == nullptr) return;
    file_ = platform::OpenFile(native, platform::kFileRead, platform::kOpenExisting);
    int64_t size = 0;
    // The size is a 32-bit value: a larger file would map only its size
    // modulo 2^32, so it is refused.
    if (file_ == platform::kNoFile || !platform::GetFileSize(file_, &size) || size <= 0 ||
        size > 0xFFFFFFFFll) {
      Close();
      return;
    }
    mapping_ = platform::CreateFileMapping(file_, static_cast<uint64_t>(size));
    if (mapping_ != platform::kNoMapping) {
      view_ = platform::MapViewOfFile(mapping_, static_cast<size_t>(size));
    }
    // Also covers a failed mapping, because the view is then still null.
    if (view_ == nullptr) {
      Close();
      return;
    }
    // Set only once the view exists; Close() needs this length to unmap it.
    size_ = static_cast<uint32_t>(size);
  }

  ~Win32MappedFile() override { Close(); }

  Win32MappedFile(const Win32MappedFile&) = delete;
  Win32MappedFile& operator=(const Win32MappedFile&) = delete;

  const void* GetData() const override { return view_; }
  uint32_t GetSize() const override { return size_; }
  bool IsOpen() const override { return view_ != nullptr; }

 private:
  // Releases in reverse order of acquisition and resets each member, so the destructor can call it
  // again after a failed constructor without releasing anything twice.
  void Close() {
    if (view_ != nullptr) platform::UnmapViewOfFile(view_, size_);
    if (mapping_ != platform::kNoMapping) platform::CloseMapping(mapping_);
    if (file_ != platform::kNoFile) platform::CloseFile(file_);
    view_ = nullptr;
    mapping_ = platform::kNoMapping;
    file_ = platform::kNoFile;
    size_ = 0;
  }

  platform::FileHandle file_;
  platform::MappingHandle mapping_;
  const void* view_;
  uint32_t size_;
};

}  // namespace

iMappedFile* OpenMappedFile(const WideString& path) {
  Win32MappedFile* mapped = new Win32MappedFile(path);
  if (!mapped->IsOpen()) {
    delete mapped;
    return nullptr;
  }
  return mapped;
}

}  // namespace MappedMem
