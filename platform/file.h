// Files on disk: open, read, write, seek, size and flush, with the sharing
// rules of the system's file calls (readers share, appenders share with each
// other, a writer excludes everyone).
// Paths are UTF-8 and may use "\" or "/" as separators.
// Every function is safe to call from any thread; a handle is used by one
// thread at a time.
#ifndef TRELVAN_PLATFORM_FILE_H_
#define TRELVAN_PLATFORM_FILE_H_

#include <cstdint>

namespace platform {

// An open file; kNoFile when there is none.
typedef intptr_t FileHandle;
constexpr FileHandle kNoFile = -1;

enum FileAccess {
  kFileRead = 1,       // reading only; others may read too
  kFileReadWrite = 2,  // reading and writing; others may not open the file
  // Appending only: each write lands whole at the end of the file, wherever
  // others have written meanwhile. Others may append too, so several
  // programs can share one log (the system's append-data access, sharing
  // reading and writing).
  kFileAppend = 3,
};

enum FileCreation {
  kOpenExisting = 1,  // fails when the file does not exist
  kOpenAlways = 2,    // opens the file, creating it when missing
  kCreateAlways = 3,  // creates the file or truncates an existing one
  kCreateNew = 4,     // creates the file; fails when it exists
};

enum SeekOrigin {
  kSeekBegin = 0,
  kSeekCurrent = 1,
  kSeekEnd = 2,
};

// Opens `path` with the given access and creation rule, positioned at the
// start. Fails (kNoFile) when the file cannot be opened, or when the sharing
// rules refuse it: a second writer, a reader while a writer has it open, a
// writer while a reader or an appender has it open, or an appender while a
// writer has it open. A file is truncated only after the
// sharing check passed. The open never waits for another program (a named
// pipe opens without a writer). The handle is not inherited by started
// programs.
// The caller releases the handle with CloseFile.
FileHandle OpenFile(const char* path, FileAccess access, FileCreation creation);

// Closes the handle. False when `file` is kNoFile or closing failed.
bool CloseFile(FileHandle file);

// Reads up to `size` bytes at the current position into `buffer`. Returns
// false on an error; otherwise true with *transferred the bytes read, which
// is less than `size` only at the end of the file.
bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* transferred);

// Writes `size` bytes at the current position (at the end for kFileAppend,
// in one piece that other appenders' writes do not split). Returns true only when all of
// them were written; a full disk or any other error gives false with
// *transferred the bytes that did reach the file.
bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* transferred);

// Moves the position by `offset` from `origin`. False when the origin is not
// one of SeekOrigin or the result would lie before the start; the position
// is then unchanged. *position (when not null) receives the new position.
bool SetFilePointer(FileHandle file, int64_t offset, SeekOrigin origin, int64_t* position);

// The file's size in bytes. False on an error.
bool GetFileSize(FileHandle file, int64_t* size);

// Sets the end of the file at `size` (which must not be negative), shortening
// it or extending it with zero bytes. The position is not moved.
bool SetFileSize(FileHandle file, int64_t size);

// Writes the file's data to the disk. False on an error.
bool FlushFileBuffers(FileHandle file);

// Starts writing [offset, offset + length) of the file's data to the disk
// and returns without waiting, so the disk works while the caller goes on.
// Only a head start: FlushFileBuffers is still needed. False on an error.
bool StartWriteBack(FileHandle file, int64_t offset, int64_t length);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_FILE_H_
