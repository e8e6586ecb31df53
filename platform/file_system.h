// Folders, file attributes and times, deleting and renaming. Paths are UTF-8
// and may use "\" or "/" as separators; names are compared as stored
// (case-sensitive where the file system is).
// Every function is safe to call from any thread; a FindHandle is used by one
// thread at a time.
// Several names match the Win32 calls they stand for, which the Win32 headers
// define as macros: the Win32 implementation undefines those macros after
// including the headers, and nothing outside platform/ includes them.
#ifndef TRELVAN_PLATFORM_FILE_SYSTEM_H_
#define TRELVAN_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace platform {

// Attribute bits, with the values of the system's own file attributes.
enum : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrHidden = 0x2,
  kAttrSystem = 0x4,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrDevice = 0x40,
  kAttrNormal = 0x80,
  kAttrTemporary = 0x100,
  kAttrSparse = 0x200,
  kAttrCompressed = 0x800,
  kAttrOffline = 0x1000,
  kAttrEncrypted = 0x4000,
};

// What the file system tells about one file or folder.
struct FileAttributeData {
  uint32_t attributes = 0;
  uint64_t size = 0;      // bytes; 0 for a folder
  int64_t writeTime = 0;  // last write, whole seconds since 1970 UTC
};

// Fills *data for `path` (following links). False when the path does not
// exist or cannot be examined; *data is then unchanged.
bool GetFileAttributesEx(const char* path, FileAttributeData* data);

// The same for a file open through OpenFile (GetFileInformationByHandle),
// which spares looking the path up again. False when it cannot be
// examined; *data is then unchanged.
bool GetFileAttributesByHandle(FileHandle file, FileAttributeData* data);

// Applies the read-only bit of `attributes` to `path`; bits the file system
// cannot hold are ignored. False when the path cannot be changed.
bool SetFileAttributes(const char* path, uint32_t attributes);

// Sets the last access and last write times, in whole seconds since 1970 UTC.
bool SetFileTimes(const char* path, int64_t accessTime, int64_t writeTime);

// Deletes a file (not a folder). False when it cannot be deleted.
bool DeleteFile(const char* path);

// Creates one folder; its parent must exist. False when it cannot be created
// or already exists.
bool CreateDirectory(const char* path);

// Renames `from` to `to`, replacing a file that has that name. Both must lie
// on one volume. False when the rename fails; nothing is changed then.
bool MoveFileReplace(const char* from, const char* to);

// Copies the file `from` to `to`, replacing an existing `to`; the copy keeps
// the source's last write time and attributes. The new file is written
// beside `to` under another name, flushed and then renamed over it, so no
// one ever sees a partly written `to`, and whoever still uses the old file
// keeps it intact. False when the source cannot be opened for reading (also
// while someone writes it), the copy fails or `to` cannot be replaced; `to`
// is then as it was.
bool CopyFile(const char* from, const char* to);

// Replaces the contents of `path` (creating it when missing) with `size`
// bytes, in the same way as CopyFile: written under another name, flushed,
// renamed over `path`. An existing file's attributes are kept. False when
// any step fails; `path` is then as it was.
bool ReplaceFileContents(const char* path, const void* data, uint64_t size);

// The same replacement in two steps, so that many files can be written
// first and flushed together. BeginFileReplacement writes the bytes under
// another name beside `path` and starts writing them to the disk; with
// `writeTime` it gives the new file that modification (and access) time,
// *timeSet (when not null) telling whether that worked. Null when the new
// file cannot be made or written; nothing is left behind then.
class PendingReplacement;
PendingReplacement* BeginFileReplacement(const char* path, const void* data, uint64_t size,
                                         const int64_t* writeTime, bool* timeSet);
// Flushes the new files of `count` pending replacements together, at less
// cost than one by one. False when some flush failed; those replacements
// then fail in FinishFileReplacement.
bool FlushFileReplacements(PendingReplacement* const* pending, size_t count);
// With `commit`: flushes the new file (unless FlushFileReplacements did)
// and renames it over `path`; false
// when that fails, and `path` is then as it was. Without: removes the new
// file, false. Frees `pending` in every case.
bool FinishFileReplacement(PendingReplacement* pending, bool commit);

// The sweep of the new files that CopyFile, ReplaceFileContents and
// BeginFileReplacement leave behind when their process ends before it
// renames or removes them (a kill, a crash, a power cut). Such a process
// has announced itself first: a marker in the writers' folder of its
// current folder, on the disk before its first new file is, which it
// removes at its clean end (the return from main, exit or
// ProcessControl::ExitProcess) when no replacement is under way and every
// new file went. A folder whose writers' folder holds no marker of an ended
// process therefore holds no new file of an ended process that had it as
// its current folder, unless a marker could not be made there; the
// replacement then went ahead all the same (a writers' folder that cannot
// be read, or a file in its place, makes every sweep read the tree). The
// sweep's functions are safe to call from any thread; one StaleSweep may
// serve several threads at once.

