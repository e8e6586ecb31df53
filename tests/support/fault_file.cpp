/*
 * Passes file calls through to a wrapped file while counting reads and writes, and uses the counts
 * to decide which call fails or when the file goes dead. Write and SetSize both ask Admit first,
 * so they share one count. Once dead, the object reports success for changes it drops, while
 * reads, seeks and size queries still reach the wrapped file.
 */
#include "tests/support/fault_file.h"

#include "archive/yav_archive.h"

namespace testing_support {

FaultFile::FaultFile(DataIO::iFile64* inner) : inner_(inner) {}

FaultFile::~FaultFile() { delete inner_; }

// Stores an absolute number: after 3 writes, FailWrite(2) stores 5. Zero never matches, since
// Admit raises the count before comparing. A number still pending at ResetCount is counted from
// the reset.
void FaultFile::FailWrite(int k) { fail_at_ = k == 0 ? 0 : writes_ + k; }

void FaultFile::FailRead(int k) { fail_read_at_ = k == 0 ? 0 : reads_ + k; }

void FaultFile::DieAfter(int k) { die_at_ = writes_ + k; }

// With DieAfter(2), two writes pass; the third finds the count at 2 and is dropped. Dropped writes
// are not counted, but a write made to fail is.
bool FaultFile::Admit(bool* fail) {
  *fail = false;
  if (dead_) return false;
  if (die_at_ >= 0 && writes_ >= die_at_) {
    dead_ = true;
    // From death on, GetMode and Reopen work on this copy, so the wrapped file keeps the mode it
    // had.
    fake_mode_ = inner_->GetMode();
    return false;
  }
  ++writes_;
  if (writes_ == fail_at_) *fail = true;
  return true;
}

bool FaultFile::Read(void* data, int64_t* length) {
  if (++reads_ == fail_read_at_) {
    *length = 0;
    return false;
  }
  return inner_->Read(data, length);
}

bool FaultFile::Write(const void* data, int64_t* length) {
  bool fail = false;
  if (!Admit(&fail)) {
    // A dead process's writes never arrive; the code goes on as if they had.
    if (*length > 0) inner_->Skip(*length);
    return true;
  }
  if (fail) {
    *length = 0;
    return false;
  }
  return inner_->Write(data, length);
}

bool FaultFile::Skip(int64_t count) { return inner_->Skip(count); }
bool FaultFile::Tell(int64_t* position) { return inner_->Tell(position); }
bool FaultFile::Seek(int64_t offset, int origin) { return inner_->Seek(offset, origin); }
bool FaultFile::GetSize(int64_t* size) { return inner_->GetSize(size); }

bool FaultFile::SetSize(int64_t size) {
  bool fail = false;
  if (!Admit(&fail)) return true;
  if (fail) return false;
  return inner_->SetSize(size);
}

bool FaultFile::Flush() {
  // Checked before counting, so flushes_ holds only flushes passed on to the wrapped file.
  if (dead_) return true;
  ++flushes_;
  writes_at_flush_ = writes_;
  return inner_->Flush();
}

bool FaultFile::Reopen(int mode) {
  if (dead_) {
    fake_mode_ = mode;
    return true;
  }
  return inner_->Reopen(mode);
}

int FaultFile::GetMode() { return dead_ ? fake_mode_ : inner_->GetMode(); }
WideString FaultFile::GetPath() { return inner_->GetPath(); }

YAV::iYavArchive* OpenOnFaultFile(const std::string& path, uint32_t flags, FaultFile** fault,
                                  Logger::iLogger* logger, int* error, YAV::OpenFailure* failure) {
  WideString wide(path.c_str());
  DataIO::iFile64* real = DataIO::OpenFile64(wide, 0);
  // On this path *fault, *error and *failure are left untouched, so callers must test the result
  // first.
  if (real == nullptr) return nullptr;
  FaultFile* wrapper = new FaultFile(real);
  *fault = wrapper;
  return YAV::INTERNAL::OpenYavArchiveOnFile(wrapper, wide, flags, logger, error, failure);
}

}  // namespace testing_support
