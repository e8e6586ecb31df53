// The announcement by which a process that makes whole-file replacements
// tells a later run's sweep that it may leave new files behind: a marker in
// the writers' folder of its current folder (replacement_name.h), on the
// disk before its first new file is, and gone again at its clean end when
// no replacement is under way. A folder without markers thus holds no new
// file of an ended process that worked in it. Internal to platform/; safe to
// call from any thread.
#ifndef TRELVAN_PLATFORM_REPLACEMENT_WRITER_H_
#define TRELVAN_PLATFORM_REPLACEMENT_WRITER_H_

#include <cstdint>
#include <set>
#include <string>

namespace platform {

// Called before a replacement creates its new file in `folder` (as the
// system writes it). Makes this process's marker when it has none on the
// disk and counts the replacement as under way. False when no marker could
// be made: the replacement must then not create its new file, and nothing
// is counted.
bool BeginReplacementWrite(const std::string& folder);

// Called once for each BeginReplacementWrite that returned true, when the
// new file has been renamed over its target or removed (`gone`), or could
// not be removed (not `gone`): then the marker stays for good, as the file
// is left for a later run's sweep.
void EndReplacementWrite(bool gone);

// This process's clean end: removes its marker, and the writers' folder when
// that is empty, unless a replacement is under way or a new file was left.
// Runs at the return from main (atexit) or in the real
// ProcessControl::ExitProcess, whichever comes first, and does nothing on
// later calls; a replacement begun later makes a new marker, which stays.
void RetireReplacementWriter();

// Supplied by each system's implementation; called under LockWriters.
void LockWriters();
void UnlockWriters();
// Creates a new marker for `processId` in the writers' folder of the
// current folder, making the folder when missing, and puts the marker and
// the entries that lead to it on the disk. False when none could be made;
// nothing is left then. *path becomes the marker's path.
bool CreateWriterMarker(uint32_t processId, std::string* path);
// Puts on the disk the renames and removals of new files made in `folders`,
// so that none is lost in a power cut once the marker has gone. False when
// that fails.
bool SyncReplacementFolders(const std::set<std::string>& folders);
// Removes the marker at `path`, then its folder when that is empty. False
// when the marker stays.
bool RemoveWriterMarker(const std::string& path);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_REPLACEMENT_WRITER_H_
