// The window-system layer over the scripted fake, for the Linux build.
#include "plugin/window_system.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "plugin/fake/fake_windows.h"

namespace {

using namespace WindowSystem;
using FakeWindows::Message;
using FakeWindows::MessageBoxCall;

// Also the length of each thread's value table and of the two slot tables in State; slots run from
// 0 to 63.
constexpr size_t kTlsSlots = 64;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAccessDenied = 5;
// Bounds a send to a thread that has stopped retrieving messages, so a deadlocked test goes on
// with result 0 instead of hanging.
constexpr auto kSendTimeout = std::chrono::seconds(10);

// One SendMessage call between threads. Sender and receiver share ownership, so the receiver can
// still store its result after the sender has timed out and returned. S().mu guards `result` and
// `done`.
struct SentCall {
  WindowHandle window;
  unsigned message;
  WParam wparam;
  LParam lparam;
  LResult result = 0;
  bool done = false;
};

// A thread's queues, owned jointly by the thread itself, the thread table and the handles to it.
// The table keeps the record after the thread ends, with `ended` set, so a late wait or post still
// finds it.
struct ThreadRecord {
  ThreadId id = 0;
  bool ended = false;
  std::deque<Message> posted;
  std::deque<std::shared_ptr<SentCall>> sent;
  // Kinds of message that arrived since the thread last looked at its
  // queue (the low half of the system's queue status).
  unsigned arrived = 0;
};

struct HookRecord {
  HookProc proc;
  ThreadId thread;
};

// Messages go to `window_proc`. For a dialog that starts as SystemDialogProc, which looks up
// `dialog_proc` on each call, so replacing either procedure takes effect from the next message.
struct WindowRecord {
  ThreadId owner = 0;
  WindowProc window_proc = nullptr;
  DialogProc dialog_proc = nullptr;
  WindowHandle parent = nullptr;
  int id = 0;
  std::string text;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  std::vector<WindowHandle> children;
};

enum class Kind { kEvent, kThread, kMutex };

// One struct serves all three kinds of handle, and `kind` decides which fields count. A handle is
// the address of a Waitable and is open as long as that address is in State::handles.
struct Waitable {
  Kind kind = Kind::kEvent;
  bool set = false;                      // events
  std::shared_ptr<ThreadRecord> thread;  // threads
  // 0 means that the mutex is free; thread ids start at 1000, so no thread has that id.
  ThreadId owner = 0;                    // mutexes
  // How many times the owner holds the mutex; it becomes free when this returns to 0.
  int count = 0;
  // A handle's creator gets every right to it.
  uint32_t access = FakeWindows::kThreadAllAccess;
};

std::map<uint32_t, std::string> DefaultErrorTexts() {
  return {{kErrorAccessDenied, "Access is denied."}};
}

// The whole fake system. `mu` guards it and the records reached through it, and it is not
// recursive: release it before running a window procedure, hook, task or test callback, since
// these may call back into this layer. One condition variable serves message, send and handle
// waits alike, so changes that can end a wait use notify_all and each waiter checks its own
// condition again.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<ThreadId, std::shared_ptr<ThreadRecord>> threads;
  ThreadId next_thread = 1000;
  std::map<WindowHandle, WindowRecord> windows;
  // It only grows, so the handle of a destroyed window is not given to a later one.
  uintptr_t next_window = 0x10000;
  std::set<Waitable*> handles;
  std::vector<HookRecord*> hooks;
  std::set<std::string> paths;
  std::vector<std::pair<std::string, unsigned>> drives;
  int path_checks = 0;
  std::function<int(const MessageBoxCall&)> answer;
  std::vector<MessageBoxCall> boxes;
  std::function<std::string(const std::string&)> media_reply;
  std::vector<std::string> media;
  // -1 means no limit, a positive number counts down, and at 0 allocations fail.
  int allocations_left = -1;
  int live_allocations = 0;
  bool fail_hooks = false;
  bool tls_exhausted = false;
  std::map<uint32_t, std::string> error_texts = DefaultErrorTexts();
  std::vector<bool> tls_used = std::vector<bool>(kTlsSlots, false);
  // Freeing a slot clears its value in every thread, as the system does.
  std::vector<uint64_t> tls_generation = std::vector<uint64_t>(kTlsSlots, 0);
};

