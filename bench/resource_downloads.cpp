// Many files through the resource manager and the HTTP module from the
// scripted test server over loopback, with one to three workers and a small
// memory budget, while a slow consumer gives the memory back. Prints files
// per second and the most bytes held at once. Target: the bytes held never
// exceed the budget by more than one body (a lone body is always taken).
// Exits 1 when the target is missed or a file fails.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "engine/resource/http_module.h"
#include "engine/resource/resource_manager.h"
#include "platform/thread.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/scripted_http_server.h"

namespace {

using testing_support::HttpRecord;
using testing_support::HttpReply;
using testing_support::ScriptedHttpServer;

const size_t kBodySize = 256u << 10;
const int kFiles = 400;
const int64_t kBudget = 2 << 20;

}  // namespace

int main() {
  // Set for the whole process before any thread starts, as the program does.
  platform::PrepareAllocatorForThreads();
  ScriptedHttpServer server;
  if (!server.ok()) return 2;
  auto body = std::make_shared<const std::string>(kBodySize, 'r');
  server.OnPrefix("/files/", [body](const HttpRecord&) {
    HttpReply reply;
    reply.sharedBody = body;
    return reply;
  });

  int failures = 0;
  bool overBudget = false;
  for (int workers = 1; workers <= 3; ++workers) {
    testing_support::CapturingLogger log(1);
    ResourceSystem::ResourceManager manager;
    manager.SetLogger(&log);
    manager.SetLimit(kBudget);
    auto* module = new ResourceSystem::HttpModule;
    module->SetLogger(&log);
    if (!module->Initialize(nullptr) || manager.RegisterModule(module) != 0) return 2;
    manager.SetRepositories({WideString(server.Url("/files/").c_str())});
    module->SetThreadCount(workers);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      auto* request = new ResourceSystem::ResourceRequest;
      request->kind = ResourceSystem::kRequestData;
      request->relativePath = WideString(("f" + std::to_string(i)).c_str());
      if (!manager.Submit(request)) return 2;
    }
    int64_t peak = 0;
    int done = 0;
    while (done < kFiles) {
      ResourceSystem::ResourceRequest* response = manager.GetResponse(true);
      if (response == nullptr) continue;
      peak = std::max(peak, kBudget - manager.GetAvailable());
      if (response->status != ResourceSystem::kRequestDone) ++failures;
      // The engine takes its time with each file before giving it back.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (response->data != nullptr) manager.Release(response->data->GetSize());
      delete response;
      ++done;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    manager.Shutdown();
    if (peak > kBudget + int64_t(kBodySize)) overBudget = true;
    std::printf(
        "%d worker(s): %d files of %zu KiB in %.3f s (%.0f files/s, %.1f MiB/s); "
        "most held %.2f MiB of a %.2f MiB budget\n",
        workers, kFiles, kBodySize >> 10, took.count(), kFiles / took.count(),
        double(kFiles) * double(kBodySize) / took.count() / 1048576.0, double(peak) / 1048576.0,
        double(kBudget) / 1048576.0);
  }
  if (failures != 0) std::printf("%d files failed\n", failures);
  if (overBudget) std::printf("target missed: more than the budget and one body held\n");
  return failures == 0 && !overBudget ? 0 : 1;
}
