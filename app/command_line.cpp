/*
 * Keeps one process-wide argument list behind a mutex. A new list is built from argv without the
 * lock and swapped in under it, and readers get a copy made under the same lock, so no caller
 * holds a reference to the shared vector.
 */
#include "app/command_line.h"

#include "foundation/mutex.h"

namespace Trelvan {

namespace {

GenThread::Win32Mutex& argumentsMutex() {
  static GenThread::Win32Mutex mutex;
  return mutex;
}

std::vector<WideString>& storedArguments() {
  static std::vector<WideString> arguments;
  return arguments;
}

}  // namespace

void setProcessArguments(int argc, const char* const* argv) {
  std::vector<WideString> arguments;
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  // `lock` is destroyed before `arguments`, so the old list, now in `arguments`, is freed after
  // the mutex is released.
  GenThread::AutoMutex lock(&argumentsMutex());
  storedArguments().swap(arguments);
}

std::vector<WideString> getProcessArguments() {
  GenThread::AutoMutex lock(&argumentsMutex());
  return storedArguments();
}

std::vector<const char16_t*> argumentPointers(const std::vector<WideString>& arguments) {
  std::vector<const char16_t*> pointers;
  pointers.reserve(arguments.size());
  for (const WideString& argument : arguments) {
    pointers.push_back(argument.Text() != nullptr ? argument.Text() : u"");
  }
  return pointers;
}

}  // namespace Trelvan
