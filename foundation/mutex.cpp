#include "foundation/mutex.h"

#include "platform/sync.h"

namespace GenThread {

Win32Mutex::Win32Mutex() : mutex_(platform::NewMutex()) {}

Win32Mutex::~Win32Mutex() { delete mutex_; }

bool Win32Mutex::Lock() { return mutex_ != nullptr && mutex_->Lock(); }

void Win32Mutex::Unlock() {
  if (mutex_ != nullptr) mutex_->Unlock();
}

// A failed lock must not release a level that some other scope holds.
AutoMutex::AutoMutex(Win32Mutex* mutex) : mutex_(mutex), locked_(mutex->Lock()) {}

AutoMutex::~AutoMutex() {
  if (locked_) mutex_->Unlock();
}

}  // namespace GenThread
