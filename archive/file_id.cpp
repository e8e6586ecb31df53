/*
 * Hashes a file name into the two halves of its id; the terminated form measures the name,
 * counting null as empty, and calls the other.
 */
#include "archive/file_id.h"

#include <cstring>

#include "foundation/lookup3.h"

namespace YAV {

void ComputeFileId(const char* utf8_name, size_t length, uint32_t* high, uint32_t* low) {
  uint32_t primary = 0, secondary = 0;
  Lookup3Hash2(utf8_name, length, &primary, &secondary);
  *high = primary;
  *low = secondary;
}

void ComputeFileId(const char* utf8_name, uint32_t* high, uint32_t* low) {
  ComputeFileId(utf8_name, utf8_name == nullptr ? 0 : std::strlen(utf8_name), high, low);
}

}  // namespace YAV
