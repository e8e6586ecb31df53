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
// system writes it): counts the replacement as under way and makes this
// process's marker when it has none on the disk. A marker that cannot be
// made (a file in the place of the writers' folder, a folder that cannot be
// written) is tried once per process only, and the replacement goes ahead
// without it: a file that cannot be saved is worse than one that a later
// sweep may miss, and a writers' folder that cannot be read makes every
// sweep read the tree.
void BeginReplacementWrite(const std::string& folder);

// Called once for each BeginReplacementWrite, when the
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
// the entries that lead to it on the disk. The current folder is taken as
// the system holds it, never through a conversion that could make it
// another. False when none could be made; nothing is left then. *path
// becomes the marker's path in the system's own form (bytes on POSIX,
// UTF-16 units on Windows), for RemoveWriterMarker alone.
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
