// One main patch over HTTP for the end-to-end tests: a new engine wired to
// the test's logger, sink and variables, run to its end within a bounded
// wait, and the downloads the server saw meanwhile counted.
// Used by one test thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_MAIN_PATCH_RUN_H_
#define TRELVAN_TESTS_SUPPORT_MAIN_PATCH_RUN_H_

#include <cstdint>
#include <memory>

#include "engine/patch_engine.h"
#include "engine/variable_store.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/recording_sink.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scripted_http_server.h"

namespace testing_support {

struct MainPatchOutcome {
  int32_t state = -1;  // -1 when the engine did not start or did not end in time
  int32_t error = -1;
  int downloads = 0;  // loose files and pack entries fetched
};

// Makes `product` the main product and runs its main patch in a new engine,
// held in *engine while it runs and deleted once it has ended (a run that
// does not end within a minute stays there, for the caller to delete).
// `server` serves the product's repository.
MainPatchOutcome RunMainPatch(const ProductDesc& product, const ScriptedHttpServer& server,
                              CapturingLogger* log, RecordingSink* sink,
                              PatchClient::VariableStore* variables,
                              std::unique_ptr<PatchClient::PatchClient>* engine);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_MAIN_PATCH_RUN_H_
