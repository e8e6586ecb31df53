// The id under which an archive knows a file: lookup3 hashlittle2 over the
// name's exact UTF-8 bytes, both seeds 0. No case folding, no separator
// changes. Pure function; safe from any thread.
#ifndef TRELVAN_ARCHIVE_FILE_ID_H_
#define TRELVAN_ARCHIVE_FILE_ID_H_

#include <cstddef>
#include <cstdint>

namespace YAV {

// Hashes `length` bytes of `utf8_name`; `high` gets the primary result.
void ComputeFileId(const char* utf8_name, size_t length, uint32_t* high, uint32_t* low);

// The same for a terminated name.
void ComputeFileId(const char* utf8_name, uint32_t* high, uint32_t* low);

}  // namespace YAV

#endif  // TRELVAN_ARCHIVE_FILE_ID_H_
