// Download speed over loopback from the scripted test server: one 256 MiB
// body and 2,000 bodies of 64 KiB, through HttpConnection and HttpResponse
// and with curl from the same server in the same run. Target: 0.8x of curl
// or better on both. Prints the figures; exits 1 when a target is missed.
//
// With TRELVAN_WINE_BENCH naming the Windows build of this program, the same
// server is then measured from it under Wine ("--client URL"), next to curl;
// those figures are informative only. The client mode also times the bare
// platform requests, so that the cost of our layer above WinHTTP shows.
//
// Then the download phase of a fresh install under Wine: 361 files, 183 MB,
// one of them a 79 MB pack entry, fetched the way the program fetches them
// (resource manager, HTTP module with its workers and monitor, the
// application's status sink, and a thread taking the sink's events as the
// main loop does) against a bare single-threaded WinHTTP loop over the same
// URLs ("--download URL program|bare [count]"), alternating, minima. Target:
// bare / program >= 0.6. A shorter run of each with the Wine server's trace
// on gives the calls into the Wine server per 16 KiB pull.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "app/controller_event.h"
#include "app/patch_status_sink.h"
#include "engine/resource/http_connection.h"
#include "engine/resource/http_module.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/resource_request.h"
#include "engine/variable_store.h"
#include "foundation/logger.h"
#include "platform/http.h"
#include "tests/support/scripted_http_server.h"

namespace {

using testing_support::HttpRecord;
using testing_support::HttpReply;
using testing_support::ScriptedHttpServer;

const size_t kBigSize = 256u << 20;
const size_t kSmallSize = 64u << 10;
const int kSmallCount = 2000;
// Rounds alternate between the two clients; the best of each counts, the
// least disturbed run on a shared machine.
const int kRounds = 9;

double Seconds(const std::function<bool()>& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) return -1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// Best times of `ours` and `theirs`, run alternately; -1 when one failed.
void BestOfBoth(const std::function<bool()>& ours,
                const std::function<bool()>& theirs, double* ourBest,
                double* theirBest) {
  *ourBest = *theirBest = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    double a = Seconds(ours), b = Seconds(theirs);
    if (a < 0) *ourBest = -1;
    if (b < 0) *theirBest = -1;
    if (*ourBest < 0 || *theirBest < 0) return;
    *ourBest = std::min(*ourBest, a);
    *theirBest = std::min(*theirBest, b);
  }
}

// As the download worker reads: the whole announced length in one Read.
bool Fetch(ResourceSystem::HttpConnection* c, const WideString& base,
           const WideString& path, std::vector<char>* buffer) {
  int code = 0;
  std::unique_ptr<ResourceSystem::HttpResponse> r(c->OpenRequest(base, path, &code));
  uint32_t length = 0;
  if (!r || !r->IsOK() || !r->GetContentLength(&length)) return false;
  if (buffer->size() < length) buffer->resize(length);
  int64_t done = 0;
  while (done < int64_t(length)) {
    int64_t count = int64_t(length) - done;
    if (!r->Read(buffer->data() + done, &count)) return false;
    done += count;
  }
  return true;
}