// Never destroyed: threads end (and report it) after statics are gone.
State& S() {
  static State* state = new State;
  return *state;
}

// Its destructor runs when the thread ends. It marks the record and wakes the waiters, which
// releases a WaitAny on the thread's handle; from then on posts to the thread are refused.
struct ThreadHolder {
  std::shared_ptr<ThreadRecord> record;
  ~ThreadHolder() {
    if (!record) return;
    std::lock_guard<std::mutex> lock(S().mu);
    record->ended = true;
    S().cv.notify_all();
  }
};

thread_local ThreadHolder holder;
thread_local uint32_t last_error = 0;
// The value counts only while its generation equals the slot's. Stored at generation 0, it reads
// as null once TlsRelease has raised the slot to 1, even if the slot is allocated again. This way
// a release needs no access to other threads' tables.
struct TlsValue {
  void* value = nullptr;
  uint64_t generation = 0;
};
thread_local std::vector<TlsValue> tls_values(kTlsSlots);

// Requires S().mu.
ThreadRecord& SelfLocked() {
  // A thread is registered the first time it gets here. Before that it has no id, so nothing can
  // be posted to it and no hook can be put on it.
  if (!holder.record) {
    auto record = std::make_shared<ThreadRecord>();
    record->id = S().next_thread++;
    S().threads[record->id] = record;
    holder.record = record;
  }
  return *holder.record;
}

// Requires S().mu. The pointer may be used only while the lock is held, because another thread can
// erase the window afterwards.
WindowRecord* FindWindowLocked(WindowHandle window) {
  auto it = S().windows.find(window);
  return it == S().windows.end() ? nullptr : &it->second;
}

// Takes S().mu for the lookup, so it must be called with the lock released. A dialog without a
// procedure answers 0.
LResult SARNIC_CALLBACK SystemDialogProc(WindowHandle window, unsigned message, WParam wparam,
                                         LParam lparam) {
  DialogProc dialog = GetDialogProcedure(window);
  return dialog != nullptr ? dialog(window, message, wparam, lparam) : 0;
}

LResult SARNIC_CALLBACK ControlProc(WindowHandle, unsigned, WParam, LParam) { return 0; }

// Call without S().mu, on the thread that owns the window. The procedure is looked up at delivery,
// not when the message was sent, so a window destroyed in between answers 0. The result is stored
// under the lock, together with `done`, so the waiting sender sees both or neither.
void Deliver(const std::shared_ptr<SentCall>& call) {
  WindowProc proc = GetWindowProcedure(call->window);
  LResult result =
      proc != nullptr ? proc(call->window, call->message, call->wparam, call->lparam) : 0;
  std::lock_guard<std::mutex> lock(S().mu);
  call->result = result;
  call->done = true;
  S().cv.notify_all();
}

// Requires S().mu. It returns a copy so that the hooks can run unlocked, and so that one of them
// may install or remove hooks without disturbing the loop over them.
std::vector<HookProc> HooksOfLocked(ThreadId thread) {
  std::vector<HookProc> procs;
  for (HookRecord* hook : S().hooks) {
    if (hook->thread == thread) procs.push_back(hook->proc);
  }
  return procs;
}

// The hooks get a pointer to the message itself, in the order of their installation. A change that
// one makes is seen by the next and by the code that retrieves the message.
void RunHooks(const std::vector<HookProc>& hooks, Message* message) {
  for (HookProc hook : hooks) hook(0, 1, reinterpret_cast<LParam>(message));
}

