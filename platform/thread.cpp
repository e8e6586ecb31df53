/*
 * Routes thread starts through one atomically swapped pointer, where null stands for the system's
 * starter.
 */
#include "platform/thread.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<ThreadStarter*> installed_starter{nullptr};
}  // namespace

Thread::~Thread() = default;
ThreadStarter::~ThreadStarter() = default;

ThreadStarter* SetThreadStarter(ThreadStarter* starter) {
  ThreadStarter* previous = installed_starter.exchange(starter);
  // The first call returns the system's starter rather than null; passing that back later restores
  // the same behaviour.
  return previous != nullptr ? previous : SystemThreadStarter();
}

Thread* StartThread(ThreadRoutine routine, void* arg) {
  ThreadStarter* starter = installed_starter.load();
  if (starter == nullptr) starter = SystemThreadStarter();
  return starter->Start(routine, arg);
}

}  // namespace platform
