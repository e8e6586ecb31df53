// Launch and restart: the engine shuts down and the process is replaced by
// the product's launch program or by the patcher again, with the patcher's
// own arguments passed on.

#include <map>
#include <string>
#include <vector>

#include "engine/patch_engine.h"
#include "engine/signature_check.h"
#include "engine/variable_store.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"

namespace PatchClient {

namespace {

// Variables whose values go on the launch program's command line.
const char16_t kLaunchVariablePrefix[] = u"client.launchprog.cmdl";
// Counts the char16_t units without the terminator: 7 for "client.", 11 for "launchprog." and 4
// for "cmdl". It must change together with the text above.
const int kLaunchVariablePrefixLength = 22;

}  // namespace

void PatchClient::launch(const char16_t* const* arguments, int count) {
  if (state_.status().state != kStateComplete) {
    log(0, "Cannot launch program. Patch is not yet complete.");
    return;
  }
  const WideString launchFile = state_.launchFile;
  if (launchFile.IsEmpty()) {
    log(0, "Cannot launch program. No launchfile specified.");
    return;
  }
  notify(7);
  ResourceSystem::LaunchArguments map;
  // Starts at 1 because launchFile takes the first place in the new list. Keyed by its whole text,
  // an argument given twice is passed on once.
  for (int i = 1; i < count; ++i) {
    if (arguments[i] != nullptr) map[WideString(arguments[i])] = WideString();
  }
  resources_.AddLaunchArguments(&map);
  shutdown();

  // A list, not a command line: each argument reaches the program as it is.
  std::vector<WideString> list;
  list.push_back(launchFile);
  for (const auto& entry : map) {
    // An argument with an empty value goes through as its bare name; a key "lang" with the value
    // "en" becomes the single item "lang=en".
    if (entry.second.IsEmpty()) {
      list.push_back(entry.first);
    } else {
      WideString pair;
      pair.Format(u"%ls=%ls", entry.first.Text(), entry.second.Text());
      list.push_back(pair);
    }
  }
  iVariableStore* variables = state_.variables();
  const int total = variables != nullptr ? variables->count() : 0;
  for (int i = 0; i < total; ++i) {
    WideString name;
    WideString value;
    if (!variables->getAt(static_cast<unsigned>(i), &name, &value)) break;
    // The length test drops names too short to hold the prefix; the comparison ignores case and
    // whatever follows the prefix. The value alone is passed on: "Client.LaunchProg.CmdLine" set
    // to "-windowed" adds "-windowed".
    if (name.Length() < kLaunchVariablePrefixLength ||
        name.CompareNoCaseN(kLaunchVariablePrefix, kLaunchVariablePrefixLength) != 0) {
      continue;
    }
    if (!value.IsEmpty()) list.push_back(value);
  }

  // Checked after the shutdown and just before the start, against the check data kept in the
  // state. On failure nothing is started and the engine stays shut down.
  if (!verifyFileSignature(launchFile.Utf8(), state_.launchCheckData, logger_)) {
    log(0, "Cannot launch [%hs]. File check failed.", launchFile.Utf8());
    return;
  }
  if (ExecProcess(launchFile, list) != 0) log(0, "Failed to execute [%hs]", launchFile.Utf8());
}

void PatchClient::restartPatcher(const char16_t* const* arguments, int count) {
  const int32_t state = state_.status().state;
  if (state != kStateRestartPatcher && state != kStateRestartIntoLaunch &&
      state != kStateRestartIntoCopy) {
    log(0, "Cannot restart patcher. Invalid state.");
    return;
  }
  shutdown();
  if (programPath_.IsEmpty()) return;
  const WideString launchFile = state_.launchFile;
  log(5, "Restart: Currently executing image [%ls]", programPath_.Text());
  log(5, "Restart: Restarting image [%ls]", launchFile.Text());
  std::vector<WideString> list;
  list.push_back(launchFile);
  // Unlike launch, which goes through a map, this keeps the arguments' order and any repeats.
  for (int i = 1; i < count; ++i) {
    if (arguments[i] != nullptr) list.push_back(WideString(arguments[i]));
  }
  if (ExecProcess(launchFile, list) != 0) log(5, "Restart failed.");
}

}  // namespace PatchClient