// Retrieves one message for the calling thread. Returns false when nothing
// is waiting and `block` is false.
bool Retrieve(Message* out, bool block) {
  std::unique_lock<std::mutex> lock(S().mu);
  ThreadRecord& self = SelfLocked();
  for (;;) {
    // Each look at the queue, as GetMessage and PeekMessage make, starts a
    // new period of arrivals.
    self.arrived = 0;
    // Sent messages go before posted ones, since their senders are blocked. They are delivered
    // here and not returned, and the loop then starts over because the procedure may have changed
    // either queue.
    if (!self.sent.empty()) {
      std::shared_ptr<SentCall> call = self.sent.front();
      self.sent.pop_front();
      // The window procedure may call back into this layer, so the lock has to go. `self` stays
      // valid, as this thread's holder keeps the record alive.
      lock.unlock();
      Deliver(call);
      lock.lock();
      continue;
    }
    if (!self.posted.empty()) {
      Message message = self.posted.front();
      self.posted.pop_front();
      // Hooks run for posted messages alone, quit included, after the message has left the queue
      // but before the caller gets it.
      std::vector<HookProc> hooks = HooksOfLocked(self.id);
      lock.unlock();
      RunHooks(hooks, &message);
      *out = std::move(message);
      return true;
    }
    if (!block) return false;
    // The wait has no condition of its own: any notification wakes it, and the loop checks both
    // queues again.
    S().cv.wait(lock);
  }
}

// Requires S().mu. An event stays signalled until it is reset, and an ended thread for good. A
// mutex also counts as signalled for the thread that owns it, which is what makes it recursive.
bool Signalled(const Waitable& waitable, ThreadId self) {
  switch (waitable.kind) {
    case Kind::kEvent: return waitable.set;
    case Kind::kThread: return waitable.thread->ended;
    case Kind::kMutex: return waitable.owner == 0 || waitable.owner == self;
  }
  return false;
}

// Shrinks each run of backslashes to a single one: C:\a\\\b becomes C:\a\b. A leading pair shrinks
// too. Letter case is kept, so lookups depend on it.
std::string Normalise(const std::string& path) {
  std::string result;
  for (char c : path) {
    if (c == '\\' && !result.empty() && result.back() == '\\') continue;
    result.push_back(c);
  }
  return result;
}

// Requires S().mu. Entering the address in `handles` is what makes the handle open for the other
// functions; CloseHandle takes it out and deletes the object.
Waitable* NewWaitableLocked(Kind kind) {
  auto* waitable = new Waitable;
  waitable->kind = kind;
  S().handles.insert(waitable);
  return waitable;
}

}  // namespace

namespace WindowSystem {

void* GlobalAllocZeroed(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    // After FailAllocationsAfter(2) two calls bring the counter to 0. It stays there, so later
    // calls fail until it is set again. The -1 passes both tests untouched.
    if (S().allocations_left == 0) return nullptr;
    if (S().allocations_left > 0) --S().allocations_left;
    ++S().live_allocations;
  }
  return std::calloc(1, bytes);
}

void GlobalRelease(void* block) {
  // A null block was never counted, so it must not lower the count of live blocks.
  if (block == nullptr) return;
  std::free(block);
  std::lock_guard<std::mutex> lock(S().mu);
  --S().live_allocations;
}

uint32_t LastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

bool SystemErrorText(uint32_t code, std::string* text) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Looking a text up is a system call of its own and leaves a last error
  // of its own behind, as the real one may.
  last_error = 0x7F;
  auto it = S().error_texts.find(code);
  if (it == S().error_texts.end()) return false;
  *text = it->second;
  return true;
}

ModuleHandle PluginModule() { return reinterpret_cast<ModuleHandle>(uintptr_t{0x5A5A0000}); }

// The steady clock has an arbitrary starting point, so only differences between two values mean
// something; changing the system time does not disturb them.
uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

ThreadId CurrentThreadId() {
  std::lock_guard<std::mutex> lock(S().mu);
  return SelfLocked().id;
}

// Returns 0 for an unknown window. PostMessage builds on this: no thread has id 0, so the post is
// refused.
ThreadId WindowThread(WindowHandle window) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  return record != nullptr ? record->owner : 0;
}

