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
// With TRELVAN_WINE_PROGRAM and TRELVAN_WINE_UI naming the Windows program
// built with the test key and the stand-in UI library: the download phase of
// a fresh install under Wine, 361 files, 183 MB, one of them a 79 MB pack
// entry, from a signed repository that nginx serves on loopback. The real
// program installs into a fresh game folder; this program's Windows build
// ("--fetch URL LIST") then fetches the same URLs in a bare single-threaded
// WinHTTP loop in the same prefix. Alternating, minima; each phase is timed
// from nginx's access log, from the start of the first file request to the
// end of the last. Target: bare / program >= 0.6 (printed; the figures
// under Wine leave the exit code alone).
//
// Then the calls into the Wine server per 16 KiB pull: the program's
// download path in-process (resource manager, HTTP module with its workers
// and monitor, the application's status sink, a thread taking the sink's
// events as the main loop does; "--download URL program|bare [count]")
// against the bare loop, each once with the Wine server's trace on. The
// real program's trace would mix in its file writes, hashing and start-up.

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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
#include "platform/thread.h"
#include "tests/support/scripted_http_server.h"
#ifndef _WIN32
#include "engine/patch_config.h"
#include "tests/support/repository_builder.h"
#include "tests/support/test_keys.h"
#include "bench/loopback_nginx.h"
#include "bench/whole_files.h"
#endif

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
void BestOfBoth(const std::function<bool()>& ours, const std::function<bool()>& theirs,
                double* ourBest, double* theirBest) {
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
bool Fetch(ResourceSystem::HttpConnection* c, const WideString& base, const WideString& path,
           std::vector<char>* buffer) {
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
  std::unique_ptr<platform::HttpConnect> bare(session ? session->Connect(u"127.0.0.1", port)
                                                      : nullptr);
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

#ifndef _WIN32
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

#endif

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
  if (!module->Initialize(nullptr) ||
      manager.RegisterModule(module) != ResourceSystem::kModuleCreated)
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
  std::unique_ptr<platform::HttpConnect> c(session ? session->Connect(u"127.0.0.1", port)
                                                   : nullptr);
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
  double took = Seconds(
      [&] { return mode == "bare" ? BareDownload(base, count) : ProgramDownload(base, count); });
  if (took < 0) return 2;
  std::printf("%.3f\n", took);
  return 0;
}

// The paths of the file `list` (one a line, from "/"), fetched from `base`
// in the bare loop; exit code 0 when every one came.
int RunFetch(const std::string& base, const char* list) {
  FILE* f = std::fopen(list, "r");
  if (f == nullptr) return 2;
  std::vector<std::u16string> paths;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::string p(line);
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    if (!p.empty()) paths.emplace_back(p.begin(), p.end());
  }
  std::fclose(f);
  std::unique_ptr<platform::HttpSession> session(platform::OpenHttpSession(u"bench"));
  size_t colon = base.rfind(':');
  uint16_t port = uint16_t(std::atoi(base.c_str() + colon + 1));
  std::unique_ptr<platform::HttpConnect> c(session ? session->Connect(u"127.0.0.1", port)
                                                   : nullptr);
  if (!c || paths.empty()) return 2;
  std::vector<char> buffer;
  for (const std::u16string& p : paths)
    if (!BareFetch(c.get(), p.c_str(), &buffer)) return 2;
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

// The install's files, for the in-process download path.
void ServeInstallFiles(ScriptedHttpServer* server) {
  const std::vector<size_t> sizes = InstallSizes();
  for (int i = 0; i < kInstallFiles; ++i) {
    auto body = std::make_shared<std::string>(sizes[size_t(i)], 'i');
    server->On("/" + InstallPath(i), [body](const HttpRecord&) {
      HttpReply r;
      r.sharedBody = body;
      return r;
    });
  }
}

// Calls into the Wine server per 16 KiB pull on the program's download path
// and in the bare loop, from the scripted server.
void CallsPerPullUnderWine(const char* exe, ScriptedHttpServer& server) {
  const std::vector<size_t> sizes = InstallSizes();
  const std::string base = server.Url("/");
  // Calls per pull, from the first files without the pack entry.
  const int traced = kInstallFiles / 2;
  uint64_t tracedBytes = 0;
  for (int i = 0; i < traced; ++i) tracedBytes += sizes[size_t(i)];
  const double pulls = double(tracedBytes) / 16384;
  char dir[] = "/tmp/trelvan-wine-trace-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string programTrace = std::string(dir) + "/program",
                    bareTrace = std::string(dir) + "/bare";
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
    std::printf(
        "download path in-process (scripted server): Wine server calls per 16 KiB pull:\n"
        "  program's path %.1f, bare loop %.1f, above WinHTTP %.1f\n",
        p, b, p - b);
  }
  // Each is a kernel mutex or event call (a holder's own re-locks are not).
  std::printf(
      "  left per pull above WinHTTP: the worker's status lock around the report (2);\n"
      "  the sink's lock for the merge and its notice (2); while the main loop waits\n"
      "  for the last event taken, a new one posted under the queue's lock and its\n"
      "  event set (3); the main loop taking it: queue lock, event reset, release and\n"
      "  wait, relock, unlock (5) and the sink's lock for the snapshot (2)\n");
  std::remove(programTrace.c_str());
  std::remove(bareTrace.c_str());
  std::remove(idleTrace.c_str());
  rmdir(dir);
  // Later runs must not find a tracing server lingering.
  if (std::system("wineserver -w") != 0) std::printf("  the Wine server did not end\n");
}