bool Curl(const std::string& url) {
  std::string cmd = "curl -s -f -o /dev/null '" + url + "' > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

const size_t kMidSize = 64u << 20;
const int kClientSmallCount = 300;

// One GET through the platform layer alone, body read in 16 KiB pieces.
bool BareFetch(platform::HttpConnect* c, const char16_t* path, std::vector<char>* buffer) {
  static const char16_t* const kAccept[] = {u"*/*", nullptr};
  std::unique_ptr<platform::HttpRequest> r(c->OpenRequest(u"GET", path, kAccept, 0));
  if (!r || !r->SendRequest() || !r->ReceiveResponse()) return false;
  if (buffer->size() < 16384) buffer->resize(16384);
  for (;;) {
    uint32_t got = 0;
    if (!r->ReadData(buffer->data(), 16384, &got)) return false;
    if (got == 0) return true;
  }
}

// Client mode: the server at `base` ("http://host:port/") serves /mid.bin and
// /b/N; prints one line of figures.
int RunClient(const std::string& base) {
  std::unique_ptr<ResourceSystem::HttpHandler> handler(
      ResourceSystem::CreateHttpHandler(ResourceSystem::kHttpUserAgent, nullptr));
  WideString wbase(base.c_str());
  ResourceSystem::HttpConnection* connection = handler ? handler->GetConnection(wbase) : nullptr;
  if (!connection) return 2;
  std::vector<char> buffer;
  double mid = Seconds([&] { return Fetch(connection, wbase, WideString(u"mid.bin"), &buffer); });
  double small = Seconds([&] {
    for (int i = 0; i < kClientSmallCount; ++i)
      if (!Fetch(connection, wbase, WideString(("b/" + std::to_string(i)).c_str()), &buffer))
        return false;
    return true;
  });
  // The same small requests on the platform layer alone.
  std::unique_ptr<platform::HttpSession> session(platform::OpenHttpSession(u"bench"));
  size_t colon = base.rfind(':');
  uint16_t port = uint16_t(std::atoi(base.c_str() + colon + 1));
  std::unique_ptr<platform::HttpConnect> bare(session ? session->Connect(u"127.0.0.1", port) : nullptr);
  double bareSmall = !bare ? -1 : Seconds([&] {
    for (int i = 0; i < kClientSmallCount; ++i) {
      std::string p = "/b/" + std::to_string(i);
      std::u16string w(p.begin(), p.end());
      if (!BareFetch(bare.get(), w.c_str(), &buffer)) return false;
    }
    return true;
  });
  if (mid < 0 || small < 0 || bareSmall < 0) return 2;
  std::printf("%.1f %.1f %.3f\n", kMidSize / mid / 1e6, kClientSmallCount / small,
              (small - bareSmall) / kClientSmallCount * 1e3);
  return 0;
}

// ---- the download phase of an install -------------------------------------

const int kInstallFiles = 361;
const size_t kPackEntrySize = 79u << 20;

// Sizes spread evenly on a log scale from 1 KiB to 2 MiB, and one large
// pack entry in the middle, as a fresh install of a game fetches them.
std::vector<size_t> InstallSizes() {
  std::vector<size_t> sizes;
  const int spread = kInstallFiles - 1;
  for (int i = 0; i < spread; ++i)
    sizes.push_back(size_t(1024.0 * std::pow(2048.0, double((i * 7) % spread) / (spread - 1))));
  sizes.insert(sizes.begin() + spread / 2, kPackEntrySize);
  return sizes;
}

std::string InstallPath(int i) { return "f/" + std::to_string(i); }

class QuietLogger : public Logger::iLogger {
 public:
  void LogV(int32_t, const char*, Logger::ArgList) override {}
  void LogExV(int32_t, bool, bool, const char*, Logger::ArgList) override {}
  int32_t GetLevel() const override { return -1; }
};

// The first `count` files as the program fetches them; false when one
// failed.
bool ProgramDownload(const std::string& base, int count) {
  QuietLogger log;
  ResourceSystem::ResourceManager manager;
  manager.SetLogger(&log);
  manager.SetLimit(ResourceSystem::kEngineMemoryLimit);
  std::unique_ptr<PatchClient::iVariableStore> variables(PatchClient::CreateVariableStore());
  manager.SetVariables(variables.get());
  auto* module = new ResourceSystem::HttpModule;
  module->SetLogger(&log);
  if (!module->Initialize(nullptr) || manager.RegisterModule(module) != ResourceSystem::kModuleCreated)
    return false;
  Trelvan::ControllerQueue queue(false);
  Trelvan::PatchStatusSink sink(&queue);
  // Loose files show every transfer field, as the program's loose-file step.
  manager.SetUI(&sink, 0x388);
  // The main loop: takes each status change and reads the status.
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done.load()) {
      Trelvan::ControllerEvent* event = queue.Pop(true);
      if (event == nullptr) continue;
      if (event->getType() == Trelvan::ControllerEvent::kStatusChanged) {
        PatchStatus status;
        sink.snapshot(&status);
      }
      delete event;
    }
  });
  manager.SetRepositories({WideString(base.c_str())});
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    auto* request = new ResourceSystem::ResourceRequest;
    request->kind = ResourceSystem::kRequestData;
    request->relativePath = WideString(InstallPath(i).c_str());
    request->displayName = request->relativePath;
    if (!manager.Submit(request)) ok = false;
  }
  for (int i = 0; ok && i < count; ++i) {
    ResourceSystem::ResourceRequest* back = manager.GetResponse(true);
    if (back == nullptr || back->status != ResourceSystem::kRequestDone) ok = false;
    if (back != nullptr && back->data != nullptr) manager.Release(back->data->GetSize());
    delete back;
  }
  manager.Shutdown();
  done = true;
  queue.Close();
  queue.Wake();
  loop.join();
  while (Trelvan::ControllerEvent* left = queue.Pop(false)) delete left;
  return ok;
}

