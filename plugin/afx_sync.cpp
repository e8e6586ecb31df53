/*
 * Wraps window-system handles as lock and event objects that own them from constructor to
 * destructor. CSingleLock works through CSyncObject and remembers whether it got the lock, so it
 * releases only what it holds.
 */
#include "plugin/afx_sync.h"

#include <new>

using namespace WindowSystem;

CCriticalSection::CCriticalSection() : section_(CreateCriticalSection()) {
  if (section_ == nullptr) throw std::bad_alloc();
}
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(section_); }
bool CCriticalSection::Lock(uint32_t) {
  EnterCriticalSection(section_);
  return true;
}
void CCriticalSection::Unlock() { LeaveCriticalSection(section_); }

CMutex::CMutex() : mutex_(CreateRecursiveMutex()) {
  if (mutex_ == nullptr) throw std::bad_alloc();
}
CMutex::~CMutex() { CloseHandle(mutex_); }
bool CMutex::Lock(uint32_t) { return TryLockMutex(mutex_); }
void CMutex::Unlock() { UnlockMutex(mutex_); }

CEvent::CEvent(bool signalled) : event_(CreateManualEvent(signalled)) {
  if (event_ == nullptr) throw std::bad_alloc();
}
CEvent::~CEvent() { CloseHandle(event_); }
void CEvent::SetEvent() { WindowSystem::SetEvent(event_); }
void CEvent::ResetEvent() { WindowSystem::ResetEvent(event_); }
// A time-out of 0 makes this a poll; the result 0 is the index of the one handle passed.
bool CEvent::IsSet() const { return WaitAny(&event_, 1, 0) == 0; }

CSingleLock::CSingleLock(CSyncObject* object, bool initial_lock) : object_(object) {
  if (initial_lock) Lock();
}
CSingleLock::~CSingleLock() { Unlock(); }
bool CSingleLock::Lock(uint32_t timeout_ms) {
  // A repeated call does not lock again, so one Unlock is enough even on a recursive object.
  if (!locked_) locked_ = object_->Lock(timeout_ms);
  return locked_;
}
void CSingleLock::Unlock() {
  if (locked_) {
    object_->Unlock();
    locked_ = false;
  }
}
