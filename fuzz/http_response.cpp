// The HTTP client's response handling fed from a scripted peer: a server on
// 127.0.0.1 in this process answers every connection with the input's bytes
// and ends its side, and the client reads that answer as the download
// workers do (status, length, authentication schemes, the body in small
// pieces), answering one 401 with credentials. Redirects are followed;
// names other than numeric addresses do not resolve here, so a redirect can
// reach no other host.
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

// Only numeric hosts: a hostile Location must not start a DNS lookup.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  struct addrinfo numeric {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

namespace {

// Answers each connection with the current script, shuts its sending side
// and reads what the client sends until it closes, so no reset cuts the
// answer short.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 64);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Run(); }).detach();
  }

  uint16_t port() const { return port_; }

  void SetScript(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(reinterpret_cast<const char*>(data), size);
  }

 private:
  void Run() {
    std::vector<int> draining;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({listener_, POLLIN, 0});
      for (int fd : draining) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) <= 0) continue;
      std::vector<int> still;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          still.push_back(fds[i].fd);
          continue;
        }
        char sink[4096];
        if (recv(fds[i].fd, sink, sizeof sink, 0) > 0) {
          still.push_back(fds[i].fd);
        } else {
          close(fds[i].fd);
        }
      }
      draining.swap(still);
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string script;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          script = script_;
        }
        size_t sent = 0;
        while (sent < script.size()) {
          ssize_t n = send(fd, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        draining.push_back(fd);
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string script_;
};

ScriptedPeer& Peer() {
  static ScriptedPeer* peer = new ScriptedPeer();
  return *peer;
}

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
  ScriptedPeer& peer = Peer();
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
