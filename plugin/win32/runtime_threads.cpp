// The few thread services that the statically linked C++ runtime needs for
// exceptions (a lock, a once, and per-thread exception records), given here
// over plain Win32 so that no POSIX thread library is linked in. That
// library takes a thread slot and per-thread records as the file loads and
// never gives them back when it is unloaded; installers load and unload the
// plug-in around every call, and a few thousand calls used up the process's
// thread slots. Everything here is either held in place or given back by
// ReleaseRuntimeThreads().
#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The runtime's lock words start as -1 or -2 (its static initializers)
// and are never held for longer than a table lookup or a flag check, and
// never taken twice by one thread: spinning, then yielding, is all the
// waiting they need.
constexpr LONG kUnlocked = -1;
constexpr LONG kLocked = 1;

void Acquire(volatile LONG* word) {
  for (unsigned spins = 0;; ++spins) {
    LONG seen = *word;
    if (seen != kLocked && ::InterlockedCompareExchange(word, kLocked, seen) == seen) return;
    if (spins < 64) continue;
    ::Sleep(spins < 256 ? 0 : 1);
  }
}

void Release(volatile LONG* word) { ::InterlockedExchange(word, kUnlocked); }

// The runtime's per-thread exception record (the C++ ABI's layout).
struct ExceptionGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

struct ThreadRecord {
  ExceptionGlobals globals;
  ThreadRecord* next;
};

volatile LONG records_lock = kUnlocked;
ThreadRecord* records = nullptr;
volatile LONG slot_state = 0;  // 0 none, 1 being made, 2 made, 3 failed
DWORD slot = TLS_OUT_OF_INDEXES;

DWORD Slot() {
  for (;;) {
    LONG state = ::InterlockedCompareExchange(&slot_state, 1, 0);
    if (state == 0) {
      slot = ::TlsAlloc();
      ::InterlockedExchange(&slot_state, slot == TLS_OUT_OF_INDEXES ? 3 : 2);
      return slot;
    }
    if (state >= 2) return slot;
    ::Sleep(0);
  }
}

}  // namespace

extern "C" {

// The signatures as the runtime was built against them.
using pthread_once_t = long;
using pthread_mutex_t = intptr_t;
using pthread_mutexattr_t = unsigned;
using pthread_cond_t = intptr_t;

int pthread_once(pthread_once_t* once, void (*init)(void)) {
  volatile LONG* state = reinterpret_cast<volatile LONG*>(once);
  for (;;) {
    LONG seen = ::InterlockedCompareExchange(state, 1, 0);
    if (seen == 0) {
      init();
      ::InterlockedExchange(state, 2);
      return 0;
    }
    if (seen == 2) return 0;
    ::Sleep(0);
  }
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t*) {
  *reinterpret_cast<volatile LONG*>(mutex) = kUnlocked;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t*) { return 0; }

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  Acquire(reinterpret_cast<volatile LONG*>(mutex));
  return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  Release(reinterpret_cast<volatile LONG*>(mutex));
  return 0;
}

// Only the guard of function-local statics waits on a condition, and it
// checks its flag again after every wake-up: waking up after a short
// sleep is a wake-up it allows.
int pthread_cond_wait(pthread_cond_t*, pthread_mutex_t* mutex) {
  Release(reinterpret_cast<volatile LONG*>(mutex));
  ::Sleep(1);
  Acquire(reinterpret_cast<volatile LONG*>(mutex));
  return 0;
}

int pthread_cond_broadcast(pthread_cond_t*) { return 0; }

// The exception support asks for the calling thread's record here, in place
// of the runtime's own, which would live in emulated thread-local storage
// that is never given back.
void* __cxa_get_globals_fast() {
  DWORD index = Slot();
  if (index == TLS_OUT_OF_INDEXES) std::abort();
  return ::TlsGetValue(index);
}

void* __cxa_get_globals() {
  DWORD index = Slot();
  if (index == TLS_OUT_OF_INDEXES) std::abort();
  void* value = ::TlsGetValue(index);
  if (value != nullptr) return value;
  auto* record = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
  if (record == nullptr) std::abort();
  Acquire(&records_lock);
  record->next = records;
  records = record;
  Release(&records_lock);
  ::TlsSetValue(index, record);
  return record;
}

}  // extern "C"

namespace __gnu_cxx {
// The runtime's own: frees the emergency exception pool it made at load.
void __freeres();
}  // namespace __gnu_cxx

// For the unload of the file, when no other thread runs the plug-in's code:
// gives back the thread slot, every thread's exception record and the
// runtime's emergency pool.
void ReleaseRuntimeThreads() {
  if (slot_state == 2) {
    ::TlsFree(slot);
    slot = TLS_OUT_OF_INDEXES;
    slot_state = 0;
  }
  Acquire(&records_lock);
  ThreadRecord* record = records;
  records = nullptr;
  Release(&records_lock);
  while (record != nullptr) {
    ThreadRecord* next = record->next;
    std::free(record);
    record = next;
  }
  __gnu_cxx::__freeres();
}
