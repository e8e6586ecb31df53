// The listener an HTTP response reports to while a body is read, and asks
// whether to stop. ReportProgress is called only on the thread that reads
// the body; IsAborted also from the Windows side's watching thread while a
// call of that thread blocks, so it must be safe from any thread.
#ifndef TRELVAN_ENGINE_RESOURCE_TRANSFER_PROGRESS_H_
#define TRELVAN_ENGINE_RESOURCE_TRANSFER_PROGRESS_H_

#include <cstdint>

namespace ResourceSystem {

class iTransferProgress {
 public:
  virtual ~iTransferProgress() = default;

  // Bytes read so far in the current read, the body's announced length and
  // the rate in bytes per second.
  virtual void ReportProgress(uint64_t bytesRead, uint64_t totalBytes, uint64_t rate) = 0;

  // True when the reading should stop.
  virtual bool IsAborted() = 0;
};

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_TRANSFER_PROGRESS_H_