// An ended thread is still in the table, so opening it succeeds and gives a handle that is
// signalled at once. An id that was never registered gives null.
Handle OpenThreadForWait(ThreadId thread) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().threads.find(thread);
  if (it == S().threads.end()) {
    last_error = kErrorInvalidParameter;
    return nullptr;
  }
  Waitable* waitable = NewWaitableLocked(Kind::kThread);
  waitable->thread = it->second;
  waitable->access = FakeWindows::kAccessSynchronize;
  return waitable;
}

Handle DuplicateCurrentThread(HandleAccess access) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Called for its side effect: it makes sure that holder.record exists before the handle copies
  // it. Otherwise a wait on the handle would follow a null pointer.
  SelfLocked();
  Waitable* waitable = NewWaitableLocked(Kind::kThread);
  waitable->thread = holder.record;
  // The calling thread's own handle has every right to the thread.
  waitable->access = access == HandleAccess::kSame ? FakeWindows::kThreadAllAccess
                                                   : FakeWindows::kAccessSynchronize;
  return waitable;
}

void CloseHandle(Handle handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> lock(S().mu);
  auto* waitable = static_cast<Waitable*>(handle);
  // The address is looked up before anything behind it is read, so closing the same handle twice
  // in a row does nothing the second time.
  if (S().handles.erase(waitable) != 0) delete waitable;
}

Handle CreateManualEvent(bool signalled) {
  std::lock_guard<std::mutex> lock(S().mu);
  Waitable* waitable = NewWaitableLocked(Kind::kEvent);
  waitable->set = signalled;
  return waitable;
}

void SetEvent(Handle event) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto* waitable = static_cast<Waitable*>(event);
  if (S().handles.count(waitable) == 0) return;
  waitable->set = true;
  S().cv.notify_all();
}

// It wakes nobody, since clearing an event cannot end a wait.
void ResetEvent(Handle event) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto* waitable = static_cast<Waitable*>(event);
  if (S().handles.count(waitable) != 0) waitable->set = false;
}

// Returns the index of the first signalled handle, so lower indexes win when several are ready. It
// fails for no handles, for more than 64 and for one that is not open. The handles are checked
// once, at the start, so the caller must keep them open until the wait returns.
int WaitAny(const Handle* handles, size_t count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  ThreadId self = SelfLocked().id;
  if (count == 0 || count > 64) return kWaitFailed;
  for (size_t i = 0; i < count; ++i) {
    if (S().handles.count(static_cast<Waitable*>(handles[i])) == 0) return kWaitFailed;
  }
  // The deadline is set once, so wake-ups for unrelated changes do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The handles are looked at before the time is, so a timeout of 0 still makes one full check.
    for (size_t i = 0; i < count; ++i) {
      auto* waitable = static_cast<Waitable*>(handles[i]);
      if (Signalled(*waitable, self)) {
        // A successful wait on a mutex also takes it. A thread that waits twice has a count of 2
        // and must unlock twice.
        if (waitable->kind == Kind::kMutex) {
          waitable->owner = self;
          ++waitable->count;
        }
        return static_cast<int>(i);
      }
    }
    if (timeout_ms == kInfinite) {
      S().cv.wait(lock);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return kWaitTimeout;
    } else {
      S().cv.wait_until(lock, deadline);
    }
  }
}

Handle CreateRecursiveMutex() {
  std::lock_guard<std::mutex> lock(S().mu);
  return NewWaitableLocked(Kind::kMutex);
}

// With a timeout of 0 the wait is a single try, and success leaves the mutex locked by the calling
// thread.
bool TryLockMutex(Handle mutex) { return WaitAny(&mutex, 1, 0) == 0; }

void UnlockMutex(Handle mutex) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto* waitable = static_cast<Waitable*>(mutex);
  // An unlock by a thread that is not the owner is ignored, so it cannot free another thread's
  // mutex.
  if (S().handles.count(waitable) == 0 || waitable->owner != SelfLocked().id) return;
  if (--waitable->count == 0) {
    waitable->owner = 0;
    S().cv.notify_all();
  }
}

