// Puts a function of the test's own in place of one that this program
// imports from a Windows library, for the program's own calls only, and
// puts the original back when it goes: for tests that watch or alter what
// the platform layer hands the system where Wine cannot show it. Windows
// only. Made and destroyed by one thread while no other calls the function.
#ifndef TRELVAN_TESTS_SUPPORT_IMPORT_HOOK_H_
#define TRELVAN_TESTS_SUPPORT_IMPORT_HOOK_H_

namespace testing_support {

class ImportHook {
 public:
  // Replaces every import of the function `name` (as the library exports
  // it, "CreateFileW") by `replacement`, which must have its type and
  // calling convention. ok() is false when the program imports no such
  // function, and nothing is replaced then.
  ImportHook(const char* name, void* replacement);
  ~ImportHook();
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;

  bool ok() const { return original_ != nullptr; }
  // The function replaced, for the replacement to call on.
  void* original() const { return original_; }

 private:
  const char* name_;
  void* original_ = nullptr;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_IMPORT_HOOK_H_
