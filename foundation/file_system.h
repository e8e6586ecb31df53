// File-system helpers outside archives: file records and folder listings,
// attributes and times, deleting, copying with the time kept, creating
// folders with their parents, joining and splitting paths and URLs, writing
// a whole file, the program's own path and starting a program in place of
// this one. Paths are wide texts; "\" and "/" both count as separators when
// a path is taken apart, and "\" is inserted when one is put together.
// Every function is safe to call from any thread, except GetCurrentDir while
// another thread changes the current folder.
#ifndef TRELVAN_FOUNDATION_FILE_SYSTEM_H_
#define TRELVAN_FOUNDATION_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wide_string.h"
#include "platform/file.h"

// The record of one file or folder.
struct FileInfo {
  enum Kind : int32_t {
    kSpecial = 1,  // not a folder, with an attribute such as hidden, system or device
    kFile = 2,
    kFolder = 3,
  };
  enum Flags : uint32_t {
    kReadOnly = 1,
    kHidden = 2,
    kCompressed = 4,  // set by GetFileInfo only
  };

  char16_t name[128];  // cut to 127 units, always terminated
  int32_t kind;
  int64_t size;              // bytes
  int64_t modificationTime;  // whole seconds since 1970 UTC
  uint32_t flags;
};

// Clears *info, then fills it for `path`, with the path itself as its name.
// False when the path's attributes cannot be read (for instance when it does
// not exist); *info is then left cleared.
bool GetFileInfo(const WideString& path, FileInfo* info);

// As GetFileInfo for `path` already open as `file` (platform::OpenFile),
// from the handle.
bool GetOpenFileInfo(const WideString& path, platform::FileHandle file, FileInfo* info);

// Lists the entries of `folder` ("." and ".." included where the system
// reports them). Without `entries`, *count becomes the number of entries.
// With `entries`, at most *count (the capacity) records are filled, each
// named by the entry's own name, and *count becomes the number filled. A
// folder that cannot be searched gives 0. Always true. Entries whose names
// a wide path cannot give back as they are (not text as ReadCurrentDir
// judges it, or longer than a record's 127 units) are left out: joined to
// their folder, they would name another file, or none.
bool ListDirectory(const WideString& folder, FileInfo* entries, int32_t* count);

// Clears read-only (mask bit 1) and hidden (mask bit 2). False when the
// attributes cannot be read or written.
bool ClearFileFlags(const WideString& path, uint32_t mask);

// Deletes a file. False when it cannot be deleted.
bool RemoveFile(const WideString& path);

// Renames the file `from` to `to` in the same volume, replacing a file of
// that name. False when it cannot be renamed; nothing changes then.
bool RenameFile(const WideString& from, const WideString& to);

// Sets both the access and the modification time to `seconds` since 1970.
bool SetFileModificationTime(const WideString& path, int64_t seconds);

// Why a path the system gives the program about itself (its current
// folder, its own file) cannot be taken.
enum class SystemPathFault {
  kNone,
  kUnreadable,  // the system gave none
  // Not text that the program's wide paths hold as it stands: not strict
  // UTF-8 (on Windows: not valid UTF-16), a byte-order mark, which wide
  // texts drop, or on POSIX a "\", which paths take for a separator. Any
  // of these would make it another path ("g\xC0\xAEx" reads as "g.x").
  kNotText,
  kTooLong,  // longer than the program holds
};

// The current folder (at most 1023 units), exactly as the system holds it,
// or why it cannot be had: *out is set only with kNone. *shown, when not
// null, becomes the path the system gave, for a message: what the program
// reads as it stands is kept and every other byte written as "\xNN".
SystemPathFault ReadCurrentDir(WideString* out, std::string* shown);

// ReadCurrentDir without the reason: false whenever it gives a fault; *out
// is then unchanged.
bool GetCurrentDir(WideString* out);

// Creates `path` and every missing folder above it. An empty path succeeds;
// a path of 1024 units or more fails. Only the parts below the deepest
// folder of the path that exists are looked at or made, so nothing above
// the game folder is touched. Drive prefixes ("D:") and the empty prefix of
// an absolute path are skipped. False when a part exists but is not a
// folder, or a folder cannot be created; the folders made so far stay.
bool MakeDirectories(const WideString& path);

