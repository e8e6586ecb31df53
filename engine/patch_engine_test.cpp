// The engine object as the application drives it across threads: the
// user-interface library's threads ask about the run while the main thread
// starts one run after the other.
#include "engine/patch_engine.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/patch_config.h"
#include "engine/variable_store.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/memory_module.h"
#include "tests/support/wait_until.h"

namespace PatchClient {
namespace {

// isRunning and requestRestart come from the library's threads while
// startRun deletes the last thread object and makes the next one.
TEST(PatchEngineThreadTest, RunQuestionsFromOtherThreadsWhileRunsFollowEachOther) {
  testing_support::EngineTest fixture;
  testing_support::RegisterMemoryModule();
  fixture.dir.WriteFile("patch.cfg", testing_support::MemoryModuleConfig());
  // No main product: each main patch fails at once and its thread ends.
  GetPatchConfig().GetMainProduct() = ProductSpec();
  VariableStore variables;
  PatchClient engine;
  engine.setProgramPath(WideString(fixture.dir.Path("patcher.bin").c_str()));
  engine.setStatusSink(&fixture.sink);
  engine.setLogger(&fixture.log);
  engine.setVariables(&variables);
  ASSERT_TRUE(engine.initialize()) << fixture.log.Dump();

  std::atomic<bool> done{false};
  std::thread library([&] {
    for (int i = 0; !done; ++i) {
      engine.isRunning();
      // Now and then only: each restart makes the run go round once more.
      if (i % 64 == 0) engine.requestRestart();
    }
  });
  for (int run = 0; run < 40; ++run) {
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine.isRunning(); }, 10000));
    ASSERT_TRUE(engine.startMainPatch()) << run;
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !engine.isRunning(); }, 10000));
  done = true;
  library.join();
  EXPECT_EQ(engine.state().status().state, kStateError);
  EXPECT_TRUE(engine.abort());
}

}  // namespace
}  // namespace PatchClient
