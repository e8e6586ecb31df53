// The counting and locking every TCPNET class shares: one re-entrant
// critical section per object guards its state; the reference count is
// atomic, so handles may be taken and dropped on any thread, holding any
// lock, without adding to the lock order.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_OBJECT_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_OBJECT_H_

#include <atomic>
#include <cstdint>

#include "foundation/mutex.h"
#include "login/tcpnet/tcpnet.h"

class TCPNETMutex {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual ~TCPNETMutex();
};

// A critical section; its owner may lock it again while holding it.
class TCPNETMutex_Win32 final : public TCPNETMutex {
 public:
  TCPNETMutex_Win32() = default;
  TCPNETMutex_Win32(const TCPNETMutex_Win32&) = delete;
  TCPNETMutex_Win32& operator=(const TCPNETMutex_Win32&) = delete;
  void Lock() override { mutex_.Lock(); }
  void Unlock() override { mutex_.Unlock(); }

 private:
  GenThread::Win32Mutex mutex_;
};

class TCPNETObject : public virtual iTCPNETObject {
 public:
  int32_t AddRef() override;
  // Destroys the object when the last reference goes.
  int32_t Release() override;
  void Lock() { mutex_.Lock(); }
  void Unlock() { mutex_.Unlock(); }

  TCPNETObject(const TCPNETObject&) = delete;
  TCPNETObject& operator=(const TCPNETObject&) = delete;

 protected:
  TCPNETObject() = default;
  ~TCPNETObject() override;

 private:
  std::atomic<int32_t> count_{0};
  TCPNETMutex_Win32 mutex_;
};

// Holds an object's or a mutex's lock for a scope.
class TCPNETLock {
 public:
  explicit TCPNETLock(TCPNETObject* object) : object_(object) { object_->Lock(); }
  ~TCPNETLock() { object_->Unlock(); }
  TCPNETLock(const TCPNETLock&) = delete;
  TCPNETLock& operator=(const TCPNETLock&) = delete;

 private:
  TCPNETObject* object_;
};

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_OBJECT_H_
