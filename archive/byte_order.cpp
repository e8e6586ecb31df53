/*
 * Tells the host's byte order by whether the integer 1 starts with a zero byte in memory.
 */
#include "archive/byte_order.h"

#include <cstring>

namespace YAV {
namespace INTERNAL {

bool HostIsBigEndian() {
  const uint32_t probe = 1;
  uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

}  // namespace INTERNAL
}  // namespace YAV
