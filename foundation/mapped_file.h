// Whole files mapped read-only into memory, so a file can be hashed in place.
// While mapped, others may read the file but not write it. The bytes may be
// read from any thread; the object is deleted by its owner alone.
#ifndef TRELVAN_FOUNDATION_MAPPED_FILE_H_
#define TRELVAN_FOUNDATION_MAPPED_FILE_H_

#include <cstdint>

#include "foundation/wide_string.h"

namespace MappedMem {

class iMappedFile {
 public:
  virtual ~iMappedFile() = default;

  // The mapped bytes (read-only), valid until the object is deleted; null
  // when nothing is mapped.
  virtual const void* GetData() const = 0;

  // The number of mapped bytes.
  virtual uint32_t GetSize() const = 0;

  // True when a view is mapped.
  virtual bool IsOpen() const = 0;
};

// Maps the whole file at `path`. Null when it cannot be opened for reading,
// is empty, is 4 GiB or larger (the size would not fit), or cannot be
// mapped. The caller owns the result and deletes it, which unmaps the view
// and closes the file.
iMappedFile* OpenMappedFile(const WideString& path);

}  // namespace MappedMem

#endif  // TRELVAN_FOUNDATION_MAPPED_FILE_H_
