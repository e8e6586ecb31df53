#include "platform/replacement_writer.h"

#include <atomic>
#include <cstdlib>

#include "platform/process.h"

namespace platform {

namespace {

struct Writer {
  // The process the state belongs to. A child forked from a writer
  // inherits the state but not the marker, which is its parent's.
  uint32_t process = 0;
  // The marker on the disk; empty when none is.
  std::string marker;
  // A marker could not be made: not tried again.
  bool markerFailed = false;
  size_t pending = 0;
  // A new file could not be removed: it waits for a later run's sweep.
  bool keep = false;
  std::set<std::string> folders;
  bool retireAtExit = false;
};

// Never destroyed: the exit paths use it after static destructors may have
// run.
Writer& TheWriter() {
  static Writer* const writer = new Writer;
  return *writer;
}

// Once only: where the system's own end of the process runs the atexit
// handlers after it has ended the other threads, one of them may have died
// holding the lock.
std::atomic<bool> retired{false};

void RetireAtExit() { RetireReplacementWriter(); }

}  // namespace

void BeginReplacementWrite(const std::string& folder) {
  const uint32_t self = CurrentProcessId();
  LockWriters();
  Writer& w = TheWriter();
  if (w.process != self) {
    const bool retireAtExit = w.retireAtExit;
    w = Writer();
    w.process = self;
    w.retireAtExit = retireAtExit;
  }
  if (w.marker.empty() && !w.markerFailed) {
    w.markerFailed = !CreateWriterMarker(self, &w.marker);
    if (!w.markerFailed && !w.retireAtExit) w.retireAtExit = std::atexit(&RetireAtExit) == 0;
  }
  ++w.pending;
  w.folders.insert(folder);
  UnlockWriters();
}

void EndReplacementWrite(bool gone) {
  const uint32_t self = CurrentProcessId();
  LockWriters();
  Writer& w = TheWriter();
  if (w.process == self) {
    if (w.pending > 0) --w.pending;
    if (!gone) w.keep = true;
  }
  UnlockWriters();
}

void RetireReplacementWriter() {
  if (retired.exchange(true)) return;
  const uint32_t self = CurrentProcessId();
  LockWriters();
  Writer& w = TheWriter();
  if (w.process == self && !w.marker.empty() && w.pending == 0 && !w.keep &&
      SyncReplacementFolders(w.folders) && RemoveWriterMarker(w.marker)) {
    w.marker.clear();
    w.folders.clear();
  }
  UnlockWriters();
}

}  // namespace platform