// ---- the whole program under Wine ----------------------------------------

namespace fs = std::filesystem;
using namespace testing_support;

const uint16_t kBuiltInCheckType = 2;
const char kPackage[] = "base";
const uint32_t kProgramTime = 1700000000;

using bench_files::ReadAll;
using bench_files::WriteAll;

void RandomFill(std::string* data, size_t size, uint64_t seed) {
  data->resize(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t at = 0; at < size; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&(*data)[at], &x, std::min<size_t>(8, size - at));
  }
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool ok = fd >= 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  return ok ? ntohs(address.sin_port) : -1;
}

std::string LooseName(size_t i) {
  char name[64];
  std::snprintf(name, sizeof(name), "data/d%02zu/file%04zu.bin", i % 16, i);
  return name;
}

// The install's repository, signed with the fixed test key that the keyed
// program trusts: the sizes of InstallSizes(), the pack entry in a pack, the
// rest loose files. Its URLs hold the port, so it is built once under
// `dir` with a port of its own and kept.
struct InstallRepository {
  std::string dir;
  int port = 0;
  ProductDesc product;  // without the files' bytes
  std::vector<size_t> looseSizes;
};

bool EnsureInstallRepository(const std::string& dir, bool rebuild, InstallRepository* repo) {
  repo->dir = dir;
  const std::vector<size_t> sizes = InstallSizes();
  const std::string layout = "install download, 361 files, fixed test key, port ";
  const std::string stamp = ReadAll(dir + "/ready");
  if (!rebuild && stamp.rfind(layout, 0) == 0)
    repo->port = std::atoi(stamp.c_str() + layout.size());
  const bool ready = repo->port > 0;
  if (!ready) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    repo->port = FreePort();
    if (repo->port <= 0) return false;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(repo->port) + "/";
  ProductDesc& product = repo->product;
  product.name = "install";
  product.productFile = "install.prod";
  product.serial = "1";
  product.descriptionRepos = product.manifestRepos = product.fileRepos = {url};
  PackageDesc package;
  package.name = kPackage;
  package.rpath = kPackage;
  PackDesc pack;
  pack.name = "data/world.yav";
  pack.rpath = "pack";
  repo->looseSizes.clear();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string data;
    if (!ready) RandomFill(&data, sizes[i], i + 1);
    if (sizes[i] == kPackEntrySize) {
      PackEntryDesc entry;
      entry.name = "maps/world.map";
      entry.data = std::move(data);
      entry.time = 1700000000;
      pack.entries.push_back(std::move(entry));
    } else {
      LooseFileDesc file;
      file.name = LooseName(i);
      file.data = std::move(data);
      file.time = 1700000000 + uint32_t(i);
      package.manifest.files.push_back(std::move(file));
      repo->looseSizes.push_back(sizes[i]);
    }
  }
  package.manifest.packs = {pack};
  product.stages = {StageDesc{"data", "", "", false, false, {package}}};
  if (ready) return true;
  std::printf("  building the install's repository under %s...\n", dir.c_str());
  std::fflush(stdout);
  RepositoryBuilder builder(dir + "/repo", kBuiltInCheckType, FixedTestKeyPair());
  builder.setFlushWrites(false);
  builder.setKeepCopies(false);
  if (!builder.writeProduct(product)) return false;
  for (PackageDesc& p : product.stages[0].packages) {
    for (LooseFileDesc& f : p.manifest.files) std::string().swap(f.data);
    for (PackDesc& k : p.manifest.packs)
      for (PackEntryDesc& e : k.entries) std::string().swap(e.data);
  }
  return WriteAll(dir + "/ready", layout + std::to_string(repo->port) + "\n");
}

