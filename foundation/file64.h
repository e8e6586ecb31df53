// The patch client's file: 64-bit positions and sizes, four open modes, and
// reopening in another mode. While a file is open others may read it but not
// write it; a second writer, or a reader while it is open for writing, is
// refused. A file object is used by one thread at a time.
#ifndef TRELVAN_FOUNDATION_FILE64_H_
#define TRELVAN_FOUNDATION_FILE64_H_

#include <cstdint>

#include "foundation/data_io.h"
#include "foundation/wide_string.h"

namespace DataIO {

// Open modes:
//   0 read only; the file must exist; positioned at the start.
//   1 read and write; created when missing; positioned at the start.
//   2 read and write; emptied, or created when missing; at the start.
//   3 read and write; created when missing; positioned at the end.
// Each operation fails while the object has no open file (after a failed
// Reopen).
class iFile64 : public iDataReader, public iDataWriter {
 public:
  // Reads up to *length bytes at the position. A length of 0 or less reads
  // nothing and succeeds. Meeting the end of the file succeeds with *length
  // lowered to the bytes read. An error gives false with *length 0.
  bool Read(void* data, int64_t* length) override = 0;

  // Writes *length bytes at the position. A length of 0 or less writes
  // nothing and succeeds. True only when every byte was written; an error or
  // a full disk gives false with *length 0 (some bytes may have reached the
  // file).
  bool Write(const void* data, int64_t* length) override = 0;

  // Moves the position by `count` (negative moves back). False when the
  // move fails; the position is then unchanged.
  bool Skip(int64_t count) override = 0;

  // The current position.
  virtual bool Tell(int64_t* position) = 0;

  // Moves the position by `offset` from origin 0 (start), 1 (current) or 2
  // (end). False for another origin or when the move fails.
  virtual bool Seek(int64_t offset, int origin) = 0;

  virtual bool GetSize(int64_t* size) = 0;

  // Shortens or lengthens the file to `size`. The position stays, or moves
  // to the new end when it lay beyond it. False for a negative size or when
  // the end cannot be set.
  virtual bool SetSize(int64_t size) = 0;

  // Writes the file's data to the disk.
  virtual bool Flush() = 0;

  // Lets the disk start on [offset, offset + length) of the written data
  // without waiting for it; Flush is still needed. Files that cannot do so
  // ignore it.
  virtual bool StartWriteBack(int64_t, int64_t) { return true; }

  // True at once when `mode` is the current mode. Otherwise closes the file
  // and opens the path again with the new mode's rules (mode 3 does not move
  // to the end here). On failure the object has no open file and keeps its
  // old mode; a mode outside 0-3 fails without closing anything.
  virtual bool Reopen(int mode) = 0;

  virtual int GetMode() = 0;
  virtual WideString GetPath() = 0;
};

// Opens `path` in `mode` (0-3). Null when the mode is not 0-3 or the file
// cannot be opened. The caller owns the result and deletes it, which closes
// the file.
iFile64* OpenFile64(const WideString& path, int mode);

}  // namespace DataIO

#endif  // TRELVAN_FOUNDATION_FILE64_H_
