// The names of the new files that whole-file replacements write beside
// their target, ".trelvan.<process id>.<serial>.tmp", and of the markers by
// which a writing process announces itself, ".trelvan.writers/<process
// id>.<serial>" in its current folder, made and recognised in one place so
// that the sweep of a killed run's leftovers matches exactly what the
// writers make. Internal to platform/; safe to call from any thread.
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

// The folder, in a writer's current folder, that holds the writers' markers.
extern const char kWriterFolderName[];

// The file name (no folder) of the marker of process `processId` with
// `serial`.
std::string WriterMarkerName(uint32_t processId, uint32_t serial);

// The serial a new marker tries first, drawn afresh for each: a process
// that gets the id of an ended one makes a name no sweep listed, even when
// another sweep has removed the old marker meanwhile, so a sweep that
// removes what it listed by name never removes the new one. One that finds
// its name taken tries the next serial.
uint32_t FirstWriterMarkerSerial();

// Whether `name` is exactly a name WriterMarkerName gives, with the rules of
// ParseReplacementName; then *processId is its process id.
bool ParseWriterMarkerName(const char* name, uint32_t* processId);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_REPLACEMENT_NAME_H_
