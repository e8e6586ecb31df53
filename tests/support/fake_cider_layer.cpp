#include "tests/support/fake_cider_layer.h"

#include <gtest/gtest.h>

#include "tests/support/tool_path.h"

namespace testing_support {

FakeCiderLayer::FakeCiderLayer(const std::string& kind) {
  std::string path = ToolPath("fake_cider/" + kind + "/ntdll.dll");
  library_ = platform::LoadLibrary(path.c_str());
  EXPECT_NE(library_, nullptr) << path;
  SetUp("MacOSX", 0, 0);
}

FakeCiderLayer::~FakeCiderLayer() {
  platform::FreeLibrary(library_);
  // The name must no longer resolve, or a later test would still find this layer loaded.
  EXPECT_EQ(platform::GetModuleHandle("ntdll.dll"), nullptr);
}

void FakeCiderLayer::SetUp(const char* os, int updateRequired, int verified) {
  auto setUp = reinterpret_cast<void (*)(const char*, int, int)>(
      platform::GetProcAddress(library_, "FakeCiderSetUp"));
  // ASSERT returns from the function, so a missing export is never called.
  ASSERT_NE(setUp, nullptr);
  setUp(os, updateRequired, verified);
}

std::string FakeCiderLayer::Trace() {
  auto trace =
      reinterpret_cast<const char* (*)()>(platform::GetProcAddress(library_, "FakeCiderTrace"));
  // A missing export gives a fixed text instead of a call through null.
  return trace != nullptr ? trace() : "(no trace)";
}

}  // namespace testing_support
