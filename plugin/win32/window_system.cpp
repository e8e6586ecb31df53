// The window-system layer over Win32 (ANSI), for the real plug-in.
#include "plugin/window_system.h"

#include <windows.h>
#include <mmsystem.h>

// Our layer has a function of this name; the system's A form is called
// by its own name below.
#undef SetWindowText

#include <vector>

namespace WindowSystem {
namespace {
// Stays null until the entry point sets it, so PluginModule must not be relied on before then.
HMODULE plugin_module = nullptr;
}

// Set by the DLL entry point.
void SetPluginModule(HMODULE module) { plugin_module = module; }

// GPTR asks for fixed, zeroed memory, so the result is a usable pointer as well as the handle that
// GlobalFree expects. Null means that the allocation failed.
void* GlobalAllocZeroed(size_t bytes) { return ::GlobalAlloc(GPTR, bytes); }
void GlobalRelease(void* block) { ::GlobalFree(block); }

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

bool SystemErrorText(uint32_t code, std::string* text) {
  char* buffer = nullptr;
  // Allocate the buffer, from the system's table, without line breaks.
  DWORD length =
      ::FormatMessageA(0x11FF, nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  // On failure *text keeps its old value and there is no buffer to free.
  if (length == 0 || buffer == nullptr) return false;
  text->assign(buffer, length);
  ::LocalFree(buffer);
  return true;
}

ModuleHandle PluginModule() { return plugin_module; }

uint64_t MonotonicMs() { return ::GetTickCount64(); }

ThreadId CurrentThreadId() { return ::GetCurrentThreadId(); }

// Gives 0 when the window no longer exists.
ThreadId WindowThread(WindowHandle window) {
  return ::GetWindowThreadProcessId(static_cast<HWND>(window), nullptr);
}

Handle OpenThreadForWait(ThreadId thread) { return ::OpenThread(SYNCHRONIZE, FALSE, thread); }

// GetCurrentThread yields a pseudo handle that means whichever thread uses it, so it has to be
// duplicated before another thread can wait on this one. Without kSame the copy can only be waited
// on. The caller closes it.
Handle DuplicateCurrentThread(HandleAccess access) {
  HANDLE duplicate = nullptr;
  const bool same = access == HandleAccess::kSame;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &duplicate, same ? 0 : SYNCHRONIZE, FALSE,
                         same ? DUPLICATE_SAME_ACCESS : 0)) {
    return nullptr;
  }
  return duplicate;
}

void CloseHandle(Handle handle) {
  // Null is accepted because the functions above that open or duplicate a thread return null on
  // failure.
  if (handle != nullptr) ::CloseHandle(handle);
}

// Manual reset: once set, the event releases every waiter and stays signalled until ResetEvent.
Handle CreateManualEvent(bool signalled) {
  return ::CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
}
void SetEvent(Handle event) { ::SetEvent(event); }
void ResetEvent(Handle event) { ::ResetEvent(event); }

// Returns the index of the handle that ended the wait, the lowest one if several are signalled, or
// one of the kWait codes.
int WaitAny(const Handle* handles, size_t count, uint32_t timeout_ms) {
  // The system refuses an empty list and more than 64 handles.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(count), const_cast<HANDLE*>(handles),
                                          FALSE, timeout_ms);
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  if (result < WAIT_OBJECT_0 + count) return static_cast<int>(result - WAIT_OBJECT_0);
  // A mutex whose owner thread ended without releasing it comes back as abandoned, yet the wait
  // has still taken it, so it counts as a normal hit. If the third handle is such a mutex, the
  // result is WAIT_ABANDONED_0 + 2 and the caller gets 2.
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
    return static_cast<int>(result - WAIT_ABANDONED_0);
  }
  return kWaitFailed;
}

Handle CreateRecursiveMutex() { return ::CreateMutexA(nullptr, FALSE, nullptr); }
// Never blocks. An abandoned mutex is owned after the wait too, so reporting false would leave it
// locked with nobody to unlock it. Each success needs its own UnlockMutex on the same thread.
bool TryLockMutex(Handle mutex) {
  DWORD result = ::WaitForSingleObject(mutex, 0);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}
void UnlockMutex(Handle mutex) { ::ReleaseMutex(mutex); }

