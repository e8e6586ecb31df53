// Whole-transfer reads and writes over the 64-bit file, and exclusive
// creation of a new archive file. Used by the thread that uses the file.
#ifndef TRELVAN_ARCHIVE_FILE_IO_H_
#define TRELVAN_ARCHIVE_FILE_IO_H_

#include <cstdint>

#include "foundation/wide_string.h"

namespace DataIO {
class iFile64;
}

namespace YAV {
namespace INTERNAL {

// True only when all `length` bytes were read at the file's position.
bool ReadFully(DataIO::iFile64* file, void* buffer, uint64_t length);

// True only when all `length` bytes were written at the file's position.
bool WriteFully(DataIO::iFile64* file, const void* buffer, uint64_t length);

bool FileSize(DataIO::iFile64* file, int64_t* size);

// The file's path for log lines; empty without a file.
WideString FilePath(DataIO::iFile64* file);

// Creates an empty file at `path`; false when anything exists there or it
// cannot be created. Never truncates.
bool CreateNewFile(const WideString& path);

}  // namespace INTERNAL
}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_FILE_IO_H_
