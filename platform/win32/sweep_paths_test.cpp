// The paths that the writers' markers, the replacements' new files and the
// start-of-run sweep hand to the system, in game folders about as long as
// Windows' classic path limit: every one that reaches it is in the long
// form that Windows takes beyond the limit, and names the file meant.
// Wine does not hold paths to the limit (a CreateFileW of 264 units works
// there), so the paths themselves are recorded on their way to the system.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/file_system.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/replacement_writer.h"
#include "platform/win32/text.h"
#include "tests/support/import_hook.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ImportHook;
using testing_support::ScratchDir;

// Where CreateDirectoryW stops taking a path in the classic form.
const size_t kLimit = MAX_PATH - 12;
const wchar_t kLong[] = L"\\\\?\\";

// No process has this id: it lies beyond the ids Windows hands out.
const uint32_t kEndedId = 0x7FFFFFF0;

std::mutex seen_lock;
std::vector<std::wstring>* seen = nullptr;

void Seen(LPCWSTR path) {
  std::lock_guard<std::mutex> hold(seen_lock);
  if (seen != nullptr && path != nullptr) seen->push_back(path);
}

// The calls that take a path, each recorded and passed on.
struct Originals {
  HANDLE(WINAPI* createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* deleteFile)(LPCWSTR);
  BOOL(WINAPI* createDirectory)(LPCWSTR, LPSECURITY_ATTRIBUTES);
  BOOL(WINAPI* removeDirectory)(LPCWSTR);
  DWORD(WINAPI* getFileAttributes)(LPCWSTR);
  BOOL(WINAPI* getFileAttributesEx)(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
  BOOL(WINAPI* setFileAttributes)(LPCWSTR, DWORD);
  HANDLE(WINAPI* findFirstFileEx)
  (LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID, DWORD);
  HANDLE(WINAPI* findFirstFile)(LPCWSTR, LPWIN32_FIND_DATAW);
  BOOL(WINAPI* moveFileEx)(LPCWSTR, LPCWSTR, DWORD);
} original;

HANDLE WINAPI SeenCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD creation, DWORD flags, HANDLE from) {
  Seen(path);
  return original.createFile(path, access, share, sa, creation, flags, from);
}
BOOL WINAPI SeenDeleteFile(LPCWSTR path) {
  Seen(path);
  return original.deleteFile(path);
}
BOOL WINAPI SeenCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  Seen(path);
  return original.createDirectory(path, sa);
}
BOOL WINAPI SeenRemoveDirectory(LPCWSTR path) {
  Seen(path);
  return original.removeDirectory(path);
}
DWORD WINAPI SeenGetFileAttributes(LPCWSTR path) {
  Seen(path);
  return original.getFileAttributes(path);
}
BOOL WINAPI SeenGetFileAttributesEx(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
  Seen(path);
  return original.getFileAttributesEx(path, level, out);
}
BOOL WINAPI SeenSetFileAttributes(LPCWSTR path, DWORD attributes) {
  Seen(path);
  return original.setFileAttributes(path, attributes);
}
HANDLE WINAPI SeenFindFirstFileEx(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID out,
                                  FINDEX_SEARCH_OPS op, LPVOID filter, DWORD flags) {
  Seen(pattern);
  return original.findFirstFileEx(pattern, level, out, op, filter, flags);
}
HANDLE WINAPI SeenFindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW out) {
  Seen(pattern);
  return original.findFirstFile(pattern, out);
}
BOOL WINAPI SeenMoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
  Seen(from);
  Seen(to);
  return original.moveFileEx(from, to, flags);
}