// The same files through WinHTTP's loop alone: one thread, one connection.
bool BareDownload(const std::string& base, int count) {
  std::unique_ptr<platform::HttpSession> session(platform::OpenHttpSession(u"bench"));
  size_t colon = base.rfind(':');
  uint16_t port = uint16_t(std::atoi(base.c_str() + colon + 1));
  std::unique_ptr<platform::HttpConnect> c(session ? session->Connect(u"127.0.0.1", port) : nullptr);
  if (!c) return false;
  std::vector<char> buffer;
  for (int i = 0; i < count; ++i) {
    std::string p = "/" + InstallPath(i);
    std::u16string w(p.begin(), p.end());
    if (!BareFetch(c.get(), w.c_str(), &buffer)) return false;
  }
  return true;
}

int RunDownload(const std::string& base, const std::string& mode, int count) {
  if (count <= 0 || count > kInstallFiles) count = kInstallFiles;
  double took = Seconds([&] {
    return mode == "bare" ? BareDownload(base, count) : ProgramDownload(base, count);
  });
  if (took < 0) return 2;
  std::printf("%.3f\n", took);
  return 0;
}

#ifndef _WIN32
// One run of the Windows build; its seconds, or -1. With `trace` the Wine
// server's trace goes there: a fresh server is started for it, as one that
// lingers from an earlier run would not trace.
double WineDownload(const char* exe, const std::string& base, const char* mode, int count,
                    const std::string& trace = "") {
  if (!trace.empty() && std::system("wineserver -w") != 0) return -1;
  std::string cmd = (trace.empty() ? std::string() : "WINEDEBUG=+server ") + "wine '" + exe +
                    "' --download " + base + " " + mode + " " + std::to_string(count) + " 2>" +
                    (trace.empty() ? "/dev/null" : "'" + trace + "'");
  FILE* out = popen(cmd.c_str(), "r");
  double seconds = -1;
  if (out == nullptr) return -1;
  if (std::fscanf(out, "%lf", &seconds) != 1) seconds = -1;
  if (pclose(out) != 0) return -1;
  return seconds;
}

// Requests made to the Wine server in a trace.
long ServerCalls(const std::string& trace) {
  FILE* f = std::fopen(trace.c_str(), "r");
  if (f == nullptr) return -1;
  long calls = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    // "0024: select( ... )" asks; "0024: select() = 0 ..." answers.
    const char* colon = std::strstr(line, ": ");
    if (colon == nullptr || colon - line != 4 || std::strstr(line, " = ") != nullptr) continue;
    if (std::strchr(colon, '(') != nullptr) ++calls;
  }
  std::fclose(f);
  return calls;
}

