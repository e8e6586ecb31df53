// A first-in, first-out queue of pointers that carries work between threads,
// guarded by its own mutex and woken through its own condition. Every
// operation may be called from any thread; several consumers may wait on one
// queue, and one push wakes them all while only one gets the element.
#ifndef TRELVAN_FOUNDATION_MESSAGE_QUEUE_H_
#define TRELVAN_FOUNDATION_MESSAGE_QUEUE_H_

#include "foundation/condition.h"
#include "foundation/mutex.h"

template <typename T>
class MessageQueue {
 public:
  // Disposes of an element that an owning queue still holds.
  using Disposer = void (*)(T element);

  // An empty, open queue. An owning queue disposes of the elements it still
  // holds at Clear and destruction, with `disposer` or, when that is null,
  // with delete; a non-owning queue only drops them from its list.
  explicit MessageQueue(bool owning, Disposer disposer = nullptr)
      : owning_(owning),
        disposer_(disposer),
        mutex_(new GenThread::Win32Mutex),
        condition_(new GenThread::Win32Condition(mutex_)) {}

  // Disposes of what is left (when owning). Requires that no thread is
  // inside Pop or about to call any operation: owners stop their consumers
  // first (checked in debug builds by the condition).
  ~MessageQueue() {
    // The condition goes first, before anything wakes a waiter, so that its
    // check for waiters is not decided by a race.
    delete condition_;
    RemoveAll();
    delete mutex_;
  }

  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends `element`. Returns 0, or -1 when the queue is closed (the element
  // stays with the caller).
  int PushBack(T element) { return Push(element, false); }

  // Inserts `element` ahead of every queued one. Returns 0, or -1 when closed.
  int PushFront(T element) { return Push(element, true); }

  // Removes and returns the first element. When the queue is empty and `wait`
  // is set and the queue is open, waits once for a push, a Clear, a Close or
  // a shut-down; returns null when the queue is still empty then (another
  // consumer may have taken the element), so callers loop. Requires that the
  // caller does not hold the queue's mutex when waiting.
  T Pop(bool wait) { return Take(wait, false, 0); }

  // As Pop with waiting, but the wait lasts at most `timeoutMs` milliseconds.
  T PopWithin(uint32_t timeoutMs) { return Take(true, true, timeoutMs); }

 private:
  T Take(bool wait, bool timed, uint32_t timeoutMs) {
    GenThread::AutoMutex lock(mutex_);
    if (head_ == nullptr) {
      if (wait && !closed_ && !(timed ? condition_->WaitFor(timeoutMs) : condition_->Wait())) {
        return nullptr;
      }
      if (head_ == nullptr) return nullptr;
    }
    Node* node = head_;
    head_ = node->next;
    if (head_ != nullptr) {
      head_->prev = nullptr;
    } else {
      tail_ = nullptr;
    }
    --count_;
    T element = node->element;
    delete node;
    return element;
  }

 public:
  // Removes every element (disposing of each when owning) and wakes the
  // waiting consumers, who find the queue empty.
  void Clear() {
    GenThread::AutoMutex lock(mutex_);
    RemoveAll();
    condition_->Signal();
  }

  // Refuses further pushes and wakes the waiting consumers; queued elements
  // can still be popped, but Pop no longer waits.
  void Close() {
    {
      GenThread::AutoMutex lock(mutex_);
      closed_ = true;
    }
    condition_->Signal();
  }

  // Wakes the waiting consumers without changing the queue, so that they
  // look again at whatever else they wait for.
  void Wake() { condition_->Signal(); }

  // Accepts pushes again after Close.
  void Reopen() {
    GenThread::AutoMutex lock(mutex_);
    closed_ = false;
  }

  // The consumers waiting inside Pop at this moment; each sees the next push.
  int Waiting() { return condition_->Waiters(); }

 private:
  struct Node {
    T element;
    Node* next;
    Node* prev;
  };

  int Push(T element, bool front) {
    GenThread::AutoMutex lock(mutex_);
    if (closed_) return -1;
    Node* node = new Node{element, nullptr, nullptr};
    if (head_ == nullptr) {
      head_ = tail_ = node;
    } else if (front) {
      node->next = head_;
      head_->prev = node;
      head_ = node;
    } else {
      node->prev = tail_;
      tail_->next = node;
      tail_ = node;
    }
    ++count_;
    condition_->Signal();
    return 0;
  }

  void RemoveAll() {
    Node* node = head_;
    head_ = tail_ = nullptr;
    count_ = 0;
    while (node != nullptr) {
      Node* next = node->next;
      if (owning_) Dispose(node->element);
      delete node;
      node = next;
    }
  }

  void Dispose(T element) {
    if (disposer_ != nullptr) {
      disposer_(element);
    } else {
      delete element;
    }
  }

  // All under mutex_.
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int count_ = 0;
  bool closed_ = false;
  const bool owning_;
  const Disposer disposer_;
  GenThread::Win32Mutex* const mutex_;
  GenThread::Win32Condition* const condition_;
};

#endif  // TRELVAN_FOUNDATION_MESSAGE_QUEUE_H_