// Copies `source` to `target`, creating the target's folders and replacing
// an existing target; the copy keeps the source's mode and gets its
// modification time (as access time too). The target is replaced through a
// new file and a rename, so whoever has the old one open or loaded keeps it
// intact. False when the source's record cannot be read, the folders cannot
// be made or the copy fails; an existing target is then unchanged. Failing
// to set the time is not a failure.
bool CopyFileKeepTime(const WideString& source, const WideString& target);

// Replaces the file at `path` (creating it when missing) with `count` bytes,
// through a new file and a rename; an existing file's mode is kept. True
// only when every byte was written and the file replaced; otherwise the old
// file is unchanged.
bool WriteWholeFile(const WideString& path, const void* bytes, uint64_t count);

// Paths.
bool IsPathSeparator(char16_t unit);
// The text "\" (one backslash).
const char16_t* PathSeparator();
// The name alone when the folder is empty or exactly "."; otherwise the
// folder, "\" unless it ends with a separator, and the name. True.
bool JoinPath(const WideString& folder, const WideString& name, WideString* out);
// JoinPath, then "\" appended. True.
bool JoinDirPath(const WideString& folder, const WideString& name, WideString* out);
// *path becomes JoinPath(*path, name) with "\" appended.
void AppendDirPath(WideString* path, const WideString& name);
// The text before the last separator; empty when there is none or it is the
// first unit.
void DirName(const WideString& path, WideString* out);
// Empty when the path ends with a separator; otherwise the text after the
// last separator, or the whole path when there is none or the only one is
// the first unit.
void BaseName(const WideString& path, WideString* out);

// URLs: the tail's leading slashes are skipped; the result is the head, "/"
// unless the head ends with one, and the tail. An empty head gives "/" and
// the tail. True.
bool UrlJoin(const WideString& head, const WideString& tail, WideString* out);
// The same join of narrow texts into `out` of `size` bytes. False when the
// result and its terminator do not fit; `out` is terminated whenever size is
// above 0.
bool UrlJoinNarrow(const char* head, const char* tail, char* out, size_t size);

// `path` with the separators of the system the program runs on ("\" on
// Windows, "/" on POSIX). Paths handed outside the program (to a library,
// another program or a log) go through it; names relative to a repository
// keep their "\".
WideString NativePath(const WideString& path);

// The full path of the running program's file (at most 1152 units: one
// that fills the system's 1153 may have been cut), as ReadCurrentDir takes
// the current folder.
SystemPathFault ReadExecutablePath(WideString* out, std::string* shown);

// ReadExecutablePath without the reason: false whenever it gives a fault.
bool GetExecutablePath(WideString* out);

// Starts the program at `program` with `arguments` (the first being its own
// name) and ends this process with exit code 0. Each argument reaches the new
// program exactly as given, blanks and quotes included; the path and the
// first argument go out as NativePath gives them. Returns -1 when the
// path or the first argument is empty or the program cannot be started;
// returns 0 only when the process end was intercepted.
int ExecProcess(const WideString& program, const std::vector<WideString>& arguments);

// Removes, in `folder` and every folder below it, the new files of file
// replacements whose process ended before it finished them
// (platform::RemoveStaleReplacementFilesIn), for the processes that had
// `folder` as their current folder. Only when the writers' markers of
// `folder` name a process that no longer runs (other than this one) is the
// tree read at all; otherwise nothing but the markers' folder is looked up
// (platform::ListWriterMarkers). Each folder is read once; the folders of
// one depth are read in parallel on the program's pool. `aborted`, when not
// null, is asked (from any of the pool's threads) before each folder is
// read, and once it answers true with `context` the sweep ends early. After
// a sweep that read every folder and removed every file it should, the
// markers of the processes that had ended before it began go; a writer
// that ends during the sweep keeps its marker, and an ended or failed sweep
// keeps them all, so the next one reads the tree again. Returns the number
// of files removed.
size_t RemoveStaleReplacementFiles(const char* folder, bool (*aborted)(void* context) = nullptr,
                                   void* context = nullptr);

#endif  // TRELVAN_FOUNDATION_FILE_SYSTEM_H_
