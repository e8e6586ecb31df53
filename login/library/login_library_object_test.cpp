/*
 * Checks that counted handles keep an object alive for exactly as long as references to it remain.
 * The objects bump a local counter from their destructor, so a test can compare two things: the
 * reference count while the object lives, and the moment of its deletion. The cases run from
 * copies and reassignment through raw pointers in a queue to several threads at once.
 */
#include "login/library/login_library_object.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/message_queue.h"

namespace {

// Counts its destructions so a test sees exactly when the last handle went.
class Counted : public LoginLibrarySmartPtrObject {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  // Not owned. The int must outlive the object, so the tests declare it ahead of the handles that
  // may delete the object.
  int* destroyed_;
};

class Derived : public Counted {
 public:
  using Counted::Counted;
};

TEST(LoginLibrarySmartPtrTest, LivesWhileAnyHandleHoldsIt) {
  int destroyed = 0;
  Counted* object = new Counted(&destroyed);
  EXPECT_EQ(0, object->GetRefCount());
  {
    LoginLibrarySmartPtr<Counted> a(object);
    EXPECT_EQ(1, object->GetRefCount());
    LoginLibrarySmartPtr<Counted> b = a;
    LoginLibrarySmartPtr<Counted> c;
    c = b;
    EXPECT_EQ(3, object->GetRefCount());
    LoginLibrarySmartPtr<Counted>& alias = c;
    c = alias;  // the same object changes nothing
    c.Assign(object);
    EXPECT_EQ(3, object->GetRefCount());
    a.Reset();
    b = LoginLibrarySmartPtr<Counted>();
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(1, object->GetRefCount());
  }
  EXPECT_EQ(1, destroyed);
}

TEST(LoginLibrarySmartPtrTest, ReassigningTakesTheNewBeforeDroppingTheOld) {
  int destroyed = 0;
  LoginLibrarySmartPtr<Counted> first(new Counted(&destroyed));
  LoginLibrarySmartPtr<Counted> second(new Counted(&destroyed));
  first = second;
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(2, second->GetRefCount());

  // An object reachable only through the handle being overwritten survives
  // being assigned to it again.
  LoginLibrarySmartPtr<Counted> only(new Counted(&destroyed));
  // The temporary raises the count to 2, and the move assignment then releases the old reference,
  // so the count falls to 1 without touching 0.
  only = LoginLibrarySmartPtr<Counted>(only);
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(1, only->GetRefCount());
}

TEST(LoginLibrarySmartPtrTest, DetachAndAdoptCarryOneReference) {
  int destroyed = 0;
  LoginLibrarySmartPtr<Counted> handle(new Counted(&destroyed));
  Counted* raw = handle.Detach();
  EXPECT_FALSE(handle);
  EXPECT_EQ(1, raw->GetRefCount());
  LoginLibrarySmartPtr<Counted> back;
  back.Adopt(raw);
  EXPECT_EQ(1, raw->GetRefCount());
  LoginLibrarySmartPtr<LoginLibrarySmartPtrObject> base = back;
  EXPECT_EQ(2, raw->GetRefCount());
  back.Reset();
  base.Reset();
  EXPECT_EQ(1, destroyed);

  // An owning queue disposes of detached handles through Drop.
  {
    MessageQueue<Counted*> queue(true, &LoginLibrarySmartPtr<Counted>::Drop);
    LoginLibrarySmartPtr<Counted> queued(new Counted(&destroyed));
    // The temporary adds a second reference and Detach hands it to the raw pointer, so the
    // temporary's destructor has nothing to release.
    Counted* raw2 = LoginLibrarySmartPtr<Counted>(queued).Detach();
    ASSERT_EQ(0, queue.PushBack(raw2));
    EXPECT_EQ(2, queued->GetRefCount());
    queue.Clear();
    EXPECT_EQ(1, queued->GetRefCount());
    ASSERT_EQ(0, queue.PushBack(LoginLibrarySmartPtr<Counted>(queued).Detach()));
    // This leaves the queue with the last reference. The queue is destroyed at the end of the
    // block, which runs Drop and brings destroyed to 2.
    queued.Reset();
    EXPECT_EQ(1, destroyed);
  }
  EXPECT_EQ(2, destroyed);

  LoginLibrarySmartPtr<Derived> derived(new Derived(&destroyed));
  LoginLibrarySmartPtr<Counted> up(derived);
  EXPECT_TRUE(up == derived);
  EXPECT_EQ(2, derived->GetRefCount());
}

TEST(LoginLibrarySmartPtrTest, HandlesOnManyThreadsCountExactly) {
  int destroyed = 0;
  LoginLibrarySmartPtr<Counted> shared(new Counted(&destroyed));
  std::vector<std::thread> threads;
  // Each pass adds two references and drops two, 4 * 2000 * 2 = 16000 of each over all threads; a
  // single lost update would leave a count other than 1.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 2000; ++i) {
        LoginLibrarySmartPtr<Counted> copy = shared;
        LoginLibrarySmartPtr<Counted> other;
        other = copy;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, shared->GetRefCount());
  shared.Reset();
  EXPECT_EQ(1, destroyed);
}

}  // namespace