// Critical sections are plain recursive mutexes that are not entered in State::handles. WaitAny
// therefore rejects them and CloseHandle ignores them; they must be freed with
// DeleteCriticalSection.
Handle CreateCriticalSection() { return new std::recursive_mutex; }
void EnterCriticalSection(Handle section) { static_cast<std::recursive_mutex*>(section)->lock(); }
void LeaveCriticalSection(Handle section) { static_cast<std::recursive_mutex*>(section)->unlock(); }
void DeleteCriticalSection(Handle section) { delete static_cast<std::recursive_mutex*>(section); }

bool TlsAllocate(uint32_t* slot) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (S().tls_exhausted) return false;
  // Hands out the lowest free slot, so a released slot is soon used again. On failure `*slot` is
  // left as it was.
  for (size_t i = 0; i < kTlsSlots; ++i) {
    if (!S().tls_used[i]) {
      S().tls_used[i] = true;
      *slot = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}
void* TlsGet(uint32_t slot) {
  if (slot >= kTlsSlots) return nullptr;
  // The value table belongs to the calling thread; the lock is for the slot's generation, which
  // another thread may be raising.
  std::lock_guard<std::mutex> lock(S().mu);
  const TlsValue& entry = tls_values[slot];
  return entry.generation == S().tls_generation[slot] ? entry.value : nullptr;
}
void TlsSet(uint32_t slot, void* value) {
  if (slot >= kTlsSlots) return;
  std::lock_guard<std::mutex> lock(S().mu);
  tls_values[slot] = TlsValue{value, S().tls_generation[slot]};
}
void TlsRelease(uint32_t slot) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (slot >= kTlsSlots) return;
  S().tls_used[slot] = false;
  // Raising the generation makes the values stored by all threads outdated in one step.
  ++S().tls_generation[slot];
}

HookHandle InstallMessageHook(HookProc proc, ModuleHandle, ThreadId thread) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().threads.find(thread);
  // The thread must be registered and still running. A refused hook returns null and leaves the
  // last error set.
  if (S().fail_hooks || it == S().threads.end() || it->second->ended) {
    last_error = kErrorAccessDenied;
    return nullptr;
  }
  auto* hook = new HookRecord{proc, thread};
  S().hooks.push_back(hook);
  return hook;
}

void RemoveHook(HookHandle hook) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto& hooks = S().hooks;
  // The handle is compared only by address, so null or a hook already removed matches nothing and
  // is ignored.
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    if (*it == hook) {
      delete *it;
      hooks.erase(it);
      return;
    }
  }
}

// There is no chain to follow, because RunHooks calls each of the thread's hooks itself.
LResult CallNextHook(int, WParam, LParam) { return 0; }

// `lparam` is the message pointer that RunHooks passes to the hook, so this is meant for use
// inside one.
bool HookMessageIsQuit(LParam lparam) {
  const auto* message = reinterpret_cast<const Message*>(lparam);
  return message != nullptr && message->message == kMessageQuit;
}

// The message has neither window nor task. It wakes the thread and passes through its hooks, and
// DispatchMessage then does nothing with it.
bool PostNullMessage(ThreadId thread) {
  Message message;
  message.message = kMessageNull;
  return FakeWindows::PostThreadMessage(thread, message);
}

QueueState QueueStatus() {
  std::lock_guard<std::mutex> lock(S().mu);
  ThreadRecord& self = SelfLocked();
  QueueState state;
  if (!self.sent.empty()) state.waiting |= kQueueSent;
  if (!self.posted.empty()) state.waiting |= kQueuePosted;
  // Masking with `waiting` drops kinds that have arrived but were already taken, such as a sent
  // message answered while this thread waited in SendMessage. Asked twice after one post,
  // `arrived` reports it the first time and is empty the second, while `waiting` shows it both
  // times.
  state.arrived = self.arrived & state.waiting;
  self.arrived = 0;
  return state;
}

bool IsWindow(WindowHandle window) {
  std::lock_guard<std::mutex> lock(S().mu);
  return FindWindowLocked(window) != nullptr;
}

// Returns the procedure it replaced, so the caller can forward to it and put it back later. For an
// unknown window nothing changes and the result is null.
WindowProc SetWindowProcedure(WindowHandle window, WindowProc proc) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  if (record == nullptr) return nullptr;
  WindowProc previous = record->window_proc;
  record->window_proc = proc;
  return previous;
}

