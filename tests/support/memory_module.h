// A resource module for engine tests that serves files from memory: every
// request is answered at once on the engine's thread, its data from
// `<path>` and its metadata from `<path>.meta`, with the lookup3 values a
// download computes and the memory charged to the limiter as a worker
// charges it. Configured as a Module named "memory"; the files and the log
// of requested paths are process-wide and guarded by a lock.
#ifndef TRELVAN_TESTS_SUPPORT_MEMORY_MODULE_H_
#define TRELVAN_TESTS_SUPPORT_MEMORY_MODULE_H_

#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// Registers the "memory" module factory, an "unprepared" one whose
// preparation for the patch fails and which serves nothing, (and, when the build has none, a
// do-nothing "http" module so that the engine can start). Idempotent.
void RegisterMemoryModule();

// The files served: replaced wholesale, or one by one.
void ServeFiles(const std::map<std::string, std::string>& files);
void ServeFile(const std::string& path, const std::string& bytes);
void StopServing(const std::string& path);

// Paths asked for (data paths; ".meta" appended for metadata), in order.
std::vector<std::string> RequestedPaths();
void ClearRequestedPaths();

// The engine configuration text that configures the module.
const char* MemoryModuleConfig();

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_MEMORY_MODULE_H_
