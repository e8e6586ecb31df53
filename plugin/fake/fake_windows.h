// The scripted window system behind the Linux build of the plug-in: threads
// with message queues and hooks, dialog windows with child controls, an
// allocator that can be made to fail, drives and files, message-box answers
// and a record of media-control commands. Tests drive it through these
// functions; all of them are safe to call from any thread.
#ifndef SARNIC_FAKE_FAKE_WINDOWS_H_
#define SARNIC_FAKE_FAKE_WINDOWS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/window_system.h"

namespace FakeWindows {

using WindowSystem::DialogProc;
using WindowSystem::LParam;
using WindowSystem::LResult;
using WindowSystem::ThreadId;
using WindowSystem::WindowHandle;
using WindowSystem::WParam;

// A message as a thread retrieves it. A task message runs `task` when it is
// dispatched (tests use it to run code on a window's thread).
struct Message {
  WindowHandle window = nullptr;
  unsigned message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  std::function<void()> task;
};

// The message number of task messages.
constexpr unsigned kTaskMessage = WindowSystem::kMessageUser + 0x7000;

struct MessageBoxCall {
  WindowHandle owner;
  std::string text;
  std::string caption;
  ThreadId thread;
};

// Forgets drives, files, answers, recorded calls and injected failures.
// Threads and windows stay.
void Reset();

// A dialog window owned by the calling thread. Its window procedure is the
// system's dialog procedure, which hands every message to `dialog_proc`.
WindowHandle CreateDialogWindow(DialogProc dialog_proc);
// A child control of `parent` with that id, owned by the parent's thread.
WindowHandle CreateControl(WindowHandle parent, int id, const std::string& text, uint32_t style,
                           uint32_t ex_style);
// Sends WM_DESTROY through the window's procedure (on the calling thread,
// which must own it) and forgets the window and its children.
void DestroyWindow(WindowHandle window);

// Calls the window's procedure; from another thread the call is delivered
// on the owner thread while it retrieves messages, and this waits for it
// (at most 10 s, then 0).
LResult SendMessage(WindowHandle window, unsigned message, WParam wparam, LParam lparam);
bool PostMessage(WindowHandle window, unsigned message, WParam wparam, LParam lparam);
bool PostThreadMessage(ThreadId thread, const Message& message);
bool PostTask(ThreadId thread, std::function<void()> task);
void PostQuit(ThreadId thread);
// Retrieves the calling thread's next message, delivering sent messages and
// calling its hooks on the way. False for WM_QUIT.
bool GetMessage(Message* message);
// Calls the window procedure of the message, or runs its task.
void DispatchMessage(const Message& message);
// Delivers everything waiting for the calling thread without blocking.
void PumpPending();

// Files and folders that exist; lookups collapse repeated separators.
void AddPath(const std::string& path);
void RemovePath(const std::string& path);
// The drive roots in list order with their drive types.
void SetDrives(const std::vector<std::pair<std::string, unsigned>>& drives);
// How many times PathExists was asked.
int PathChecks();

// Answers the message boxes; without it every box answers Cancel.
void SetMessageBoxAnswer(std::function<int(const MessageBoxCall&)> answer);
std::vector<MessageBoxCall> MessageBoxes();

// Replies to media-control commands; without it every reply is empty.
void SetMediaReply(std::function<std::string(const std::string&)> reply);
std::vector<std::string> MediaCommands();

// The next `count` allocations succeed, the following ones fail (-1: none fail).
void FailAllocationsAfter(int count);
// Blocks still allocated from the installer's allocator.
int LiveAllocations();
void FailHooks(bool fail);
void ExhaustTlsSlots(bool exhausted);
// The system's text for an error code (none for codes not set).
void SetErrorText(uint32_t code, const std::string& text);
// Hooks installed and not removed, over all threads.
int InstalledHooks();

// Access rights of handles, with the system's values.
constexpr uint32_t kAccessSynchronize = 0x00100000u;
constexpr uint32_t kThreadAllAccess = 0x001FFFFFu;
// The rights `handle` was opened or duplicated with; 0 when it is no open
// handle.
uint32_t AccessOf(WindowSystem::Handle handle);

}  // namespace FakeWindows

#endif  // SARNIC_FAKE_FAKE_WINDOWS_H_
