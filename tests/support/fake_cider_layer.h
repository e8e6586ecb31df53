// Loads one build of the fake Cider layer (tests/fake_cider) for the length
// of a scope, so that code looking for an already loaded "ntdll.dll" finds
// it, and frees it afterwards. Kinds: "full" (every export), "partial"
// (without TGRunUpdateAtExit), "empty" (none of the layer's exports).
// Used by one thread at a time; only one layer may be loaded at a time.
#ifndef TRELVAN_TESTS_SUPPORT_FAKE_CIDER_LAYER_H_
#define TRELVAN_TESTS_SUPPORT_FAKE_CIDER_LAYER_H_

#include <string>

#include "platform/library.h"

namespace testing_support {

class FakeCiderLayer {
 public:
  // Loads the kind; fails the test when it cannot. Answers "MacOSX", no
  // update waiting, nothing verified, until SetUp says otherwise.
  explicit FakeCiderLayer(const std::string& kind);
  // Frees it; fails the test when it stays loaded.
  ~FakeCiderLayer();
  FakeCiderLayer(const FakeCiderLayer&) = delete;
  FakeCiderLayer& operator=(const FakeCiderLayer&) = delete;

  // What TGGetOS, TGIsCiderUpdateRequired and TGVerifyUpdateIntegrity
  // answer from now on; clears the trace.
  void SetUp(const char* os, int updateRequired, int verified);

  // The layer's calls since the last SetUp, one line each: the export's
  // name, and for TGSetUpdaterDir the folder in brackets.
  std::string Trace();

 private:
  platform::LibraryHandle library_ = nullptr;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_FAKE_CIDER_LAYER_H_