// Every recording hook in place for its lifetime.
class Recording {
 public:
  Recording() {
    // The ones the marker code and the sweep call must be there.
    Hook("CreateFileW", &SeenCreateFile, &original.createFile, true);
    Hook("DeleteFileW", &SeenDeleteFile, &original.deleteFile, true);
    Hook("CreateDirectoryW", &SeenCreateDirectory, &original.createDirectory, true);
    Hook("RemoveDirectoryW", &SeenRemoveDirectory, &original.removeDirectory, true);
    Hook("GetFileAttributesW", &SeenGetFileAttributes, &original.getFileAttributes, true);
    Hook("SetFileAttributesW", &SeenSetFileAttributes, &original.setFileAttributes, true);
    Hook("FindFirstFileExW", &SeenFindFirstFileEx, &original.findFirstFileEx, true);
    Hook("MoveFileExW", &SeenMoveFileEx, &original.moveFileEx, true);
    Hook("GetFileAttributesExW", &SeenGetFileAttributesEx, &original.getFileAttributesEx, false);
    Hook("FindFirstFileW", &SeenFindFirstFile, &original.findFirstFile, false);
  }
  ~Recording() {
    Stop();
    for (size_t k = hooks_.size(); k > 0; --k) delete hooks_[k - 1];
  }
  bool ok() const { return ok_; }
  void Start(std::vector<std::wstring>* paths) {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen = paths;
  }
  void Stop() { Start(nullptr); }

 private:
  template <typename F>
  void Hook(const char* name, F replacement, F* passOn, bool needed) {
    ImportHook* hook = new ImportHook(name, reinterpret_cast<void*>(replacement));
    hooks_.push_back(hook);
    if (hook->ok()) *passOn = reinterpret_cast<F>(hook->original());
    if (needed && !hook->ok()) ok_ = false;
  }
  std::vector<ImportHook*> hooks_;
  bool ok_ = true;
};

std::wstring FullPath(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  if (n == 0 || GetFullPathNameW(path.c_str(), n, &full[0], nullptr) >= n) return std::wstring();
  full.resize(n - 1);
  return full;
}

// `path` in the long form, whatever its length, for the test's own calls.
std::wstring Long(const std::wstring& path) { return kLong + path; }

bool IsLong(const std::wstring& path) { return path.compare(0, 4, kLong) == 0; }

