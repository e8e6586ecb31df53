// The roots of the login library's classes: a plain object, one that owns a
// lock, and one counted by references (requests and responses), with the
// counted handle through which those are always held.
// Threading: the reference count is guarded by the object's own lock, so
// handles to one object may be copied and dropped on any thread; a single
// handle object is used by one thread at a time.
#ifndef TRELVAN_LOGIN_LIBRARY_LOGIN_LIBRARY_OBJECT_H_
#define TRELVAN_LOGIN_LIBRARY_LOGIN_LIBRARY_OBJECT_H_

#include <cstdint>

#include "foundation/mutex.h"

class LoginLibraryObject {
 public:
  virtual ~LoginLibraryObject() = default;
};

class LoginLibraryMutexedObject : public LoginLibraryObject {
 public:
  // Locks the object's mutex for the length of a scope.
  class LoginLibraryScopedMutex {
   public:
    // `object` must outlive the guard.
    explicit LoginLibraryScopedMutex(LoginLibraryMutexedObject* object) : lock_(&object->mutex_) {}
    LoginLibraryScopedMutex(const LoginLibraryScopedMutex&) = delete;
    LoginLibraryScopedMutex& operator=(const LoginLibraryScopedMutex&) = delete;

   private:
    GenThread::AutoMutex lock_;
  };

  LoginLibraryMutexedObject() = default;
  ~LoginLibraryMutexedObject() override = default;
  LoginLibraryMutexedObject(const LoginLibraryMutexedObject&) = delete;
  LoginLibraryMutexedObject& operator=(const LoginLibraryMutexedObject&) = delete;

  // The object's recursive mutex, for derived classes that guard their own
  // state with it.
  GenThread::Win32Mutex* GetMutex() { return &mutex_; }

 private:
  GenThread::Win32Mutex mutex_;
};

class LoginLibrarySmartPtrObject : public LoginLibraryMutexedObject {
 public:
  // A new object has no reference; it belongs to the first handle that
  // takes it.
  LoginLibrarySmartPtrObject() : count_(0) {}
  ~LoginLibrarySmartPtrObject() override = default;

  // Adds one reference; returns the new count.
  int32_t AddRef();

  // Drops one reference. The last one deletes the object (after the lock is
  // let go). Returns the count left, 0 once the object is gone.
  int32_t Release();

  // The current count, for tests and diagnostics.
  int32_t GetRefCount();

 private:
  int32_t count_;
};

// A counted handle: holds one reference to its object while it points at
// it. T is LoginLibrarySmartPtrObject or a class derived from it.
template <typename T>
class LoginLibrarySmartPtr {
 public:
  LoginLibrarySmartPtr() : object_(nullptr) {}
  // Takes a reference to `object` (null: an empty handle).
  explicit LoginLibrarySmartPtr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  LoginLibrarySmartPtr(const LoginLibrarySmartPtr& other) : LoginLibrarySmartPtr(other.object_) {}
  // From a handle of a derived class.
  template <typename U>
  LoginLibrarySmartPtr(const LoginLibrarySmartPtr<U>& other) : LoginLibrarySmartPtr(other.Get()) {}
  LoginLibrarySmartPtr(LoginLibrarySmartPtr&& other) noexcept : object_(other.object_) {
    other.object_ = nullptr;
  }
  ~LoginLibrarySmartPtr() { Reset(); }

  LoginLibrarySmartPtr& operator=(const LoginLibrarySmartPtr& other) {
    Assign(other.object_);
    return *this;
  }
  template <typename U>
  LoginLibrarySmartPtr& operator=(const LoginLibrarySmartPtr<U>& other) {
    Assign(other.Get());
    return *this;
  }
  LoginLibrarySmartPtr& operator=(LoginLibrarySmartPtr&& other) noexcept {
    if (this != &other) {
      T* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      if (old != nullptr) old->Release();
    }
    return *this;
  }

  // Points at `object` (null: empty). The new reference is taken before the
  // old one is dropped; the same object changes nothing.
  void Assign(T* object) {
    if (object == object_) return;
    if (object != nullptr) object->AddRef();
    T* old = object_;
    object_ = object;
    if (old != nullptr) old->Release();
  }

  // Drops the reference; the handle is empty afterwards.
  void Reset() {
    T* old = object_;
    object_ = nullptr;
    if (old != nullptr) old->Release();
  }

  // Takes over a reference the caller already holds (from Detach), without
  // adding one; the previous object's reference is dropped.
  void Adopt(T* object) {
    T* old = object_;
    object_ = object;
    if (old != nullptr && old != object) old->Release();
  }

  // Gives up the pointer with its reference, for carriers of raw pointers
  // such as MessageQueue; the caller releases it (or Adopts it back). The
  // handle is empty afterwards.
  T* Detach() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

  // Drops a reference given up by Detach; fits MessageQueue's disposer, so
  // an owning queue of detached handles releases what it still holds.
  static void Drop(T* object) {
    if (object != nullptr) object->Release();
  }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_;
};

template <typename T, typename U>
bool operator==(const LoginLibrarySmartPtr<T>& a, const LoginLibrarySmartPtr<U>& b) {
  return a.Get() == b.Get();
}
template <typename T, typename U>
bool operator!=(const LoginLibrarySmartPtr<T>& a, const LoginLibrarySmartPtr<U>& b) {
  return a.Get() != b.Get();
}

#endif  // TRELVAN_LOGIN_LIBRARY_LOGIN_LIBRARY_OBJECT_H_
