// A seam for tests of code that must survive an allocation it cannot have:
// a test program that replaces the global operator new and delete with
// TRELVAN_ALLOCATION_LIMIT_OPERATORS (once, in one of its sources) can make
// every allocation of at least a given size fail while a
// ScopedAllocationLimit is alive, after letting the first few through (the
// read that did succeed). A failed plain new throws std::bad_alloc, which
// the test framework reports; new (std::nothrow) gives null.
// Thread safety: the limit may be set and checked from any thread.
#ifndef TRELVAN_TESTS_SUPPORT_ALLOCATION_LIMIT_H_
#define TRELVAN_TESTS_SUPPORT_ALLOCATION_LIMIT_H_

#include <cstddef>
#include <new>

namespace testing_support {

// From construction to destruction, allocations of `bytes` or more fail,
// except the first `allowed` of them. Not nested.
class ScopedAllocationLimit {
 public:
  ScopedAllocationLimit(size_t bytes, int allowed);
  ~ScopedAllocationLimit();
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;

  // How many allocations the limit refused so far.
  int refused() const;
};

// A block of `bytes`, or null when the limit refuses it.
void* LimitedAllocate(size_t bytes);
// Frees a block of LimitedAllocate; null is allowed.
void LimitedFree(void* block);

}  // namespace testing_support

#define TRELVAN_ALLOCATION_LIMIT_OPERATORS                                                   \
  void* operator new(std::size_t n) {                                                        \
    void* p = testing_support::LimitedAllocate(n);                                           \
    if (p == nullptr) throw std::bad_alloc();                                                \
    return p;                                                                                \
  }                                                                                          \
  void* operator new[](std::size_t n) { return operator new(n); }                            \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                        \
    return testing_support::LimitedAllocate(n);                                              \
  }                                                                                          \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {                      \
    return testing_support::LimitedAllocate(n);                                              \
  }                                                                                          \
  void operator delete(void* p) noexcept { testing_support::LimitedFree(p); }                \
  void operator delete[](void* p) noexcept { testing_support::LimitedFree(p); }              \
  void operator delete(void* p, std::size_t) noexcept { testing_support::LimitedFree(p); }   \
  void operator delete[](void* p, std::size_t) noexcept { testing_support::LimitedFree(p); } \
  void operator delete(void* p, const std::nothrow_t&) noexcept {                            \
    testing_support::LimitedFree(p);                                                         \
  }                                                                                          \
  void operator delete[](void* p, const std::nothrow_t&) noexcept {                          \
    testing_support::LimitedFree(p);                                                         \
  }

#endif  // TRELVAN_TESTS_SUPPORT_ALLOCATION_LIMIT_H_
