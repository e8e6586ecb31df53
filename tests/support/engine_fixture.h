// Set-up shared by the engine's tests: a scratch game folder made current,
// the test key registered in the process's key table, an engine state with
// a capturing logger and a recording sink, and small pack helpers.
// Used by one test thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_ENGINE_FIXTURE_H_
#define TRELVAN_TESTS_SUPPORT_ENGINE_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/file_entry.h"
#include "engine/patch_status.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"

namespace testing_support {

// The check-type id the engine tests sign with.
const uint16_t kEngineTestKeyId = 2;

// Registers the process's test key under kEngineTestKeyId in
// GetPatchConfig (once per process).
void RegisterEngineTestKey();

// Metadata holding one key-4 record with check data for `data`, then the
// `extra` records.
std::string CheckMetadata(const std::string& data, const std::string& extra = "");

// Adds a file stored as is to the pack at `path` (created when missing).
bool AddPackFile(const std::string& path, uint32_t high, uint32_t low, const std::string& data,
                 const std::string& metadata);

// The manifest entry that matches what AddPackFile stores.
PatchClient::PackFileEntry PackEntryFor(uint32_t high, uint32_t low, const std::string& data,
                                        const std::string& metadata, uint32_t action = 3);

// The ids of the files in the pack at `path`, "%08x-%08x" each.
std::vector<std::string> PackFileIds(const std::string& path);

class EngineTest {
 public:
  EngineTest();
  ScratchDir dir;
  ScopedCurrentDir current;
  CapturingLogger log;
  RecordingSink sink;
  PatchClient::EngineState engine;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_ENGINE_FIXTURE_H_
