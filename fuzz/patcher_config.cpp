// The patcher's configuration files: the input is cut at NUL bytes into
// "user\UserSettings.xml", "patch_user.xml", "data\patcher\patch_system.xml"
// and the engine's "patch.cfg". The first three are written into a scratch
// game folder (the patcher reads them from its current folder) and loaded,
// the user file saved back with a changed login name and variable; the
// last is read by the engine's configuration and written out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/patcher_config.h"
#include "engine/patch_config.h"
#include "foundation/xml_document.h"
#include "fuzz/fuzz_support.h"
#include "tests/fuzz_os/fuzz_os.h"

namespace {

// A game folder of our own, made once; /dev/shm keeps the writes off disk.
const char* ScratchFolder() {
  static const std::string folder = [] {
    const char* const subfolders[] = {"user", "data/patcher"};
    return fuzz_os::ScratchFolder(subfolders, 2);
  }();
  return folder.empty() ? nullptr : folder.c_str();
}

// An empty part means the file is missing.
void Place(const char* path, const std::string& text) {
  if (text.empty()) {
    fuzz_os::RemoveFile(path);
    return;
  }
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_os::InFolder folder(ScratchFolder());
  if (!folder.entered()) return 0;
  const std::vector<std::string> parts = fuzz_support::SplitParts(data, size, 4);
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
  Place("user/UserSettings.xml", part(0));
  Place("patch_user.xml", part(1));
  Place("data/patcher/patch_system.xml", part(2));
  {
    Trelvan::PatcherConfig config;
    config.loadLanguage();
    if (config.loadUserConfig()) {
      config.getModuleOptions();
      config.getSystemVariables();
      config.getUserVariables();
      config.getLogPath().Utf8();
      config.setUserVariable(WideString("fuzz"), WideString("1"));
      config.setLoginName(u"player");
    }
  }
  const std::string cfg = part(3);
  if (!cfg.empty()) {
    PatchClient::PatchConfig config;
    if (config.ReadFromString(cfg.c_str())) {
      XmlDocument out("<PatchConfig/>");
      out.SetWritable();
      config.WriteXml(&out);
    }
  }
  return 0;
}
