/*
 * Runs one main patch in a fresh engine and reports its final state, error code and download
 * count. The product is put into the shared configuration before the engine is created and
 * initialised.
 */
#include "tests/support/main_patch_run.h"

#include <string>
#include <vector>

#include "engine/patch_config.h"
#include "tests/support/wait_until.h"

namespace testing_support {

MainPatchOutcome RunMainPatch(const ProductDesc& product, const ScriptedHttpServer& server,
                              CapturingLogger* log, RecordingSink* sink,
                              PatchClient::VariableStore* variables,
                              std::unique_ptr<PatchClient::PatchClient>* engine) {
  MainPatchOutcome outcome;
  // The server's log may already hold earlier requests, so counting starts at this index.
  const size_t before = server.Requests().size();
  PatchClient::GetPatchConfig().GetMainProduct() = MakeProductSpec(product);
  engine->reset(new PatchClient::PatchClient());
  PatchClient::PatchClient* run = engine->get();
  run->setStatusSink(sink);
  run->setLogger(log);
  run->setVariables(variables);
  // On this return the outcome keeps its -1 values and the engine stays in the caller's pointer.
  if (!run->initialize() || !run->startMainPatch()) return outcome;
  if (!WaitUntil([&] { return !run->isRunning(); }, 60000)) return outcome;
  // Both values are read before the reset below, which deletes the engine that run points to.
  outcome.state = run->state().status().state;
  outcome.error = run->state().status().errorCode;
  engine->reset();
  const std::vector<HttpRecord> requests = server.Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    const std::string& path = requests[i].path;
    if (path.find("/unpacked/") != std::string::npos || path.find("/p/") != std::string::npos) {
      ++outcome.downloads;
    }
  }
  return outcome;
}

}  // namespace testing_support