using bench_nginx::Nginx;

// The file requests (loose files, pack entries and their ".meta") that the
// access log holds past `offset`: their paths in order, and the time from
// the start of the first to the end of the last; -1 when one failed.
double FilePhase(const std::string& accessLog, size_t offset, std::vector<std::string>* paths) {
  const std::string text = ReadAll(accessLog);
  if (text.size() < offset) return -1;
  std::istringstream lines(text.substr(offset));
  std::string line;
  double first = 1e18, last = 0;
  paths->clear();
  const std::string loose = std::string("/") + kPackage + "/unpacked/";
  const std::string pack = std::string("/") + kPackage + "/pack/";
  while (std::getline(lines, line)) {
    double end = 0, took = 0;
    int status = 0;
    char path[1024];
    if (std::sscanf(line.c_str(), "%lf %lf %d %1023s", &end, &took, &status, path) != 4) continue;
    const std::string p(path);
    if (p.rfind(loose, 0) != 0 && p.rfind(pack, 0) != 0) continue;
    if (status != 200) return -1;
    paths->push_back(p);
    first = std::min(first, end - took);
    last = std::max(last, end);
  }
  return paths->empty() ? -1 : last - first;
}

// A shell word.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Waits for every process of the prefix and its Wine server to end: the
// program restarts itself, and the process that wine started is gone long
// before the one that patches.
bool WineIdle() {
  if (std::system("timeout 600 wineserver -w") == 0) return true;
  if (std::system("wineserver -k") != 0) std::printf("  the Wine server does not end\n");
  return false;
}

// One fresh install by the program in `folder`; its download phase in
// seconds, or -1. `paths` gets the files it fetched.
double ProgramInstall(const std::string& program, const std::string& ui, const ProductDesc& patcher,
                      const InstallRepository& repo, const Nginx& nginx, const std::string& folder,
                      std::vector<std::string>* paths, const std::string& trace = "") {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  const std::string script = repo.dir + "/player.ui";
  PatchClient::PatchConfig config;
  config.GetPatcherProduct() = MakeProductSpec(patcher);
  config.GetMainProduct() = MakeProductSpec(repo.product);
  if (!WriteAll(folder + "/Trelvan.exe", ReadAll(program)) ||
      !WriteAll(folder + "/lumira_win.dll", ReadAll(ui)) ||
      !WriteAll(folder + "/patch_user.xml",
                "<UserConfig><Completion action=\"exit\"/></UserConfig>") ||
      !WriteAll(script, "notrace\n") || !config.Save((folder + "/patch.cfg").c_str())) {
    std::printf("  cannot lay out %s\n", folder.c_str());
    return -1;
  }
  // As published: the self patch finds nothing to do.
  const timeval times[2] = {{kProgramTime, 0}, {kProgramTime, 0}};
  utimes((folder + "/Trelvan.exe").c_str(), times);
  const size_t offset = size_t(fs::file_size(nginx.accessLog(), ec));
  const std::string cmd =
      "cd " + Quoted(folder) + " && TRELVAN_UI_SCRIPT=" + Quoted("Z:" + script) +
      (trace.empty() ? "" : " WINEDEBUG=+server") + " wine Trelvan.exe >/dev/null 2>" +
      (trace.empty() ? std::string("&1") : Quoted(trace));
  if (std::system(cmd.c_str()) != 0 || !WineIdle()) {
    std::printf("  the program did not run\n");
    return -1;
  }
  const double seconds = FilePhase(nginx.accessLog(), offset, paths);
  // Every loose file arrived, and the pack.
  size_t looseAt = 0;
  bool complete = seconds >= 0 && fs::exists(folder + "/data/world.yav");
  for (size_t i = 0; complete && i < kInstallFiles; ++i) {
    if (InstallSizes()[i] == kPackEntrySize) continue;
    complete = fs::file_size(folder + "/" + LooseName(i), ec) == repo.looseSizes[looseAt++] && !ec;
  }
  if (!complete) {
    std::printf("  the program's install is not complete; its logs:\n");
    for (const auto& entry : fs::directory_iterator(folder + "/logs", ec))
      std::printf("%s\n", ReadAll(entry.path()).c_str());
    return -1;
  }
  return seconds;
}

