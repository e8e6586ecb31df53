#include "login/library/login_library_object.h"

int32_t LoginLibrarySmartPtrObject::AddRef() {
  GenThread::AutoMutex lock(GetMutex());
  return ++count_;
}

int32_t LoginLibrarySmartPtrObject::Release() {
  GenThread::Win32Mutex* mutex = GetMutex();
  const bool locked = mutex->Lock();
  if (count_ == 1) {
    // The last reference: nobody else can reach the object, so the lock can
    // go before the object (and its mutex) does.
    if (locked) mutex->Unlock();
    delete this;
    return 0;
  }
  const int32_t left = --count_;
  if (locked) mutex->Unlock();
  return left;
}

int32_t LoginLibrarySmartPtrObject::GetRefCount() {
  GenThread::AutoMutex lock(GetMutex());
  return count_;
}
