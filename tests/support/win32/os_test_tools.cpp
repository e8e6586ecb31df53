// The Windows side of the OS probes. What Windows does not have (mode bits
// beyond read-only, named pipes in the file system, file-size limits,
// inherited descriptors) is answered with "cannot"; tests that need those
// say so when they skip.
#include "tests/support/os_test_tools.h"

#include <windows.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/text.h"

namespace testing_support {

namespace {

// The probes call the wide forms of the Windows functions, so their paths pass through here.
std::wstring Wide(const std::string& path) {
  std::wstring wide;
  platform::win32::WidePath(path.c_str(), &wide);
  return wide;
}

// A FILETIME counts steps of 100 ns from the start of 1601; this is the start of 1970 in those
// steps.
const int64_t kFileTimeAt1970 = 116444736000000000LL;

int64_t Seconds(const FILETIME& ft) {
  const int64_t t =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  int64_t d = t - kFileTimeAt1970;
  int64_t s = d / 10000000;
  // Division cuts towards zero, so times before 1970 need one second less: half a second before
  // 1970 is d = -5000000, which divides to 0 and becomes -1.
  if (d % 10000000 < 0) --s;
  return s;
}

// Nanoseconds are cut to whole steps of 100, so 250 adds 2. Seconds() gives `seconds` back for
// nanoseconds from 0 to 999999999, also before 1970: -1 s and 500000000 ns make -5000000 steps,
// which read as -1.
FILETIME FileTime(int64_t seconds, int32_t nanoseconds) {
  const uint64_t t =
      static_cast<uint64_t>(seconds * 10000000 + nanoseconds / 100 + kFileTimeAt1970);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

}  // namespace

unsigned FileModeBits(const std::string& path) {
  struct _stat64 st;
  // A path that cannot be read gives 0, the same as a file with no bits set.
  return _wstat64(Wide(path).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool SetFileModeBits(const std::string& path, unsigned mode) {
  // Only the owner's read and write bits are passed on: 0755 becomes 0600, and 0444 becomes 0400,
  // which makes the file read-only.
  return _wchmod(Wide(path).c_str(), static_cast<int>(mode & (_S_IREAD | _S_IWRITE))) == 0;
}

int64_t FileModificationSeconds(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // The -1 for a failure is also the honest answer for a file stamped in the last second before
  // 1970.
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  return Seconds(data.ftLastWriteTime);
}

int64_t FileAccessSeconds(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  return Seconds(data.ftLastAccessTime);
}

bool SetFileTimes(const std::string& path, int64_t accessSeconds, int32_t accessNanoseconds,
                  int64_t modificationSeconds, int32_t modificationNanoseconds) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened. Sharing everything lets this
  // work on a file that is open elsewhere with compatible sharing.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME access = FileTime(accessSeconds, accessNanoseconds);
  FILETIME write = FileTime(modificationSeconds, modificationNanoseconds);
  // The null pointer leaves the creation time as it is.
  bool ok = SetFileTime(h, nullptr, &access, &write) != 0;
  CloseHandle(h);
  return ok;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  // The failure value has all bits set, the folder bit too, so it must be ruled out first or a
  // missing path would count as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MakeFolder(const std::string& path) {
  return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

bool MakeNamedPipe(const std::string&) { return false; }

bool MakeFolderLink(const std::string& target, const std::string& link) {
  // The target is stored as given, and there only "\" separates.
  std::wstring to = Wide(target);
  for (wchar_t& c : to) {
    if (c == L'/') c = L'\\';
  }
  // Wine answers success and makes nothing.
  return CreateSymbolicLinkW(Wide(link).c_str(), to.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0 &&
         GetFileAttributesW(Wide(link).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Windows refuses this for folders and for read-only files; give such a file its write bit back
// with SetFileModeBits first.
bool UnlinkFile(const std::string& path) { return DeleteFileW(Wide(path).c_str()) != 0; }

// The current folder belongs to the whole process, so relative paths used by other threads change
// their meaning too.
bool ChangeCurrentDir(const std::string& path) {
  return SetCurrentDirectoryW(Wide(path).c_str()) != 0;
}

// Stops at the first step that fails; what was set before it stays set.
bool SetEnvironment(const std::string& name, const std::string& value) {
  std::wstring n;
  std::wstring v;
  // The runtime's copy first, which getenv of the libraries this process
  // loads reads; then the system's, which the programs it starts inherit.
  return _putenv_s(name.c_str(), value.c_str()) == 0 &&
         platform::win32::WideFromUtf8(name.c_str(), &n) &&
         platform::win32::WideFromUtf8(value.c_str(), &v) &&
         SetEnvironmentVariableW(n.c_str(), v.c_str()) != 0;
}

uint32_t EndedProcessId() {
  // An array and not a pointer to a literal, because CreateProcessW may write into the command
  // line.
  wchar_t command[] = L"cmd.exe /c exit";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, 30000);
  // An open handle keeps the ended process and its id alive in the system, so it is closed before
  // the id is handed out.
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

ProcessWithId::ProcessWithId(uint32_t) {}

ProcessWithId::~ProcessWithId() {}

bool RunningUnderWine() {
  // Wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool LimitFileSize(int64_t) { return false; }

ScopedFileSizeLimit::ScopedFileSizeLimit(int64_t) {}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {}

bool RedirectStdoutToFile(const std::string& path) {
  // Reopening empties an existing file and closes the old stdout; nothing here brings that back.
  return _wfreopen(Wide(path).c_str(), L"w", stdout) != nullptr;
}

std::set<int> InheritableDescriptors() { return std::set<int>(); }

ProcessTree::ProcessTree() {}

ProcessTree::~ProcessTree() {
  // Must come before CloseHandle, since KillAll works through the job handle. When Start failed
  // after making the job, KillAll does nothing and only the handle is left to close.
  KillAll();
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Creates the program suspended, puts it into a job and only then lets it run, so it cannot start
// a child outside the job. An object holds one tree: after a success, further calls return false.
bool ProcessTree::Start(const std::string& program, const std::string& folder,
                        const std::string& argument) {
  if (started_) return false;
  // The processes a process of the job starts belong to the job too.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  // Stored before the process is made, so the destructor closes the job on the failure paths below
  // as well.
  handle_ = reinterpret_cast<intptr_t>(job);
  const std::wstring exe = Wide(program);
  // The quotes keep a program path with spaces together as one word. The argument goes in
  // unquoted, so spaces would split it.
  std::wstring line = L"\"" + exe + L"\"";
  if (!argument.empty()) line += L" " + Wide(argument);
  const std::wstring where = Wide(folder);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      where.c_str(), &si, &pi)) {
    return false;
  }
  const bool assigned = AssignProcessToJobObject(job, pi.hProcess) != 0;
  // Outside the job KillAll could not reach the process, so it is ended here while still
  // suspended.
  if (!assigned) TerminateProcess(pi.hProcess, 1);
  ResumeThread(pi.hThread);
  // The job keeps track of the processes by itself; closing these handles ends nothing.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  started_ = assigned;
  return assigned;
}

// Polls the job's count of live processes, which includes children of children. False means a
// time-out or a failed query. A timeoutMs of 0 still looks once; a negative one turns into a huge
// unsigned number, so the wait has no practical limit.
bool ProcessTree::WaitForAll(int timeoutMs) {
  if (!started_) return true;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
    if (!QueryInformationJobObject(reinterpret_cast<HANDLE>(handle_),
                                   JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
      return false;
    }
    if (info.ActiveProcesses == 0) return true;
    if (GetTickCount64() - start > static_cast<ULONGLONG>(timeoutMs)) return false;
    Sleep(5);
  }
}

void ProcessTree::KillAll() {
  if (!started_) return;
  TerminateJobObject(reinterpret_cast<HANDLE>(handle_), 1);
  // Ending a job does not wait for its processes to be gone, so this does, for up to 10 seconds.
  // started_ stays true, and calling KillAll again does no harm.
  WaitForAll(10000);
}

}  // namespace testing_support