void CompareInstallUnderWine(const char* exe, ScriptedHttpServer& server) {
  const std::vector<size_t> sizes = InstallSizes();
  uint64_t total = 0;
  for (size_t size : sizes) total += size;
  const std::string base = server.Url("/");
  double program = 1e9, bare = 1e9;
  const int rounds = 5;
  for (int i = 0; i < rounds; ++i) {
    double p = WineDownload(exe, base, "program", kInstallFiles);
    double b = WineDownload(exe, base, "bare", kInstallFiles);
    if (p < 0 || b < 0) {
      std::printf("install download under Wine: run failed\n");
      return;
    }
    program = std::min(program, p);
    bare = std::min(bare, b);
  }
  std::printf("install download under Wine (%d files, %.0f MB, best of %d):\n", kInstallFiles,
              total / 1e6, rounds);
  std::printf("  program's path %6.2f s   bare WinHTTP loop %6.2f s   ratio bare/program %.2f\n",
              program, bare, bare / program);
  std::printf("  target bare/program >= 0.6: %s\n", bare / program >= 0.6 ? "met" : "MISSED");
  // What each pull must still pay above WinHTTP: the kernel mutex and event
  // calls of the progress report that follows it.
  std::printf("  left per pull above WinHTTP: the worker's status lock (2 calls), the sink's\n"
              "  lock for the report and again for its notice (4), and when the main loop has\n"
              "  taken the last status event, a new one posted (queue lock and event, 3) and\n"
              "  taken (queue lock, wait, sink lock for the snapshot, about 6)\n");

  // Calls per pull, from the first files without the pack entry.
  const int traced = kInstallFiles / 2;
  uint64_t tracedBytes = 0;
  for (int i = 0; i < traced; ++i) tracedBytes += sizes[size_t(i)];
  const double pulls = double(tracedBytes) / 16384;
  char dir[] = "/tmp/trelvan-wine-trace-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string programTrace = std::string(dir) + "/program", bareTrace = std::string(dir) + "/bare";
  const std::string idleTrace = std::string(dir) + "/idle";
  if (WineDownload(exe, base, "program", traced, programTrace) < 0 ||
      WineDownload(exe, base, "bare", traced, bareTrace) < 0 ||
      WineDownload(exe, base, "bare", 1, idleTrace) < 0) {
    std::printf("  Wine server trace: run failed\n");
  } else {
    // The start and end of a process cost the same in both; one run of a
    // single small file stands for them.
    const long idle = ServerCalls(idleTrace);
    const double p = (ServerCalls(programTrace) - idle) / pulls;
    const double b = (ServerCalls(bareTrace) - idle) / pulls;
    std::printf("  Wine server calls per 16 KiB pull: program's path %.1f, bare loop %.1f, "
                "above WinHTTP %.1f\n", p, b, p - b);
  }
  std::remove(programTrace.c_str());
  std::remove(bareTrace.c_str());
  std::remove(idleTrace.c_str());
  rmdir(dir);
  // Later runs must not find a tracing server lingering.
  if (std::system("wineserver -w") != 0) std::printf("  the Wine server did not end\n");
}
#endif