// The same paths in the bare loop; its download phase in seconds, or -1.
double BareInstall(const char* exe, const InstallRepository& repo, const Nginx& nginx,
                   const std::string& list, const std::string& trace = "") {
  std::error_code ec;
  const size_t offset = size_t(fs::file_size(nginx.accessLog(), ec));
  const std::string cmd = (trace.empty() ? "" : "WINEDEBUG=+server ") + std::string("wine ") +
                          Quoted(exe) + " --fetch http://127.0.0.1:" + std::to_string(repo.port) +
                          "/ " + Quoted("Z:" + list) + " >/dev/null 2>" +
                          (trace.empty() ? std::string("&1") : Quoted(trace));
  if (std::system(cmd.c_str()) != 0 || !WineIdle()) return -1;
  std::vector<std::string> paths;
  return FilePhase(nginx.accessLog(), offset, &paths);
}

void CompareProgramUnderWine(const char* exe, const char* program, const char* ui) {
  const std::string dir = fs::absolute("build/bench-data/http_download").string();
  InstallRepository repo;
  Nginx nginx;
  if (access("/usr/sbin/nginx", X_OK) != 0) {
    std::printf("whole program under Wine: nginx is missing (Debian package nginx-light)\n");
    return;
  }
  if (!EnsureInstallRepository(dir, false, &repo) || !nginx.Start(repo.dir, repo.port, true)) {
    // The port kept with the repository is taken now: build it again.
    if (!EnsureInstallRepository(dir, true, &repo) || !nginx.Start(repo.dir, repo.port, true)) {
      std::printf("whole program under Wine: no repository or nginx\n");
      return;
    }
  }
  // The patcher's own product holds the program as it stands, for each run
  // of the benchmark: the program does not patch itself.
  const std::string url = "http://127.0.0.1:" + std::to_string(repo.port) + "/self/";
  ProductDesc patcher;
  patcher.name = "patcher";
  patcher.productFile = "patcher.prod";
  patcher.serial = "1";
  patcher.launchFile = "Trelvan.exe";
  patcher.descriptionRepos = patcher.manifestRepos = patcher.fileRepos = {url};
  PackageDesc self;
  self.name = "self";
  self.rpath = "self";
  self.manifest.files = {{"Trelvan.exe", ReadAll(program), 0, kProgramTime}};
  patcher.stages = {StageDesc{"patcher", "", "", false, false, {self}}};
  std::error_code ec;
  fs::remove_all(dir + "/repo/self", ec);
  RepositoryBuilder selfBuilder(dir + "/repo/self", kBuiltInCheckType, FixedTestKeyPair());
  selfBuilder.setKeepCopies(false);
  if (self.manifest.files[0].data.empty() || !selfBuilder.writeProduct(patcher)) {
    std::printf("whole program under Wine: cannot write the patcher's product\n");
    return;
  }
  std::string().swap(patcher.stages[0].packages[0].manifest.files[0].data);

  const std::vector<size_t> sizes = InstallSizes();
  uint64_t total = 0;
  for (size_t size : sizes) total += size;
  const std::string list = dir + "/files.list";
  const std::string folder = dir + "/game";
  const int rounds = 5;
  double best = 1e9, bareBest = 1e9;
  for (int i = 0; i < rounds; ++i) {
    std::vector<std::string> paths;
    const double p = ProgramInstall(program, ui, patcher, repo, nginx, folder, &paths);
    if (p < 0) return;
    std::string text;
    for (const std::string& path : paths) text += path + "\n";
    if (i == 0 && !WriteAll(list, text)) return;
    const double b = BareInstall(exe, repo, nginx, list);
    if (b < 0) {
      std::printf("  the bare loop failed\n");
      return;
    }
    best = std::min(best, p);
    bareBest = std::min(bareBest, b);
  }
  std::printf(
      "whole program under Wine: a fresh install's download phase (%d files, %.0f MB,\n"
      "nginx on loopback; first file request's start to last one's end; best of %d)\n",
      kInstallFiles, total / 1e6, rounds);
  std::printf("  Trelvan.exe %6.2f s   bare WinHTTP loop %6.2f s   ratio bare/program %.2f\n", best,
              bareBest, bareBest / best);
  std::printf("  target bare/program >= 0.6: %s\n", bareBest / best >= 0.6 ? "met" : "MISSED");

  // One more run of each with the Wine server's trace on (each starts its
  // own server: the one before has ended): the calls the program makes
  // above the bare loop, per 16 KiB pulled, start-up, file writes and
  // checks included.
  const std::string programTrace = dir + "/program.trace", bareTrace = dir + "/bare.trace";
  std::vector<std::string> paths;
  if (ProgramInstall(program, ui, patcher, repo, nginx, folder, &paths, programTrace) < 0 ||
      BareInstall(exe, repo, nginx, list, bareTrace) < 0) {
    std::printf("  Wine server trace: run failed\n");
  } else {
    const double pulls = double(total) / 16384;
    const long p = ServerCalls(programTrace), b = ServerCalls(bareTrace);
    std::printf(
        "  Wine server calls: Trelvan.exe %ld, bare loop %ld; above the bare loop %.1f per\n"
        "  16 KiB pull\n",
        p, b, (p - b) / pulls);
  }
  std::remove(programTrace.c_str());
  std::remove(bareTrace.c_str());
  fs::remove_all(folder, ec);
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
  double curlSmall =
      Seconds([&] { return Curl(server.Url("/b/[1-" + std::to_string(kClientSmallCount) + "]")); });
  if (!ok || curlMid < 0 || curlSmall < 0) {
    std::printf("Windows build under Wine: run failed\n");
    return;
  }
  std::printf("Windows build under Wine (informative, WinHTTP reads in 8 KiB pieces):\n");
  std::printf("64 MiB body       HttpConnection %8.1f MB/s   curl %8.1f MB/s\n", mbps,
              kMidSize / curlMid / 1e6);
  std::printf("%d x 64 KiB      HttpConnection %8.1f req/s  curl %8.1f req/s\n", kClientSmallCount,
              reqs, kClientSmallCount / curlSmall);
  std::printf("our layer above WinHTTP: %.3f ms per request\n", overheadMs);
}

}  // namespace

