// The patcher's configuration files: the input is cut at NUL bytes into
// "user\UserSettings.xml", "patch_user.xml", "data\patcher\patch_system.xml"
// and the engine's "patch.cfg". The first three are written into a scratch
// game folder (the patcher reads them from its current folder) and loaded,
// the user file saved back with a changed login name and variable; the
// last is read by the engine's configuration and written out again.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A game folder of our own, made once; /dev/shm keeps the writes off disk.
const char* ScratchFolder() {
  static std::string folder = [] {
    char pattern[] = "/dev/shm/trelvan-fuzz-XXXXXX";
    char fallback[] = "/tmp/trelvan-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) dir = mkdtemp(fallback);
    if (dir == nullptr) return std::string();
    const std::string path(dir);
    mkdir((path + "/user").c_str(), 0755);
    mkdir((path + "/data").c_str(), 0755);
    mkdir((path + "/data/patcher").c_str(), 0755);
    return path;
  }();
  return folder.empty() ? nullptr : folder.c_str();
}

// The patcher reads its files from the current folder; the fuzzer's own
// paths are relative to the folder it started in, so each input goes back.
class InFolder {
 public:
  explicit InFolder(const char* path) : home_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    entered_ = home_ >= 0 && path != nullptr && chdir(path) == 0;
  }
  ~InFolder() {
    if (home_ >= 0) {
      if (fchdir(home_) != 0) std::abort();
      close(home_);
    }
  }
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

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
  InFolder folder(ScratchFolder());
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