bool Exists(const std::wstring& path) {
  return original.getFileAttributes(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void MakeFile(const std::wstring& path) {
  HANDLE h = original.createFile(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

std::string Narrow(const std::wstring& path) { return platform::win32::Utf8FromWide(path.c_str()); }

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Game folders from 200 to 270 units: the writers' folder, a marker, the
// sweep's files and a replacement's new file each pass the limit at
// another length, some while the folder itself is well within it.
TEST(SweepPathTest, EveryPathThatReachesTheLimitIsInTheLongFormAndNamesTheFileMeant) {
  ScratchDir dir;
  const std::wstring base = FullPath(Wide(dir.path()));
  ASSERT_FALSE(base.empty());
  ASSERT_LT(base.size(), 150u) << "the temporary folder's path is too long for this test";
  const std::wstring padded = base + L"\\" + std::wstring(150 - base.size() - 1, L'p');
  ASSERT_TRUE(CreateDirectoryW(padded.c_str(), nullptr));
  const std::wstring ended = Wide(std::to_string(kEndedId));
  const std::wstring writers = L"\\.trelvan.writers";

  std::wstring previous(MAX_PATH, L'\0');
  previous.resize(GetCurrentDirectoryW(MAX_PATH, &previous[0]));
  ASSERT_FALSE(previous.empty());

  Recording recording;
  ASSERT_TRUE(recording.ok()) << "an import of the platform layer could not be replaced";
  size_t markersMade = 0;
  for (size_t length = 200; length <= 270; ++length) {
    SCOPED_TRACE("game folder of " + std::to_string(length) + " units");
    const std::wstring game = padded + L"\\" + std::wstring(length - padded.size() - 1, L'g');
    ASSERT_EQ(game.size(), length);
    ASSERT_TRUE(original.createDirectory(Long(game).c_str(), nullptr));
    ASSERT_TRUE(original.createDirectory(Long(game + L"\\s").c_str(), nullptr));
    // An ended writer's marker, and its new files in the folder and below.
    ASSERT_TRUE(original.createDirectory(Long(game + writers).c_str(), nullptr));
    MakeFile(game + writers + L"\\" + ended + L".0");
    const std::wstring left[] = {game + L"\\.trelvan." + ended + L".4294967295.tmp",
                                 game + L"\\s\\.trelvan." + ended + L".1.tmp"};
    for (const std::wstring& file : left) MakeFile(file);

    std::vector<std::wstring> paths;
    recording.Start(&paths);
    // A Windows current folder holds at most MAX_PATH - 2 units; in a
    // longer one no process makes its marker. The first replacement makes
    // this process's own.
    const bool inGame = SetCurrentDirectoryW(game.c_str()) != 0;
    EXPECT_TRUE(platform::ReplaceFileContents(Narrow(game + L"\\f").c_str(), "new", 3));
    EXPECT_EQ(RemoveStaleReplacementFiles(Narrow(game).c_str()), 2u);
    if (inGame) {
      std::string marker;
      EXPECT_TRUE(platform::CreateWriterMarker(77, &marker));
      const std::wstring made = platform::win32::WideOfBytes(marker);
      const std::wstring plain = IsLong(made) ? made.substr(4) : made;
      EXPECT_EQ(plain.compare(0, game.size() + writers.size() + 4, game + writers + L"\\77."), 0)
          << Narrow(made);
      EXPECT_TRUE(Exists(plain)) << Narrow(made);
      EXPECT_TRUE(platform::RemoveWriterMarker(marker));
      EXPECT_FALSE(Exists(plain)) << Narrow(made);
      ++markersMade;
      EXPECT_TRUE(SetCurrentDirectoryW(previous.c_str()));
    }
    recording.Stop();

    for (const std::wstring& file : left) EXPECT_FALSE(Exists(file)) << Narrow(file);
    EXPECT_FALSE(Exists(game + writers + L"\\" + ended + L".0"));
    EXPECT_TRUE(Exists(game + L"\\f"));
    for (const std::wstring& path : paths) {
      const std::wstring plain = IsLong(path) ? path.substr(4) : path;
      if (path.size() >= kLimit) {
        EXPECT_TRUE(IsLong(path)) << path.size() << ": " << Narrow(path);
      }
      // The long form takes a path as it stands: it must already be the
      // full one, of the game folder's files.
      if (IsLong(path)) {
        EXPECT_EQ(FullPath(plain), plain) << Narrow(path);
        EXPECT_EQ(plain.compare(0, game.size(), game), 0) << Narrow(path);
      }
    }
  }
  // Windows takes current folders of up to 258 units: 200 to 258 at least.
  EXPECT_GE(markersMade, 59u);
}

std::atomic<int> refused_markers{0};

// Refuses every file in a writers' folder as a path that does not lead
// there, which the folder's removal by another process would give.
HANDLE WINAPI RefuseMarker(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                           DWORD creation, DWORD flags, HANDLE from) {
  if (path != nullptr && std::wcsstr(path, L".trelvan.writers\\") != nullptr) {
    refused_markers.fetch_add(1);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return original.createFile(path, access, share, sa, creation, flags, from);
}

// A marker refused while its folder is still there is not tried again as
// if another process had removed the folder: that would hold every writer
// of the process back for a hundred tries, and come to nothing.
TEST(SweepPathTest, AMarkerRefusedInAFolderStillThereIsTriedOnce) {
  ScratchDir dir;
  testing_support::ScopedCurrentDir inDir(dir.path());
  ImportHook hook("CreateFileW", reinterpret_cast<void*>(&RefuseMarker));
  ASSERT_TRUE(hook.ok());
  original.createFile = reinterpret_cast<decltype(original.createFile)>(hook.original());
  std::string marker;
  EXPECT_FALSE(platform::CreateWriterMarker(77, &marker));
  EXPECT_EQ(refused_markers.load(), 1);
}

}  // namespace
