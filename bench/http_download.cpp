// Download speed over loopback from the scripted test server: one 256 MiB
// body and 2,000 bodies of 64 KiB, through HttpConnection and HttpResponse
// and with curl from the same server in the same run. Target: 0.8x of curl
// or better on both. Prints the figures; exits 1 when a target is missed.
//
// With TRELVAN_WINE_BENCH naming the Windows build of this program, the same
// server is then measured from it under Wine ("--client URL"), next to curl;
// those figures are informative only. The client mode also times the bare
// platform requests, so that the cost of our layer above WinHTTP shows.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/resource/http_connection.h"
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
  if (const char* exe = std::getenv("TRELVAN_WINE_BENCH")) CompareUnderWine(exe, server);
  return met ? 0 : 1;
}