// A critical section must not move once initialized, so it lives on the heap and its address
// serves as the handle. Null when memory runs out.
Handle CreateCriticalSection() {
  auto* section = new (std::nothrow) CRITICAL_SECTION;
  if (section != nullptr) ::InitializeCriticalSection(section);
  return section;
}
void EnterCriticalSection(Handle section) {
  ::EnterCriticalSection(static_cast<CRITICAL_SECTION*>(section));
}
void LeaveCriticalSection(Handle section) {
  ::LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(section));
}
// This handle is a heap pointer, not a kernel handle, so it has to end here and not in
// CloseHandle. No thread may still hold or wait for it.
void DeleteCriticalSection(Handle section) {
  auto* critical = static_cast<CRITICAL_SECTION*>(section);
  ::DeleteCriticalSection(critical);
  delete critical;
}

// On failure *slot is left untouched. Slots are limited per process, so each one taken should go
// back through TlsRelease.
bool TlsAllocate(uint32_t* slot) {
  DWORD index = ::TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  *slot = index;
  return true;
}
void* TlsGet(uint32_t slot) { return ::TlsGetValue(slot); }
void TlsSet(uint32_t slot, void* value) { ::TlsSetValue(slot, value); }
void TlsRelease(uint32_t slot) { ::TlsFree(slot); }

// A WH_GETMESSAGE hook runs on the target thread whenever that thread takes a message from its
// queue, so nothing happens while the thread sits idle; PostNullMessage gives it a message to
// take.
HookHandle InstallMessageHook(HookProc proc, ModuleHandle module, ThreadId thread) {
  return ::SetWindowsHookExA(WH_GETMESSAGE, reinterpret_cast<HOOKPROC>(proc),
                             static_cast<HINSTANCE>(module), thread);
}
void RemoveHook(HookHandle hook) { ::UnhookWindowsHookEx(static_cast<HHOOK>(hook)); }
LResult CallNextHook(int code, WParam wparam, LParam lparam) {
  // The system ignores the hook handle argument, so null will do.
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}
// Valid only for the lparam of a message hook, which points to the MSG being taken.
bool HookMessageIsQuit(LParam lparam) {
  const MSG* message = reinterpret_cast<const MSG*>(lparam);
  return message != nullptr && message->message == WM_QUIT;
}
// WM_NULL has no effect of its own but makes a waiting GetMessage return. Fails when the thread
// has no message queue.
bool PostNullMessage(ThreadId thread) {
  return ::PostThreadMessageA(thread, WM_NULL, 0, 0) != FALSE;
}

namespace {
unsigned QueueContentOf(DWORD bits) {
  unsigned content = 0;
  if (bits & QS_SENDMESSAGE) content |= kQueueSent;
  if (bits & QS_POSTMESSAGE) content |= kQueuePosted;
  if (bits & QS_HOTKEY) content |= kQueueHotKey;
  if (bits & QS_TIMER) content |= kQueueTimer;
  if (bits & QS_PAINT) content |= kQueuePaint;
  // Input such as keys and mouse moves is lumped together: QS_KEY with QS_TIMER gives kQueueTimer
  // | kQueueOther.
  if (bits & ~(QS_SENDMESSAGE | QS_POSTMESSAGE | QS_HOTKEY | QS_TIMER | QS_PAINT)) {
    content |= kQueueOther;
  }
  return content;
}
}  // namespace

// Looks at the calling thread's queue only. The call also resets what counts as arrived, so a
// caller that drops the result will not see those arrivals reported again.
QueueState QueueStatus() {
  // The high word is what waits now, the low word what arrived since the
  // last look.
  const DWORD status = ::GetQueueStatus(QS_ALLINPUT);
  QueueState state;
  state.waiting = QueueContentOf(HIWORD(status));
  state.arrived = QueueContentOf(LOWORD(status));
  return state;
}

bool IsWindow(WindowHandle window) { return ::IsWindow(static_cast<HWND>(window)) != FALSE; }