WindowProc GetWindowProcedure(WindowHandle window) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  return record != nullptr ? record->window_proc : nullptr;
}

DialogProc SetDialogProcedure(WindowHandle window, DialogProc proc) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  if (record == nullptr) return nullptr;
  DialogProc previous = record->dialog_proc;
  record->dialog_proc = proc;
  return previous;
}

DialogProc GetDialogProcedure(WindowHandle window) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  return record != nullptr ? record->dialog_proc : nullptr;
}

LResult CallWindowProcedure(WindowProc proc, WindowHandle window, unsigned message, WParam wparam,
                            LParam lparam) {
  return proc != nullptr ? proc(window, message, wparam, lparam) : 0;
}

intptr_t CallDialogProcedure(DialogProc proc, WindowHandle window, unsigned message, WParam wparam,
                             LParam lparam) {
  return proc != nullptr ? proc(window, message, wparam, lparam) : 0;
}

LResult DefaultWindowProcedure(WindowHandle, unsigned, WParam, LParam) { return 0; }

// Searches direct children in order of creation, so the oldest control wins when two share an id.
WindowHandle DialogItem(WindowHandle dialog, int id) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(dialog);
  if (record == nullptr) return nullptr;
  for (WindowHandle child : record->children) {
    WindowRecord* control = FindWindowLocked(child);
    if (control != nullptr && control->id == id) return child;
  }
  return nullptr;
}

std::string WindowText(WindowHandle window) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  return record != nullptr ? record->text : std::string();
}

void SetWindowText(WindowHandle window, const std::string& text) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (WindowRecord* record = FindWindowLocked(window)) record->text = text;
}

uint32_t WindowStyle(WindowHandle window) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  return record != nullptr ? record->style : 0;
}

uint32_t WindowExStyle(WindowHandle window) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  return record != nullptr ? record->ex_style : 0;
}

void SetWindowStyle(WindowHandle window, uint32_t style) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (WindowRecord* record = FindWindowLocked(window)) record->style = style;
}

void SetWindowExStyle(WindowHandle window, uint32_t style) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (WindowRecord* record = FindWindowLocked(window)) record->ex_style = style;
}

int MessageBoxRetryCancel(WindowHandle owner, const std::string& text, const std::string& caption) {
  // A modal box keeps its thread retrieving messages.
  FakeWindows::PumpPending();
  // CurrentThreadId takes S().mu itself, so it has to be called before the lock below.
  MessageBoxCall call{owner, text, caption, CurrentThreadId()};
  std::function<int(const MessageBoxCall&)> answer;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().boxes.push_back(call);
    // The answer is copied and then called unlocked, so it may use this layer. The box is already
    // recorded by then, and MessageBoxes called from the answer includes it.
    answer = S().answer;
  }
  return answer ? answer(call) : kAnswerCancel;
}

bool PathExists(const std::string& path) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Misses count as well as hits, so tests can tell how often the code under test asked.
  ++S().path_checks;
  return S().paths.count(Normalise(path)) != 0;
}

uint32_t LogicalDriveStrings(uint32_t buffer_size, char* buffer) {
  std::string list;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    for (const auto& drive : S().drives) {
      list += drive.first;
      list.push_back('\0');
    }
  }
  list.push_back('\0');
  if (buffer_size < list.size()) return static_cast<uint32_t>(list.size());
  std::memcpy(buffer, list.data(), list.size());
  return static_cast<uint32_t>(list.size() - 1);
}

unsigned DriveType(const std::string& root) {
  std::lock_guard<std::mutex> lock(S().mu);
  for (const auto& drive : S().drives) {
    // The root must match the text given to SetDrives exactly, with its letter case and backslash.
    if (drive.first == root) return drive.second;
  }
  return 1;  // no such root
}

