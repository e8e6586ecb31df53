// The HTTP client's response handling fed from a scripted peer: a server on
// 127.0.0.1 in this process answers every connection with the input's bytes
// and ends its side, and the client reads that answer as the download
// workers do (status, length, authentication schemes, the body in small
// pieces), answering one 401 with credentials. Redirects are followed;
// names other than numeric addresses do not resolve here, so a redirect can
// reach no other host.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/http.h"
#include "tests/fuzz_os/fuzz_os.h"

namespace {

platform::HttpSession& Session() {
  static platform::HttpSession* session = [] {
    platform::HttpSession* s = platform::OpenHttpSession(u"Trelvan fuzz");
    // A script that stops short ends the read at once (the peer closes), so
    // these only bound a fault.
    s->SetTimeouts(0, 2000, 2000, 2000);
    return s;
  }();
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  fuzz_os::ScriptedPeer& peer = fuzz_os::ScriptedPeer::Instance();
  peer.SetScript(data, size);
  std::unique_ptr<HttpConnect> connect(Session().Connect(u"127.0.0.1", peer.port()));
  if (connect == nullptr) return 0;
  std::unique_ptr<HttpRequest> request(
      connect->OpenRequest(u"GET", u"/game/manifest/file name.xml?x=1", nullptr, kHttpFlagRefresh));
  if (request == nullptr) return 0;
  for (int round = 0; round < 2; ++round) {
    if (!request->SendRequest() || !request->ReceiveResponse()) break;
    uint32_t status = 0, length = 0;
    request->QueryHeaders(kHttpQueryStatusCode | kHttpQueryFlagNumber, &status);
    request->QueryHeaders(kHttpQueryContentLength | kHttpQueryFlagNumber, &length);
    uint32_t supported = 0, first = 0, target = 0;
    if (status == 401 && round == 0 && request->QueryAuthSchemes(&supported, &first, &target) &&
        request->SetCredentials(target, first, u"player", u"secret")) {
      continue;
    }
    char buffer[257];
    uint32_t read = 0;
    size_t total = 0;
    while (request->ReadData(buffer, sizeof buffer, &read) && read > 0 && total < (1u << 20)) {
      total += read;
    }
    break;
  }
  return 0;
}
