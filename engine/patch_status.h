// The status record that the engine, the download workers and the login
// module report to the application, its states, error codes and field-mask
// bits, and the sink interface the application implements to receive it.
// A PatchStatus is a value used by one thread at a time; a sink is called
// from every reporting thread and guards itself.
#ifndef TRELVAN_ENGINE_PATCH_STATUS_H_
#define TRELVAN_ENGINE_PATCH_STATUS_H_

#include <cstdint>

#include "foundation/wide_string.h"

namespace PatchClient {

// Values of PatchStatus::state. 2, 3 and 13 are never reported by this
// engine; the application keeps its texts for them.
enum PatchState : int32_t {
  kStateCreated = 0,
  kStateInitialized = 1,
  kStateValidating = 2,
  kStateDefragmenting = 3,
  kStateDetermining = 4,
  kStateComparing = 5,
  kStateUpdatingLoose = 6,
  kStateUpdatingPacked = 7,
  kStateComplete = 8,
  kStateRestartPatcher = 9,
  kStateRestartIntoLaunch = 10,
  kStateRestartIntoCopy = 11,
  kStateError = 12,
  kStateIncomplete = 13,
  kStateCompleteNoLaunch = 15,
};

// Values of PatchStatus::errorCode, meaningful with kStateError.
enum PatchError : int32_t {
  kErrorNone = 0,
  kErrorLocalWrite = 1,
  kErrorPackOpen = 3,
  kErrorRetrieve = 5,
  kErrorBadData = 6,
  kErrorBadContents = 7,
  kErrorProgramPath = 13,
  kErrorManifestCache = 14,
  kErrorRecompress = 15,
  kErrorPatchTooLarge = 16,
  kErrorAborted = 17,
  kErrorModules = 18,
  kErrorLoginFirst = 19,
  kErrorLoginLast = 23,
  kErrorRunFailed = 24,
};

// Field-mask bits: a report names the fields it carries.
enum : uint64_t {
  kFieldState = 0x1,
  kFieldErrorCode = 0x2,
  kFieldText1 = 0x4,
  kFieldText2 = 0x8,
  kFieldText3 = 0x10,
  kFieldOverallTotal = 0x20,
  kFieldOverallDone = 0x40,
  kFieldStepTotal = 0x80,
  kFieldStepDone = 0x100,
  kFieldRate = 0x200,
  kFieldCredentialsNeeded = 0x400,
};

// Both halves all ones: every field, `detail` included. `detail` travels
// only in such a report.
constexpr uint64_t kFullReport = ~uint64_t(0);

// True when `mask` is a full report.
inline bool IsFullReport(uint64_t mask) { return mask == kFullReport; }

}  // namespace PatchClient

struct PatchStatus {
  int32_t state = 0;
  int32_t errorCode = 0;
  WideString text1;
  // What is being worked on: the product, the pack, the file in transfer.
  WideString text2;
  // The file, archive, path or name a failure concerns.
  WideString text3;
  // The count of files failed so far in the stage.
  uint32_t detail = 0;
  uint64_t overallTotal = 100;
  uint64_t overallDone = 0;
  uint64_t stepTotal = 100;
  uint64_t stepDone = 0;
  // Bytes per second.
  uint64_t rate = 0;
  bool credentialsNeeded = false;

  // True when every field equals the other's.
  bool equals(const PatchStatus& other) const;

  // Copies into this record the fields of `from` that `mask` names; `detail`
  // only with a full report.
  void merge(const PatchStatus& from, uint64_t mask);
};

namespace PatchClient {

// Receives the reports. Implemented by the application; called from the
// engine thread, the download workers and the login module's threads.
class iPatchStatusSink {
 public:
  virtual ~iPatchStatusSink() = default;

  // `status` carries the fields that `mask` names; the rest mean nothing.
  // The record is read during the call only.
  virtual void updateStatus(const PatchStatus& status, uint64_t mask) = 0;

  // Items: part of the interface; no reporter of this system calls them.
  virtual uint32_t addItem(const WideString& name, uint64_t value) = 0;
  virtual void updateItem(uint32_t item, uint64_t value) = 0;
  virtual void removeItem(uint32_t item) = 0;

  // Around each stage of a product patch.
  virtual void stageStarted(const char16_t* stage) = 0;
  virtual void stageCompleted(const char16_t* stage) = 0;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PATCH_STATUS_H_