std::string MediaCommand(const std::string& command, size_t reply_size) {
  std::function<std::string(const std::string&)> reply;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().media.push_back(command);
    reply = S().media_reply;
  }
  std::string text = reply ? reply(command) : std::string();
  // One character is kept back for the terminator that a real buffer would need: size 4 cuts
  // "stopped" to "sto", and sizes 0 and 1 give an empty reply.
  size_t limit = reply_size > 0 ? reply_size - 1 : 0;
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace WindowSystem

namespace FakeWindows {

// Hooks, open handles, used thread slots and the count of live allocations stay as well, because
// their owners may still release them. The error texts go back to the default set.
void Reset() {
  std::lock_guard<std::mutex> lock(S().mu);
  S().paths.clear();
  S().drives.clear();
  S().path_checks = 0;
  S().answer = nullptr;
  S().boxes.clear();
  S().media_reply = nullptr;
  S().media.clear();
  S().allocations_left = -1;
  S().fail_hooks = false;
  S().tls_exhausted = false;
  S().error_texts = DefaultErrorTexts();
}

WindowHandle CreateDialogWindow(DialogProc dialog_proc) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto window = reinterpret_cast<WindowHandle>(S().next_window);
  S().next_window += 0x10;
  WindowRecord& record = S().windows[window];
  record.owner = SelfLocked().id;
  record.window_proc = &SystemDialogProc;
  record.dialog_proc = dialog_proc;
  return window;
}

WindowHandle CreateControl(WindowHandle parent, int id, const std::string& text, uint32_t style,
                           uint32_t ex_style) {
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* parent_record = FindWindowLocked(parent);
  if (parent_record == nullptr) return nullptr;
  auto window = reinterpret_cast<WindowHandle>(S().next_window);
  S().next_window += 0x10;
  // DialogItem and DestroyWindow find the control through this list.
  parent_record->children.push_back(window);
  ThreadId owner = parent_record->owner;
  WindowRecord& record = S().windows[window];
  record.owner = owner;
  record.window_proc = &ControlProc;
  record.parent = parent;
  record.id = id;
  record.text = text;
  record.style = style;
  record.ex_style = ex_style;
  return window;
}

void DestroyWindow(WindowHandle window) {
  WindowProc proc = GetWindowProcedure(window);
  // The window is still in the table here, so its procedure can look up its controls and text
  // while it handles the message. It runs unlocked and may remove the window itself, so the record
  // is looked up again below.
  if (proc != nullptr) proc(window, WindowSystem::kMessageDestroy, 0, 0);
  std::lock_guard<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  if (record == nullptr) return;
  // Child controls are dropped without a destroy message of their own.
  for (WindowHandle child : record->children) S().windows.erase(child);
  S().windows.erase(window);
}

LResult SendMessage(WindowHandle window, unsigned message, WParam wparam, LParam lparam) {
  std::unique_lock<std::mutex> lock(S().mu);
  WindowRecord* record = FindWindowLocked(window);
  if (record == nullptr) return 0;
  ThreadRecord& self = SelfLocked();
  // On the owner's thread the procedure is called directly, past the queue and the hooks.
  if (record->owner == self.id) {
    WindowProc proc = record->window_proc;
    lock.unlock();
    return proc != nullptr ? proc(window, message, wparam, lparam) : 0;
  }
  auto owner = S().threads.find(record->owner);
  // An ended thread will not answer, so the send gives up at once instead of waiting for the
  // timeout.
  if (owner == S().threads.end() || owner->second->ended) return 0;
  auto call = std::make_shared<SentCall>(SentCall{window, message, wparam, lparam});
  owner->second->sent.push_back(call);
  owner->second->arrived |= kQueueSent;
  S().cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
  while (!call->done) {
    // A thread waiting for its own sent message still answers those sent
    // to it, as the system's do.
    if (!self.sent.empty()) {
      std::shared_ptr<SentCall> incoming = self.sent.front();
      self.sent.pop_front();
      lock.unlock();
      Deliver(incoming);
      lock.lock();
      continue;
    }
    // `done` is checked again because the answer may arrive just as the wait times out. When the
    // time is up the result is still 0, but the call stays queued and the owner may yet run it.
    if (S().cv.wait_until(lock, deadline) == std::cv_status::timeout && !call->done) break;
  }
  return call->result;
}

