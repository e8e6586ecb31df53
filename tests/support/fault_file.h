// A 64-bit file that wraps a real one and injects faults for crash tests:
// fail the k-th write or read, or "die" after k writes, after which every
// write, size change and flush is dropped (reported as done) as though the
// process had stopped, leaving the real file as a crash would. Used by one
// thread.
#ifndef TRELVAN_TESTS_SUPPORT_FAULT_FILE_H_
#define TRELVAN_TESTS_SUPPORT_FAULT_FILE_H_

#include <cstdint>
#include <string>

#include "foundation/file64.h"

namespace Logger {
class iLogger;
}
namespace YAV {
class iYavArchive;
enum class OpenFailure;
}  // namespace YAV

namespace testing_support {

class FaultFile : public DataIO::iFile64 {
 public:
  // Takes ownership of `inner`.
  explicit FaultFile(DataIO::iFile64* inner);
  ~FaultFile() override;
  FaultFile(const FaultFile&) = delete;
  FaultFile& operator=(const FaultFile&) = delete;

  // The k-th write from now (1 = the next one) fails; 0 clears it.
  void FailWrite(int k);
  // The k-th read from now (1 = the next one) fails as a device error
  // does, reading nothing; 0 clears it.
  void FailRead(int k);
  // The next k writes reach the file; every later one is dropped.
  void DieAfter(int k);
  // Writes (and size changes) seen since creation or ResetCount.
  int writes() const { return writes_; }
  void ResetCount() { writes_ = 0; }
  bool dead() const { return dead_; }
  // Flushes that reached the file, and the write count at the last one.
  int flushes() const { return flushes_; }
  int writes_at_last_flush() const { return writes_at_flush_; }

  bool Read(void* data, int64_t* length) override;
  bool Write(const void* data, int64_t* length) override;
  bool Skip(int64_t count) override;
  bool Tell(int64_t* position) override;
  bool Seek(int64_t offset, int origin) override;
  bool GetSize(int64_t* size) override;
  bool SetSize(int64_t size) override;
  bool Flush() override;
  bool Reopen(int mode) override;
  int GetMode() override;
  WideString GetPath() override;

 private:
  // Counts one write; true when it may reach the file.
  bool Admit(bool* fail);

  DataIO::iFile64* inner_;
  int writes_ = 0;
  int fail_at_ = 0;  // absolute write number that fails; 0 none
  int reads_ = 0;
  int fail_read_at_ = 0;  // absolute read number that fails; 0 none
  int die_at_ = -1;       // writes allowed in total before death; -1 never
  bool dead_ = false;
  int fake_mode_ = 0;
  int flushes_ = 0;
  int writes_at_flush_ = 0;
};

// Opens the archive at `path` on a FaultFile over the real file (opened for
// reading), through the archive's file seam. *fault gets the wrapper, owned
// by the archive. Null when the archive does not open.
YAV::iYavArchive* OpenOnFaultFile(const std::string& path, uint32_t flags, FaultFile** fault,
                                  Logger::iLogger* logger = nullptr, int* error = nullptr,
                                  YAV::OpenFailure* failure = nullptr);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_FAULT_FILE_H_
