/*
 * Out-of-line destructors, so callers can delete both objects through base pointers.
 */
#include "platform/sync.h"

namespace platform {

Mutex::~Mutex() = default;
Event::~Event() = default;

}  // namespace platform