// Runs the Windows build under Wine against `server`, next to curl.
void CompareUnderWine(const char* exe, ScriptedHttpServer& server) {
  std::string cmd = "wine '" + std::string(exe) + "' --client " + server.Url("/") + " 2>/dev/null";
  FILE* out = popen(cmd.c_str(), "r");
  double mbps = 0, reqs = 0, overheadMs = 0;
  bool ok = out && std::fscanf(out, "%lf %lf %lf", &mbps, &reqs, &overheadMs) == 3;
  if (out) pclose(out);
  double curlMid = Seconds([&] { return Curl(server.Url("/mid.bin")); });
  double curlSmall = Seconds([&] {
    return Curl(server.Url("/b/[1-" + std::to_string(kClientSmallCount) + "]"));
  });
  if (!ok || curlMid < 0 || curlSmall < 0) {
    std::printf("Windows build under Wine: run failed\n");
    return;
  }
  std::printf("Windows build under Wine (informative, WinHTTP reads in 8 KiB pieces):\n");
  std::printf("64 MiB body       HttpConnection %8.1f MB/s   curl %8.1f MB/s\n", mbps,
              kMidSize / curlMid / 1e6);
  std::printf("%d x 64 KiB      HttpConnection %8.1f req/s  curl %8.1f req/s\n",
              kClientSmallCount, reqs, kClientSmallCount / curlSmall);
  std::printf("our layer above WinHTTP: %.3f ms per request\n", overheadMs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--client") return RunClient(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "--download")
    return RunDownload(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : kInstallFiles);
  ScriptedHttpServer server;
  if (!server.ok()) return 2;
  auto big = std::make_shared<std::string>(kBigSize, 'x');
  auto small = std::make_shared<std::string>(kSmallSize, 'y');
  server.On("/big.bin", [big](const HttpRecord&) {
    HttpReply r;
    r.sharedBody = big;
    return r;
  });
  auto mid = std::make_shared<std::string>(kMidSize, 'z');
  server.On("/mid.bin", [mid](const HttpRecord&) {
    HttpReply r;
    r.sharedBody = mid;
    return r;
  });
  server.OnPrefix("/b/", [small](const HttpRecord&) {
    HttpReply r;
    r.sharedBody = small;
    return r;
  });

  std::unique_ptr<ResourceSystem::HttpHandler> handler(
      ResourceSystem::CreateHttpHandler(ResourceSystem::kHttpUserAgent, nullptr));
  WideString base(server.Url("/").c_str());
  ResourceSystem::HttpConnection* connection =
      handler ? handler->GetConnection(base) : nullptr;
  if (!connection) return 2;
  std::vector<char> buffer;
  std::vector<WideString> paths;
  for (int i = 0; i < kSmallCount; ++i)
    paths.emplace_back(("b/" + std::to_string(i)).c_str());

  double ourBig, curlBig, ourSmall, curlSmall;
  // Each curl round has a connection (and a server thread) of its own; so
  // has each of ours, so that no one placement of threads decides.
  BestOfBoth(
      [&] {
        handler->CloseAll();
        connection = handler->GetConnection(base);
        return connection && Fetch(connection, base, WideString(u"big.bin"), &buffer);
      },
      [&] { return Curl(server.Url("/big.bin")); }, &ourBig, &curlBig);
  BestOfBoth(
      [&] {
        for (const auto& p : paths)
          if (!Fetch(connection, base, p, &buffer)) return false;
        return true;
      },
      [&] { return Curl(server.Url("/b/[1-" + std::to_string(kSmallCount) + "]")); },
      &ourSmall, &curlSmall);
  if (ourBig < 0 || ourSmall < 0) {
    std::printf("download through HttpConnection failed\n");
    return 2;
  }
  if (curlBig < 0 || curlSmall < 0) {
    std::printf("curl failed\n");
    return 2;
  }

  const double mb = 1e6;
  std::printf("256 MiB body      HttpConnection %8.1f MB/s   curl %8.1f MB/s   ratio %.2f\n",
              kBigSize / ourBig / mb, kBigSize / curlBig / mb, curlBig / ourBig);
  std::printf("2000 x 64 KiB     HttpConnection %8.1f req/s  curl %8.1f req/s  ratio %.2f\n",
              kSmallCount / ourSmall, kSmallCount / curlSmall, curlSmall / ourSmall);
  bool met = curlBig / ourBig >= 0.8 && curlSmall / ourSmall >= 0.8;
  std::printf("target 0.8x of curl: %s\n", met ? "met" : "MISSED");
  if (const char* exe = std::getenv("TRELVAN_WINE_BENCH")) {
    CompareUnderWine(exe, server);
    std::vector<std::shared_ptr<std::string>> files;
    for (size_t size : InstallSizes()) files.push_back(std::make_shared<std::string>(size, 'i'));
    for (int i = 0; i < kInstallFiles; ++i) {
      auto body = files[size_t(i)];
      server.On("/" + InstallPath(i), [body](const HttpRecord&) {
        HttpReply r;
        r.sharedBody = body;
        return r;
      });
    }
#ifndef _WIN32
    CompareInstallUnderWine(exe, server);
#endif
  }
  return met ? 0 : 1;
}
