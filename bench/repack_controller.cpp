// How soon the background repacker gives way: a 1 GiB pack with 30 % of its
// files deleted is handed to a repack controller; once its repack runs, a
// block (and, on a second controller, a stop) is timed. Each should return
// within about one repack step, 1000 ms, plus closing the archive.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/yav_archive.h"
#include "bench/pack_fixture.h"
#include "engine/repack_controller.h"
#include "foundation/logger.h"
#include "foundation/memory_buffer.h"
#include "platform/thread.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double Ms(SteadyClock::time_point since) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - since).count();
}

using pack_fixture::Build;
using pack_fixture::kFileSize;

// Notes when the controller starts a repack and when it lets go of one.
class Watcher : public Logger::iLogger {
 public:
  void LogV(int32_t, const char* format, Logger::ArgList) override {
    if (std::strstr(format, "Starting background repack") != nullptr) started = true;
    if (std::strstr(format, "Completed repack") != nullptr) completed = true;
  }
  void LogExV(int32_t level, bool, bool, const char* format, Logger::ArgList args) override {
    LogV(level, format, args);
  }
  int32_t GetLevel() const override { return 8; }
  std::atomic<bool> started{false};
  std::atomic<bool> completed{false};
};

// Queues the pack, waits until its repack has run for `into_ms`, then times
// `give_way`. Returns the milliseconds it took, or -1.
template <typename GiveWay>
double TimeGiveWay(const std::string& path, int into_ms, const char* what, GiveWay give_way) {
  Watcher watcher;
  PatchClient::RepackController controller;
  controller.setLogger(&watcher);
  if (!controller.initialize()) return -1;
  YAV::iYavArchive* a = YAV::OpenYavArchive(WideString(path.c_str()), 0, nullptr);
  if (a == nullptr) return -1;
  const uint64_t size = a->GetArchiveSize();
  const uint64_t free = a->GetFreeSpace();
  controller.queueForRepack(a);
  const SteadyClock::time_point queued = SteadyClock::now();
  while (!watcher.started && Ms(queued) < 60000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(into_ms));
  if (watcher.completed) {
    std::printf("%s: the repack ended before it could be interrupted\n", what);
    return -1;
  }
  const SteadyClock::time_point asked = SteadyClock::now();
  give_way(&controller);
  const double took = Ms(asked);
  std::printf("%s: pack %.0f MiB, %.0f%% free; returned after %.1f ms (target: about 1000 ms)\n",
              what, size / 1048576.0, size == 0 ? 0.0 : 100.0 * free / size, took);
  return took;
}

}  // namespace

int main() {
  // Set for the whole process before any thread starts, as the program does.
  platform::PrepareAllocatorForThreads();
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/repack_controller_bench.XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) return 1;
  const std::string path = dir + "/pack.yav";
  int rc = 0;
  if (!Build(path)) {
    std::printf("building the pack failed\n");
    rc = 1;
  } else {
    const double block = TimeGiveWay(path, 300, "block", [&](PatchClient::RepackController* c) {
      c->blockRepack(WideString(path.c_str()));
    });
    // The pack was left part repacked; build it again for the stop.
    unlink(path.c_str());
    if (!Build(path)) {
      rc = 1;
    } else {
      const double stop =
          TimeGiveWay(path, 300, "stop", [](PatchClient::RepackController* c) { c->stop(); });
      if (block < 0 || stop < 0) rc = 1;
    }
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
  return rc;
}