bool PostThreadMessage(ThreadId thread, const Message& message) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().threads.find(thread);
  // Returns false for a thread that was never registered or has ended; otherwise the message is
  // copied to the end of the queue.
  if (it == S().threads.end() || it->second->ended) return false;
  it->second->posted.push_back(message);
  it->second->arrived |= kQueuePosted;
  S().cv.notify_all();
  return true;
}

bool PostMessage(WindowHandle window, unsigned message, WParam wparam, LParam lparam) {
  Message posted;
  posted.window = window;
  posted.message = message;
  posted.wparam = wparam;
  posted.lparam = lparam;
  return PostThreadMessage(WindowSystem::WindowThread(window), posted);
}

bool PostTask(ThreadId thread, std::function<void()> task) {
  Message posted;
  posted.message = kTaskMessage;
  posted.task = std::move(task);
  return PostThreadMessage(thread, posted);
}

void PostQuit(ThreadId thread) {
  Message posted;
  posted.message = WindowSystem::kMessageQuit;
  PostThreadMessage(thread, posted);
}

bool GetMessage(Message* message) {
  // A blocking Retrieve returns only with a message, so its result needs no check.
  Retrieve(message, true);
  return message->message != WindowSystem::kMessageQuit;
}

void DispatchMessage(const Message& message) {
  // A task runs whatever the message number or window says. A message with neither task nor window
  // is dropped.
  if (message.task) {
    message.task();
    return;
  }
  if (message.window == nullptr) return;
  WindowProc proc = WindowSystem::GetWindowProcedure(message.window);
  if (proc != nullptr) proc(message.window, message.message, message.wparam, message.lparam);
}

void PumpPending() {
  Message message;
  while (Retrieve(&message, false)) {
    if (message.message == WindowSystem::kMessageQuit) {
      // Left for the thread's own loop, as a modal loop does.
      std::lock_guard<std::mutex> lock(S().mu);
      // Put back at the front, the quit message is the next one the thread's own loop retrieves,
      // ahead of anything posted after it. The hooks see it again at that point.
      SelfLocked().posted.push_front(message);
      return;
    }
    DispatchMessage(message);
  }
}

void AddPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Stored in the same form that PathExists looks up, so doubled separators on either side still
  // match.
  S().paths.insert(Normalise(path));
}

void RemovePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().paths.erase(Normalise(path));
}

void SetDrives(const std::vector<std::pair<std::string, unsigned>>& drives) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().drives = drives;
}

int PathChecks() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().path_checks;
}

// An empty function brings back the default answer, Cancel.
void SetMessageBoxAnswer(std::function<int(const MessageBoxCall&)> answer) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().answer = std::move(answer);
}

std::vector<MessageBoxCall> MessageBoxes() {
  std::lock_guard<std::mutex> lock(S().mu);
  // The caller gets a copy, so it can read the list without the lock while other threads add
  // boxes.
  return S().boxes;
}

void SetMediaReply(std::function<std::string(const std::string&)> reply) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().media_reply = std::move(reply);
}

std::vector<std::string> MediaCommands() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().media;
}

void FailAllocationsAfter(int count) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().allocations_left = count;
}

int LiveAllocations() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().live_allocations;
}

void FailHooks(bool fail) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().fail_hooks = fail;
}

void ExhaustTlsSlots(bool exhausted) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().tls_exhausted = exhausted;
}

void SetErrorText(uint32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().error_texts[code] = text;
}

uint32_t AccessOf(WindowSystem::Handle handle) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto* waitable = static_cast<Waitable*>(handle);
  // Membership is tested before the object is read, so a closed handle gives 0 without touching
  // freed memory.
  return S().handles.count(waitable) != 0 ? waitable->access : 0;
}

// Hooks of ended threads count too, since the end of a thread does not remove them; tests can find
// hooks left behind this way.
int InstalledHooks() {
  std::lock_guard<std::mutex> lock(S().mu);
  return static_cast<int>(S().hooks.size());
}

}  // namespace FakeWindows
