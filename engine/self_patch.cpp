// The self patch: the first pass copies the program to its ".bin" companion
// and asks to be restarted from it; the second patches the patcher's own
// product.

#include <memory>
#include <string>

#include "engine/build_settings.h"
#include "engine/patch_config.h"
#include "engine/patch_engine.h"
#include "engine/product_description.h"
#include "foundation/data_io.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// The program path up to its last "." (of the file name), then ".bin".
WideString AlternatePath(const WideString& program) {
  std::u16string text(program.Text() == nullptr ? u"" : program.Text());
  size_t name = text.find_last_of(u"\\/");
  name = name == std::u16string::npos ? 0 : name + 1;
  const size_t dot = text.rfind(u'.');
  // Only a dot within the file name is cut: "C:\app\patch.exe" gives "C:\app\patch.bin", while in
  // "C:\app.v2\patch" the dot at 6 lies before the name at 10, so the path becomes
  // "C:\app.v2\patch.bin".
  if (dot != std::u16string::npos && dot >= name) text.resize(dot);
  text += u".bin";
  return WideString(text.c_str());
}

}  // namespace

bool PatchClient::isRunningAlternateFile() {
  if (programPath_.IsEmpty()) return false;
  log(0, "Currently running as [%ls]", programPath_.Text());
  const int length = programPath_.Length();
  // A path of just ".bin" has no name before the ending and does not count. The comparison below
  // is case-sensitive.
  if (length <= 4) return false;
  return std::u16string(programPath_.Text() + length - 4) == u".bin";
}

bool PatchClient::useAlternateRunningFile() {
  if (programPath_.IsEmpty()) {
    state_.fail(kErrorProgramPath);
    return false;
  }
  log(0, "Currently running as [%ls]", programPath_.Text());
  const int length = programPath_.Length();
  // Already the companion: nothing is copied and `launchFile` stays as it is.
  if (length > 4 && std::u16string(programPath_.Text() + length - 4) == u".bin") return true;
  const WideString alternate = AlternatePath(programPath_);
  log(4, "Using alternate running filename of [%ls]", alternate.Text());
  // The result is ignored, since the copy decides whether this succeeds.
  RemoveFile(alternate);
  if (!CopyFileKeepTime(programPath_, alternate)) {
    log(1, "File copy failed.");
    state_.fail(kErrorLocalWrite, &alternate);
    return false;
  }
  // Set only after the copy succeeded, so a failure never names a companion to launch.
  BaseName(alternate, &state_.launchFile);
  return true;
}

bool PatchClient::patchPatcher(const RemoteLocation& location) {
  PatchConfig& config = GetPatchConfig();
  // A reference into the configuration, so a description moved into it below stays there for later
  // readers.
  ProductSpec& patcher = config.GetPatcherProduct();
  if (patcher.productFile() == nullptr || patcher.productFile()[0] == '\0') {
    bool chosen = false;
    std::unique_ptr<DataIO::iMemoryBuffer> cached(
        manifestCache_.readFile(RemoteLocation(), WideString(u"patcher.pspec")));
    if (cached != nullptr) {
      const std::string text(reinterpret_cast<const char*>(cached->GetData()),
                             static_cast<size_t>(cached->GetSize()));
      XmlDocument doc;
      // Read into a local first, so that a failed read leaves the configured product untouched and
      // the built-in description is used instead.
      ProductSpec description;
      if (doc.Parse(text.c_str()) && doc.ToPath("product") && description.ReadXml(&doc)) {
        patcher = std::move(description);
        chosen = true;
      }
    }
    if (!chosen) {
      ProductSpec description;
      if (!ReadBuiltInPatcher(DefaultPatchServer(), &description)) return false;
      patcher = std::move(description);
    }
  }
  bool patched = false;
  if (!patchProduct(location, patcher, &patched)) return false;
  // Nothing needed patching, which is a success without a restart.
  if (!patched) return true;
  log(4, "Patcher patched. A restart is needed to continue.");
  PatchStatus& status = state_.status();
  status.state = kStateRestartIntoLaunch;
  status.stepTotal = 100;
  status.stepDone = 0;
  state_.reportStatus();
  return true;
}

}  // namespace PatchClient
