// Read-only views of whole files in memory.
// Safe to call from any thread; a view may be read by any number of threads.
#ifndef TRELVAN_PLATFORM_MAPPING_H_
#define TRELVAN_PLATFORM_MAPPING_H_

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace platform {

// A read-only mapping of a file; kNoMapping when there is none.
typedef intptr_t MappingHandle;
constexpr MappingHandle kNoMapping = -1;

// Creates a read-only mapping of the first `size` bytes of `file`, which
// must be open for reading and at least that long; `size` must not be 0.
// The mapping does not keep `file` open. Release it with CloseMapping.
MappingHandle CreateFileMapping(FileHandle file, uint64_t size);

// Maps `size` bytes of the mapping from offset 0 read-only. Null on failure.
// Release the view with UnmapViewOfFile (view, size).
const void* MapViewOfFile(MappingHandle mapping, size_t size);

// Unmaps a view returned by MapViewOfFile with the same size.
bool UnmapViewOfFile(const void* view, size_t size);

// Closes a mapping; views already made stay valid until unmapped.
bool CloseMapping(MappingHandle mapping);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_MAPPING_H_