// Whether the one part [begin, end) of a path (no separator in it) is a
// name the sweep's bookkeeping uses, in any ASCII letter case, as Windows
// matches names: the writers' folder, or of the new files' form
// ".trelvan.<digits>.<digits>.tmp" with any run of digits (wider than the
// sweep reads them, so leading zeros and ids past 32 bits count too). No
// file but the program's own may have such a name.
bool IsBookkeepingName(const char* begin, const char* end);

// What ListWriterMarkers found.
enum class WriterMarkers {
  kNone,        // no writers' folder
  kListed,      // its markers, all of them
  kUnreadable,  // a writers' folder (or something in its place) that cannot be read
};

// One marker: its file name and the process that made it.
struct WriterMarker {
  std::string name;
  uint32_t processId = 0;
};

// Appends to *markers those in the writers' folder of `folder`. Looks up
// the writers' folder's attributes first and reads nothing else when it is
// missing. A link in its place is not followed (kUnreadable).
WriterMarkers ListWriterMarkers(const char* folder, std::vector<WriterMarker>* markers);

// For after a sweep of the whole tree below `folder` that read every
// folder and removed every file it should: removes `markers` (listed from
// `folder` before the sweep began, of processes that had ended then and
// left no file the sweep kept), by the names listed, then the writers'
// folder when it is empty. A marker that cannot be removed stays.
void RemoveEndedWriterMarkers(const char* folder, const std::vector<WriterMarker>& markers);

// The top folder of one sweep, open.
class StaleSweep;

// Opens `folder` (following a link to it) as the top of a sweep. Null when
// it cannot be opened. The caller ends the sweep with EndStaleSweep.
StaleSweep* BeginStaleSweep(const char* folder);
void EndStaleSweep(StaleSweep* sweep);

// A folder of a sweep as its parent's listing showed it; the top folder is
// the one with the empty path.
struct StaleSweepFolder {
  // Below the top, in the system's own form of the names as listed (bytes
  // on POSIX, UTF-16 units on Windows), for RemoveStaleReplacementFilesIn
  // alone: no conversion can make it name another folder.
  std::string path;
  uint64_t id = 0;  // what the system's listing identifies it by, where it has that
};

// Removes, in `folder` alone, the new files of processes that no longer
// run (ProcessRuns), named exactly as the replacements name them and plain
// files: whatever process runs under an id, its files stay, and that id is
// appended to *kept (once per file; this process's own id too). Appends to
// *subfolders the folders `folder` holds, never a link or junction to one,
// and adds to *removed the files removed. `folder` is opened from the top
// without going through any link, so a folder swapped for one since it was
// listed is not followed. Reads the folder once. False when it could not
// be opened again by the name its parent's listing gave (gone, renamed,
// swapped), could not be read to its end, or a file that should go stayed.
bool RemoveStaleReplacementFilesIn(StaleSweep* sweep, const StaleSweepFolder& folder,
                                   std::vector<StaleSweepFolder>* subfolders, size_t* removed,
                                   std::vector<uint32_t>* kept);

// The current folder, unit for unit as the system holds it: its bytes on
// POSIX, which need not be UTF-8; UTF-8 on Windows, where a unit that is no
// character (a lone surrogate) keeps bytes that no strict reading takes for
// text. False when it cannot be read.
bool GetCurrentDirectory(std::string* path);

// `path` with the separators of the system the program runs on: unchanged
// on Windows, every "\" turned into "/" on POSIX. For paths that leave the
// program (to another program, a library or a log), where nobody else
// accepts both. A null path gives the empty text.
std::string NativePath(const char* path);

// One entry of a folder search.
struct FindData {
  std::string name;  // the entry's own name, as GetCurrentDirectory gives a path
  uint32_t attributes = 0;
  uint64_t size = 0;
  int64_t writeTime = 0;
};

// An open folder search; kNoFind when there is none.
typedef intptr_t FindHandle;
constexpr FindHandle kNoFind = -1;

// Starts a search for `pattern`, a folder followed by a separator and a name
// pattern in which "*" matches any run of characters and "?" any one. On
// success fills *data with the first match and returns a handle the caller
// releases with FindClose; kNoFind when the folder cannot be searched or
// nothing matches.
FindHandle FindFirstFile(const char* pattern, FindData* data);

// Fills *data with the next match. False when there is none left.
bool FindNextFile(FindHandle find, FindData* data);

// Ends a search.
bool FindClose(FindHandle find);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_FILE_SYSTEM_H_
