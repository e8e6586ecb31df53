#include "platform/replacement_writer.h"

#include <atomic>
#include <cstdlib>

#include "platform/process.h"

namespace platform {

namespace {

struct Writer {
  // The process whose marker is on the disk, 0 when none is. A child forked
  // from a writer inherits this state but not the marker, which is its
  // parent's.
  uint32_t owner = 0;
  std::string marker;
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

bool BeginReplacementWrite(const std::string& folder) {
  const uint32_t self = CurrentProcessId();
  LockWriters();
  Writer& w = TheWriter();
  bool ok = true;
  if (w.owner != self) {
    w.marker.clear();
    w.pending = 0;
    w.keep = false;
    w.folders.clear();
    ok = CreateWriterMarker(self, &w.marker);
    if (ok) {
      w.owner = self;
      if (!w.retireAtExit) w.retireAtExit = std::atexit(&RetireAtExit) == 0;
    }
  }
  if (ok) {
    ++w.pending;
    w.folders.insert(folder);
  }
  UnlockWriters();
  return ok;
}

void EndReplacementWrite(bool gone) {
  const uint32_t self = CurrentProcessId();
  LockWriters();
  Writer& w = TheWriter();
  if (w.owner == self) {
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
  if (w.owner == self && w.pending == 0 && !w.keep && SyncReplacementFolders(w.folders) &&
      RemoveWriterMarker(w.marker)) {
    w.owner = 0;
    w.marker.clear();
    w.folders.clear();
  }
  UnlockWriters();
}

}  // namespace platform
