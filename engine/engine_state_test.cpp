#include "engine/engine_state.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "tests/support/engine_fixture.h"

namespace PatchClient {
namespace {

// A report made while paused holds until the pause ends, whichever way.
TEST(EngineStateTest, PausedReportHoldsUntilResumeAbortOrRestart) {
  struct Case {
    const char* what;
    std::function<void(EngineState*)> release;
  } cases[] = {
      {"resume", [](EngineState* e) { e->resume(); }},
      {"abort", [](EngineState* e) { e->requestAbort(); }},
      {"restart", [](EngineState* e) { e->requestRestart(); }},
  };
  for (const Case& c : cases) {
    testing_support::RecordingSink sink;
    EngineState engine;
    engine.setSink(&sink);
    engine.pause();
    std::atomic<bool> reported{false};
    std::thread reporter([&] {
      engine.reportStatus();
      reported = true;
    });
    // Give the reporter time to reach the wait; it must still be held.
    for (int i = 0; i < 20 && !reported; ++i) platform::Sleep(5);
    EXPECT_FALSE(reported) << c.what;
    EXPECT_TRUE(sink.reports().empty()) << c.what;
    c.release(&engine);
    reporter.join();
    EXPECT_EQ(sink.reports().size(), 1u) << c.what;
    EXPECT_FALSE(engine.isPaused()) << c.what;
  }
}

TEST(EngineStateTest, AbortIsFinalAndRestartClears) {
  EngineState engine;
  EXPECT_FALSE(engine.shouldStop());
  engine.requestRestart();
  EXPECT_TRUE(engine.shouldStop());
  engine.clearRestart();
  EXPECT_FALSE(engine.shouldStop());
  engine.requestAbort();
  engine.clearRestart();
  EXPECT_TRUE(engine.shouldStop());
  // A pause asked after the abort never holds a report.
  engine.pause();
  engine.reportStatus();
}

}  // namespace
}  // namespace PatchClient