int main(int argc, char** argv) {
  // Set for the whole process before any thread starts, as the program does.
  platform::PrepareAllocatorForThreads();
  if (argc == 3 && std::string(argv[1]) == "--client") return RunClient(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--fetch") return RunFetch(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "--download")
    return RunDownload(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : kInstallFiles);
#ifndef _WIN32
  // "program": the whole program under Wine alone; "calls": the calls per
  // pull alone.
  if (argc == 2 && std::string(argv[1]) == "program") {
    const char* exe = std::getenv("TRELVAN_WINE_BENCH");
    const char* program = std::getenv("TRELVAN_WINE_PROGRAM");
    const char* ui = std::getenv("TRELVAN_WINE_UI");
    if (exe == nullptr || program == nullptr || ui == nullptr) return 2;
    CompareProgramUnderWine(exe, program, ui);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "calls") {
    const char* exe = std::getenv("TRELVAN_WINE_BENCH");
    ScriptedHttpServer server;
    if (exe == nullptr || !server.ok()) return 2;
    ServeInstallFiles(&server);
    CallsPerPullUnderWine(exe, server);
    return 0;
  }
#endif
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
  ResourceSystem::HttpConnection* connection = handler ? handler->GetConnection(base) : nullptr;
  if (!connection) return 2;
  std::vector<char> buffer;
  std::vector<WideString> paths;
  for (int i = 0; i < kSmallCount; ++i) paths.emplace_back(("b/" + std::to_string(i)).c_str());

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
      [&] { return Curl(server.Url("/b/[1-" + std::to_string(kSmallCount) + "]")); }, &ourSmall,
      &curlSmall);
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
  const char* exe = std::getenv("TRELVAN_WINE_BENCH");
#ifndef _WIN32
  const char* program = std::getenv("TRELVAN_WINE_PROGRAM");
  const char* ui = std::getenv("TRELVAN_WINE_UI");
  if (exe != nullptr && program != nullptr && ui != nullptr)
    CompareProgramUnderWine(exe, program, ui);
#endif
  if (exe != nullptr) {
    CompareUnderWine(exe, server);
#ifndef _WIN32
    ServeInstallFiles(&server);
    CallsPerPullUnderWine(exe, server);
#endif
  }
  return met ? 0 : 1;
}