// Returns the procedure that was replaced. The caller must keep it, both to pass messages on
// through CallWindowProcedure and to put it back later.
WindowProc SetWindowProcedure(WindowHandle window, WindowProc proc) {
  return reinterpret_cast<WindowProc>(::SetWindowLongPtrA(static_cast<HWND>(window), GWLP_WNDPROC,
                                                          reinterpret_cast<LONG_PTR>(proc)));
}
WindowProc GetWindowProcedure(WindowHandle window) {
  return reinterpret_cast<WindowProc>(::GetWindowLongPtrA(static_cast<HWND>(window), GWLP_WNDPROC));
}
// This slot exists only in dialog windows, so the handle must be a dialog's.
DialogProc SetDialogProcedure(WindowHandle window, DialogProc proc) {
  return reinterpret_cast<DialogProc>(::SetWindowLongPtrA(static_cast<HWND>(window), DWLP_DLGPROC,
                                                          reinterpret_cast<LONG_PTR>(proc)));
}
DialogProc GetDialogProcedure(WindowHandle window) {
  return reinterpret_cast<DialogProc>(::GetWindowLongPtrA(static_cast<HWND>(window), DWLP_DLGPROC));
}
// A procedure obtained from the system may be a special handle rather than a code address, for
// instance when ANSI and Unicode windows mix; CallWindowProcA resolves it, while a direct call
// would crash.
LResult CallWindowProcedure(WindowProc proc, WindowHandle window, unsigned message, WParam wparam,
                            LParam lparam) {
  return ::CallWindowProcA(reinterpret_cast<WNDPROC>(proc), static_cast<HWND>(window), message,
                           wparam, lparam);
}
intptr_t CallDialogProcedure(DialogProc proc, WindowHandle window, unsigned message, WParam wparam,
                             LParam lparam) {
  return proc(window, message, wparam, lparam);
}
LResult DefaultWindowProcedure(WindowHandle window, unsigned message, WParam wparam,
                               LParam lparam) {
  return ::DefWindowProcA(static_cast<HWND>(window), message, wparam, lparam);
}

WindowHandle DialogItem(WindowHandle dialog, int id) {
  return ::GetDlgItem(static_cast<HWND>(dialog), id);
}
std::string WindowText(WindowHandle window) {
  HWND handle = static_cast<HWND>(window);
  int length = ::GetWindowTextLengthA(handle);
  if (length <= 0) return std::string();
  // One extra byte for the terminator: a text of 6 bytes needs a buffer of 7.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  int copied = ::GetWindowTextA(handle, buffer.data(), length + 1);
  // The reported length may exceed the real one, so the count actually copied decides the size.
  return std::string(buffer.data(), copied > 0 ? static_cast<size_t>(copied) : 0);
}
void SetWindowText(WindowHandle window, const std::string& text) {
  ::SetWindowTextA(static_cast<HWND>(window), text.c_str());
}
uint32_t WindowStyle(WindowHandle window) {
  return static_cast<uint32_t>(::GetWindowLongA(static_cast<HWND>(window), GWL_STYLE));
}
uint32_t WindowExStyle(WindowHandle window) {
  return static_cast<uint32_t>(::GetWindowLongA(static_cast<HWND>(window), GWL_EXSTYLE));
}
// Replaces the whole style word; to change one bit, start from the value WindowStyle returns.
void SetWindowStyle(WindowHandle window, uint32_t style) {
  ::SetWindowLongA(static_cast<HWND>(window), GWL_STYLE, static_cast<LONG>(style));
}
void SetWindowExStyle(WindowHandle window, uint32_t style) {
  ::SetWindowLongA(static_cast<HWND>(window), GWL_EXSTYLE, static_cast<LONG>(style));
}

int MessageBoxRetryCancel(WindowHandle owner, const std::string& text, const std::string& caption) {
  int answer =
      ::MessageBoxA(static_cast<HWND>(owner), text.c_str(), caption.c_str(), MB_RETRYCANCEL);
  if (answer == IDRETRY) return kAnswerRetry;
  if (answer == IDCANCEL) return kAnswerCancel;
  // Reached when the box could not be shown; closing it or pressing Escape counts as Cancel.
  return 0;
}

// True for directories as well as files. Any failure to read the attributes, such as an empty
// drive, counts as not existing.
bool PathExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Fills the buffer with roots that each end in a NUL, plus one more NUL at the end. A result
// larger than buffer_size means that the buffer was too small and tells the size needed; 0 means
// failure.
uint32_t LogicalDriveStrings(uint32_t buffer_size, char* buffer) {
  return ::GetLogicalDriveStringsA(buffer_size, buffer);
}

// The root needs its trailing backslash.
unsigned DriveType(const std::string& root) { return ::GetDriveTypeA(root.c_str()); }

std::string MediaCommand(const std::string& command, size_t reply_size) {
  // At least one byte even for a reply size of 0, since back() below needs an element.
  std::vector<char> reply(reply_size > 0 ? reply_size : 1, '\0');
  ::mciSendStringA(command.c_str(), reply.data(), static_cast<UINT>(reply.size()), nullptr);
  // Keeps the string conversion inside the buffer however much was written. A command that writes
  // no reply yields an empty string, and its error code is not passed on.
  reply.back() = '\0';
  return std::string(reply.data());
}

}  // namespace WindowSystem
