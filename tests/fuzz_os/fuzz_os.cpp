/*
 * Gives fuzz targets real TCP peers on loopback, a scratch folder tree and a scoped change of
 * working directory. A target can let ScriptedPeer answer by itself: SetScript stores the bytes
 * under a mutex, and a detached thread sends them to each connection it accepts. Or it can drive
 * the exchange from its own thread with LoopbackListener, AcceptPeer, SendAndEnd and ClosePeer, in
 * that order.
 */
#include "tests/fuzz_os/fuzz_os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// Only numeric hosts: a hostile Location must not start a DNS lookup.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT finds the definition that this one hides; calling getaddrinfo by name here would
  // recurse.
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  struct addrinfo numeric {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

namespace fuzz_os {
namespace {

// A socket listening on 127.0.0.1 at a free port, which goes to *port.
int Listen(int backlog, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, backlog);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, which lets the kernel choose; only the socket itself can
  // tell which port it got.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

class LoopbackPeer : public ScriptedPeer {
 public:
  LoopbackPeer() {
    listener_ = Listen(64, &port_);
    std::thread([this] { Run(); }).detach();
  }

  uint16_t port() const override { return port_; }

  void SetScript(const uint8_t* data, size_t size) override {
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
      // Slot 0 is the listener, so the answered connections start at 1.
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
          // Copied so that the lock is not held while sending, and a SetScript meanwhile cannot
          // mix two scripts in one answer.
          std::lock_guard<std::mutex> lock(mutex_);
          script = script_;
        }
        size_t sent = 0;
        while (sent < script.size()) {
          // MSG_NOSIGNAL makes a client that has gone an error return here instead of a SIGPIPE
          // that ends the process.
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

}  // namespace

ScriptedPeer& ScriptedPeer::Instance() {
  // Never deleted, because the detached thread uses the object until the process ends.
  static ScriptedPeer* peer = new LoopbackPeer();
  return *peer;
}

int LoopbackListener(uint16_t* port) {
  static int fd = -1;
  static uint16_t bound = 0;
  if (fd < 0) fd = Listen(8, &bound);
  *port = bound;
  return fd;
}

int AcceptPeer(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

void SendAndEnd(int peer, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);
}

void ClosePeer(int peer) { close(peer); }

bool MakeFolder(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string ScratchFolder(const char* const* subfolders, size_t count) {
  // mkdtemp writes the chosen name over the X's, so both patterns are writable arrays.
  char pattern[] = "/dev/shm/trelvan-fuzz-XXXXXX";
  char fallback[] = "/tmp/trelvan-fuzz-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) dir = mkdtemp(fallback);
  if (dir == nullptr) return std::string();
  const std::string path(dir);
  for (size_t i = 0; i < count; ++i) {
    const std::string sub(subfolders[i]);
    // Makes the parents first: "a/b/c" gives "a", then "a/b", and the call after the loop makes
    // the full path.
    for (size_t slash = sub.find('/'); slash != std::string::npos;
         slash = sub.find('/', slash + 1)) {
      MakeFolder(path + "/" + sub.substr(0, slash));
    }
    MakeFolder(path + "/" + sub);
  }
  return path;
}

void RemoveFile(const char* path) { unlink(path); }

InFolder::InFolder(const char* path) : home_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  entered_ = home_ >= 0 && path != nullptr && chdir(path) == 0;
}

InFolder::~InFolder() {
  if (home_ >= 0) {
    // Going on in the wrong folder would send every later relative path there, so the process
    // stops instead.
    if (fchdir(home_) != 0) std::abort();
    close(home_);
  }
}

}  // namespace fuzz_os
