/*
 * Implements the 64-bit file on top of the platform's file calls. OpenFile64 gets a handle for the
 * path and mode and wraps it in an object that owns it; Reopen later swaps that handle through the
 * same mode table. The file position lives in the handle, so reads, writes and seeks all move the
 * one position. Long transfers are split into chunks because the platform calls count bytes in 32
 * bits.
 */
#include "foundation/file64.h"

#include "platform/file.h"

namespace DataIO {

namespace {

// One call to the system moves at most this much.
constexpr int64_t kChunk = 0x7FFFFFFF;

// Modes 1 and 3 open alike; going to the end for mode 3 is left to OpenFile64, which is why a
// Reopen in mode 3 starts at 0. An empty path counts as a failed open.
platform::FileHandle OpenWithMode(WideString& path, int mode) {
  const char* native = path.Utf8();
  if (native == nullptr || *native == '\0') return platform::kNoFile;
  switch (mode) {
    case 0: return platform::OpenFile(native, platform::kFileRead, platform::kOpenExisting);
    case 1:
    case 3: return platform::OpenFile(native, platform::kFileReadWrite, platform::kOpenAlways);
    case 2: return platform::OpenFile(native, platform::kFileReadWrite, platform::kCreateAlways);
    default: return platform::kNoFile;
  }
}

class Win32File64 : public iFile64 {
 public:
  Win32File64(platform::FileHandle file, const WideString& path, int mode)
      : file_(file), path_(path), mode_(mode) {}

  ~Win32File64() override {
    if (file_ != platform::kNoFile) platform::CloseFile(file_);
  }

  // A copy would close the same handle a second time in its destructor.
  Win32File64(const Win32File64&) = delete;
  Win32File64& operator=(const Win32File64&) = delete;

  bool Read(void* data, int64_t* length) override {
    if (*length <= 0) return true;
    if (file_ == platform::kNoFile) {
      *length = 0;
      return false;
    }
    char* out = static_cast<char*>(data);
    int64_t total = 0;
    while (total < *length) {
      // 5 GiB, for example, goes as two chunks of 2147483647 bytes and one of 1073741826.
      // `*length` stays the loop's bound and is changed only on the way out.
      int64_t chunk = *length - total < kChunk ? *length - total : kChunk;
      uint32_t got = 0;
      if (!platform::ReadFile(file_, out + total, static_cast<uint32_t>(chunk), &got)) {
        *length = 0;
        return false;
      }
      total += got;
      // Less than was asked for means the file ended, so the bytes gathered over all chunks are
      // reported.
      if (got < chunk) {
        *length = total;  // end of file
        return true;
      }
    }
    return true;
  }

  bool Write(const void* data, int64_t* length) override {
    if (*length <= 0) return true;
    if (file_ == platform::kNoFile) {
      *length = 0;
      return false;
    }
    const char* in = static_cast<const char*>(data);
    int64_t total = 0;
    while (total < *length) {
      int64_t chunk = *length - total < kChunk ? *length - total : kChunk;
      uint32_t put = 0;
      // A short write is a full disk, never an end of file.
      if (!platform::WriteFile(file_, in + total, static_cast<uint32_t>(chunk), &put) ||
          put != chunk) {
        *length = 0;
        return false;
      }
      total += put;
    }
    return true;
  }

  bool Skip(int64_t count) override {
    return platform::SetFilePointer(file_, count, platform::kSeekCurrent, nullptr);
  }

  bool Tell(int64_t* position) override {
    return platform::SetFilePointer(file_, 0, platform::kSeekCurrent, position);
  }

  bool Seek(int64_t offset, int origin) override {
    if (origin < 0 || origin > 2) return false;
    return platform::SetFilePointer(file_, offset, static_cast<platform::SeekOrigin>(origin),
                                    nullptr);
  }

  bool GetSize(int64_t* size) override { return platform::GetFileSize(file_, size); }

  bool SetSize(int64_t size) override {
    int64_t position;
    // The position is read before the size changes, so a failing Tell leaves the file as it was.
    if (size < 0 || !Tell(&position) || !platform::SetFileSize(file_, size)) return false;
    if (position > size) Seek(size, 0);
    return true;
  }

  bool Flush() override { return platform::FlushFileBuffers(file_); }

  bool StartWriteBack(int64_t offset, int64_t length) override {
    return platform::StartWriteBack(file_, offset, length);
  }

  bool Reopen(int mode) override {
    // Asking for mode 2 while already in mode 2 therefore does not empty the file again. The
    // handle test lets the old mode be retried after a failed reopen.
    if (mode == mode_ && file_ != platform::kNoFile) return true;
    if (mode < 0 || mode > 3) return false;
    // The old handle has to go first, since an open writer would keep the new open out. After a
    // failure `file_` holds kNoFile, so the destructor does not close it twice.
    if (file_ != platform::kNoFile) platform::CloseFile(file_);
    file_ = OpenWithMode(path_, mode);
    if (file_ == platform::kNoFile) return false;
    mode_ = mode;
    return true;
  }

  int GetMode() override { return mode_; }
  WideString GetPath() override { return path_; }

 private:
  platform::FileHandle file_;
  WideString path_;
  int mode_;
};

}  // namespace

iFile64* OpenFile64(const WideString& path, int mode) {
  WideString copy(path);
  platform::FileHandle file = OpenWithMode(copy, mode);
  if (file == platform::kNoFile) return nullptr;
  if (mode == 3 && !platform::SetFilePointer(file, 0, platform::kSeekEnd, nullptr)) {
    // No object owns the handle yet, so it must be closed here.
    platform::CloseFile(file);
    return nullptr;
  }
  return new Win32File64(file, copy, mode);
}

}  // namespace DataIO
