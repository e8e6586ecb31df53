// Download speed over loopback from the scripted test server: one 256 MiB
// body and 2,000 bodies of 64 KiB, through HttpConnection and HttpResponse
// and with curl from the same server in the same run. Target: 0.8x of curl
// or better on both. Prints the figures; exits 1 when a target is missed.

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

}  // namespace

int main() {
  ScriptedHttpServer server;
  if (!server.ok()) return 2;
  auto big = std::make_shared<std::string>(kBigSize, 'x');
  auto small = std::make_shared<std::string>(kSmallSize, 'y');
  server.On("/big.bin", [big](const HttpRecord&) {
    HttpReply r;
    r.sharedBody = big;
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
  return met ? 0 : 1;
}
