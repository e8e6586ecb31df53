// The names of the new files that whole-file replacements write beside
// their target, ".trelvan.<process id>.<serial>.tmp", made and recognised
// in one place so that the sweep of a killed run's leftovers matches
// exactly what the writers make. Internal to platform/; safe to call from
// any thread.
#ifndef TRELVAN_PLATFORM_REPLACEMENT_NAME_H_
#define TRELVAN_PLATFORM_REPLACEMENT_NAME_H_

#include <cstdint>
#include <string>

namespace platform {

// The file name (no folder) of the `serial`th new file of process
// `processId`.
std::string ReplacementName(uint32_t processId, uint32_t serial);

// Whether `name` is exactly a name ReplacementName gives (decimal numbers
// without leading zeros, a process id above 0, nothing before or after);
// then *processId is its process id.
bool ParseReplacementName(const char* name, uint32_t* processId);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_REPLACEMENT_NAME_H_
