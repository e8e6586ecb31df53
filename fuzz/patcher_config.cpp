// The patcher's configuration files: the input is cut at NUL bytes into
// "user\UserSettings.xml", "patch_user.xml", "data\patcher\patch_system.xml"
// and the engine's "patch.cfg". The first three are written into a scratch
// game folder (the patcher reads them from its current folder) and loaded,
// the user file saved back with a changed login name and variable; the
// last is read by the engine's configuration and written out again.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/patcher_config.h"
#include "engine/patch_config.h"
#include "foundation/xml_document.h"
#include "fuzz/fuzz_support.h"

namespace {

// A game folder of our own, made once; /dev/shm keeps the writes off disk.
bool EnterScratchFolder() {
  static bool entered = [] {
    char pattern[] = "/dev/shm/trelvan-fuzz-XXXXXX";
    char fallback[] = "/tmp/trelvan-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) dir = mkdtemp(fallback);
    if (dir == nullptr || chdir(dir) != 0) return false;
    mkdir("user", 0755);
    mkdir("data", 0755);
    mkdir("data/patcher", 0755);
    return true;
  }();
  return entered;
}

// An empty part means the file is missing.
void Place(const char* path, const std::string& text) {
  if (text.empty()) {
    unlink(path);
    return;
  }
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!EnterScratchFolder()) return 0;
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
