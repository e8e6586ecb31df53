// Repacks a 1 GiB pack in which 30 % of the files were deleted, spread
// through it, and prints the rate of bytes moved beside cp of the same file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/yav_archive.h"
#include "bench/pack_fixture.h"
#include "foundation/logger.h"
#include "foundation/memory_buffer.h"
#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

using pack_fixture::Build;
using pack_fixture::kFileSize;

// Counts the file moves the repack logs; every file here is kFileSize bytes.
class MoveCounter : public Logger::iLogger {
 public:
  void LogV(int32_t, const char* format, Logger::ArgList) override {
    if (std::strstr(format, "Moving") != nullptr) ++moves;
  }
  void LogExV(int32_t level, bool, bool, const char* format, Logger::ArgList args) override {
    LogV(level, format, args);
  }
  int32_t GetLevel() const override { return 8; }
  uint64_t moves = 0;
};

}  // namespace

int main() {
  // Set for the whole process before any thread starts, as the program does.
  platform::PrepareAllocatorForThreads();
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/repack_bench.XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) return 1;
  const std::string path = dir + "/pack.yav";
  const std::string copy = dir + "/copy.yav";
  if (!Build(path)) {
    std::printf("building the pack failed\n");
    return 1;
  }

  std::unique_ptr<YAV::iYavArchive> a(YAV::OpenYavArchive(WideString(path.c_str()), 0, nullptr));
  if (!a) return 1;
  const uint64_t size_before = a->GetArchiveSize();
  const uint64_t free_before = a->GetFreeSpace();
  std::vector<YAV::BasicFileInfo> files;
  a->GetBasicFileList(&files);
  a.reset();

  // cp alone leaves its bytes in the page cache; the repack flushes what it
  // moves, so cp followed by a data sync of the copy is timed as well.
  const std::string cp = "cp '" + path + "' '" + copy + "'";
  const std::string cp_sync = cp + " && sync -d '" + copy + "'";
  Clock::time_point t = Clock::now();
  if (std::system(cp.c_str()) != 0) return 1;
  const double cp_s = Seconds(t);
  unlink(copy.c_str());
  t = Clock::now();
  if (std::system(cp_sync.c_str()) != 0) return 1;
  const double cp_sync_s = Seconds(t);
  unlink(copy.c_str());

  MoveCounter counter;
  a.reset(YAV::OpenYavArchive(WideString(path.c_str()), 0, &counter));
  t = Clock::now();
  if (!a->StartRepack()) return 1;
  int steps = 0;
  while (!a->IsRepackComplete()) {
    if (!a->StepRepack()) return 1;
    ++steps;
  }
  a.reset();
  const double repack_s = Seconds(t);

  a.reset(YAV::OpenYavArchive(WideString(path.c_str()), 0, nullptr));
  const uint64_t size_after = a->GetArchiveSize();
  std::vector<YAV::BasicFileInfo> after;
  a->GetBasicFileList(&after);
  bool intact = after.size() == files.size();
  for (const YAV::BasicFileInfo& f : after) {
    std::unique_ptr<DataIO::iMemoryBuffer> b(a->ReadFile(f.idHigh, f.idLow));
    intact = intact && b && b->GetSize() == static_cast<int64_t>(kFileSize);
  }
  a.reset();

  const double cp_rate = size_before / 1e6 / cp_s;
  const double moved_mb = static_cast<double>(counter.moves) * kFileSize / 1e6;
  std::printf("pack %.1f MB, %.1f MB free in holes; after repack %.1f MB, files %s\n",
              size_before / 1e6, free_before / 1e6, size_after / 1e6,
              intact ? "intact" : "DAMAGED");
  const double cp_sync_rate = size_before / 1e6 / cp_sync_s;
  const double rate = moved_mb / repack_s;
  std::printf("  cp       %.2f s  %8.1f MB/s\n", cp_s, cp_rate);
  std::printf("  cp+sync  %.2f s  %8.1f MB/s\n", cp_sync_s, cp_sync_rate);
  std::printf("  repack   %.2f s  %8.1f MB/s of bytes moved (%.1f MB in %d steps)\n", repack_s,
              rate, moved_mb, steps);
  std::printf("  repack rate = %.2fx cp, %.2fx cp+sync\n", rate / cp_rate, rate / cp_sync_rate);
  unlink(path.c_str());
  rmdir(dir.c_str());
  return intact ? 0 : 1;
}
