// The class library's synchronisation objects over the window-system layer:
// critical section, recursive mutex, manual-reset event, and a scoped lock.
// Each object may be used from any thread; none may be copied.
#ifndef SARNIC_AFX_SYNC_H_
#define SARNIC_AFX_SYNC_H_

#include <cstdint>

#include "plugin/window_system.h"

class CSyncObject {
 public:
  CSyncObject(const CSyncObject&) = delete;
  CSyncObject& operator=(const CSyncObject&) = delete;
  virtual ~CSyncObject() = default;
  // Returns false when the object was not obtained within the time-out.
  virtual bool Lock(uint32_t timeout_ms = WindowSystem::kInfinite) = 0;
  virtual void Unlock() = 0;

 protected:
  CSyncObject() = default;
};

class CCriticalSection : public CSyncObject {
 public:
  CCriticalSection();
  ~CCriticalSection() override;
  // Always waits; the time-out is ignored.
  bool Lock(uint32_t timeout_ms = WindowSystem::kInfinite) override;
  void Unlock() override;

 private:
  WindowSystem::Handle section_;
};

// A system mutex: recursive for the thread that holds it.
class CMutex : public CSyncObject {
 public:
  CMutex();
  ~CMutex() override;
  // Only a time-out of 0 (try) is supported, as the dispatcher needs no more.
  bool Lock(uint32_t timeout_ms = 0) override;
  void Unlock() override;

 private:
  WindowSystem::Handle mutex_;
};

// Manual reset: stays set until reset; a wait sees it while it is set.
class CEvent {
 public:
  explicit CEvent(bool signalled = false);
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  ~CEvent();
  void SetEvent();
  void ResetEvent();
  bool IsSet() const;
  WindowSystem::Handle GetHandle() const { return event_; }

 private:
  WindowSystem::Handle event_;
};

// Holds a lock for its own lifetime.
class CSingleLock {
 public:
  explicit CSingleLock(CSyncObject* object, bool initial_lock = true);
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;
  ~CSingleLock();
  bool Lock(uint32_t timeout_ms = WindowSystem::kInfinite);
  void Unlock();
  bool IsLocked() const { return locked_; }

 private:
  CSyncObject* object_;
  bool locked_ = false;
};

#endif  // SARNIC_AFX_SYNC_H_
