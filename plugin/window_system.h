// The plug-in's own thin layer over the window system: threads, events,
// hooks, windows, message boxes, drives and media control. The real DLL
// implements it over Win32 (win32/), the Linux build over a scripted fake
// (fake/). Every function is safe to call from any thread unless it says
// otherwise; a window's procedures are called on the window's own thread.
#ifndef SARNIC_WINDOW_SYSTEM_H_
#define SARNIC_WINDOW_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#define SARNIC_CALLBACK __stdcall
#else
#define SARNIC_CALLBACK
#endif

namespace WindowSystem {

using WindowHandle = void*;
using Handle = void*;
using ModuleHandle = void*;
using HookHandle = void*;
using ThreadId = uint32_t;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;

// Same shapes (and calling convention) as the system's window procedure,
// dialog procedure and hook procedure.
using WindowProc = LResult(SARNIC_CALLBACK*)(WindowHandle, unsigned, WParam, LParam);
using DialogProc = intptr_t(SARNIC_CALLBACK*)(WindowHandle, unsigned, WParam, LParam);
using HookProc = LResult(SARNIC_CALLBACK*)(int, WParam, LParam);

constexpr unsigned kMessageNull = 0x0000;
constexpr unsigned kMessageDestroy = 0x0002;
constexpr unsigned kMessageQuit = 0x0012;
constexpr unsigned kMessageCommand = 0x0111;
constexpr unsigned kMessageUser = 0x0400;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

constexpr int kAnswerCancel = 2;
constexpr int kAnswerRetry = 4;

constexpr unsigned kDriveUnknown = 0;
constexpr unsigned kDriveCdRom = 5;

// Kinds of message in a thread's queue.
enum QueueContent : unsigned {
  kQueueSent = 1u << 0,
  kQueuePosted = 1u << 1,
  kQueueHotKey = 1u << 2,
  kQueueTimer = 1u << 3,
  kQueuePaint = 1u << 4,
  kQueueOther = 1u << 5,
};

// The calling thread's queue, looked at without removing anything, in the
// two halves the system reports: the kinds of message waiting now, and the
// kinds that arrived since the thread last looked (by QueueStatus, or by
// retrieving or peeking at a message) and still wait. Each look starts a
// new `arrived` period, so inside a message hook, which runs within the
// retrieval, `arrived` can miss messages that were waiting all along.
struct QueueState {
  unsigned waiting = 0;
  unsigned arrived = 0;
};

// The access a duplicated handle gets: waiting only, or all that the
// handle it was made from has.
enum class HandleAccess { kSynchronize, kSame };

// Zero-filled block from the installer's allocator; null when none is left.
void* GlobalAllocZeroed(size_t bytes);
void GlobalRelease(void* block);

uint32_t LastError();
void SetLastError(uint32_t code);
// The system's message text for `code`; false when it has none.
bool SystemErrorText(uint32_t code, std::string* text);

// The plug-in's own module (for hooks).
ModuleHandle PluginModule();

// Milliseconds on a clock that never goes back.
uint64_t MonotonicMs();

ThreadId CurrentThreadId();
// The thread that owns `window`; 0 when it is no window.
ThreadId WindowThread(WindowHandle window);
// A handle that can be waited on until the thread ends; null on failure
// (the last error tells why).
Handle OpenThreadForWait(ThreadId thread);
// A real handle to the calling thread with `access`; null on failure.
Handle DuplicateCurrentThread(HandleAccess access);
void CloseHandle(Handle handle);

Handle CreateManualEvent(bool signalled);
void SetEvent(Handle event);
void ResetEvent(Handle event);
// Waits until any handle is signalled (an event set, a thread ended, a
// mutex free). Returns its index, kWaitTimeout or kWaitFailed.
int WaitAny(const Handle* handles, size_t count, uint32_t timeout_ms);

// Recursive for the thread that holds it, like a system mutex.
Handle CreateRecursiveMutex();
bool TryLockMutex(Handle mutex);
void UnlockMutex(Handle mutex);

Handle CreateCriticalSection();
void EnterCriticalSection(Handle section);
void LeaveCriticalSection(Handle section);
void DeleteCriticalSection(Handle section);

// Thread-local slots; false when none is left.
bool TlsAllocate(uint32_t* slot);
void* TlsGet(uint32_t slot);
void TlsSet(uint32_t slot, void* value);
void TlsRelease(uint32_t slot);

// A hook called for every message `thread` retrieves; null on failure.
HookHandle InstallMessageHook(HookProc proc, ModuleHandle module, ThreadId thread);
void RemoveHook(HookHandle hook);
LResult CallNextHook(int code, WParam wparam, LParam lparam);
// The message a message hook was given is WM_QUIT.
bool HookMessageIsQuit(LParam lparam);
bool PostNullMessage(ThreadId thread);
QueueState QueueStatus();

bool IsWindow(WindowHandle window);
WindowProc SetWindowProcedure(WindowHandle window, WindowProc proc);
WindowProc GetWindowProcedure(WindowHandle window);
DialogProc SetDialogProcedure(WindowHandle window, DialogProc proc);
DialogProc GetDialogProcedure(WindowHandle window);
LResult CallWindowProcedure(WindowProc proc, WindowHandle window, unsigned message, WParam wparam,
                            LParam lparam);
intptr_t CallDialogProcedure(DialogProc proc, WindowHandle window, unsigned message, WParam wparam,
                             LParam lparam);
LResult DefaultWindowProcedure(WindowHandle window, unsigned message, WParam wparam, LParam lparam);
// The child with that control id, or null.
WindowHandle DialogItem(WindowHandle dialog, int id);
std::string WindowText(WindowHandle window);
void SetWindowText(WindowHandle window, const std::string& text);
uint32_t WindowStyle(WindowHandle window);
uint32_t WindowExStyle(WindowHandle window);
void SetWindowStyle(WindowHandle window, uint32_t style);
void SetWindowExStyle(WindowHandle window, uint32_t style);

// A modal box with Retry and Cancel; returns kAnswerRetry, kAnswerCancel,
// or 0 when no box could be shown.
int MessageBoxRetryCancel(WindowHandle owner, const std::string& text, const std::string& caption);

// A file or folder of that name exists.
bool PathExists(const std::string& path);
// Fills `buffer` with the drive roots ("C:\\", NUL, ..., NUL, NUL) and
// returns the characters written without the last NUL; when they do not
// fit, writes nothing and returns the size needed, terminator included.
uint32_t LogicalDriveStrings(uint32_t buffer_size, char* buffer);
unsigned DriveType(const std::string& root);
// Sends a media-control command string; returns the reply text (at most
// `reply_size` - 1 characters).
std::string MediaCommand(const std::string& command, size_t reply_size);

}  // namespace WindowSystem

#endif  // SARNIC_WINDOW_SYSTEM_H_
