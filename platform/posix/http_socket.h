// The POSIX HTTP client's socket: one non-blocking TCP connection with its
// input buffer, and waits that come back at least every 100 ms to ask the
// request's abort check. Belongs to one request or connection at a time.
#ifndef TRELVAN_PLATFORM_POSIX_HTTP_SOCKET_H_
#define TRELVAN_PLATFORM_POSIX_HTTP_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http.h"

namespace platform {

// Size of a socket's input buffer.
constexpr size_t kHttpInputCapacity = 64 * 1024;

struct HttpSocket {
  int fd = -1;
  std::vector<char> in;
  size_t begin = 0, end = 0;
  bool reused = false;  // has carried a complete answer before

  HttpSocket() = default;
  HttpSocket(const HttpSocket&) = delete;
  HttpSocket& operator=(const HttpSocket&) = delete;
  ~HttpSocket() { Close(); }

  void Close();
  size_t Buffered() const { return end - begin; }
};

// The functions below return 0 or a WinHTTP error number. A time-out of 0
// means no limit; `check` may be null.

// Connects `s` (closing what it held) to the first address of host:port that
// answers. Fails with kHttpErrorNameNotResolved, kHttpErrorCannotConnect,
// kHttpErrorTimeout or kHttpErrorOperationCancelled.
uint32_t OpenHttpSocket(const std::string& host, uint16_t port, int connectMs,
                        HttpAbortCheck* check, HttpSocket* s);

// Sends all of `data`.
uint32_t SendAll(HttpSocket* s, const std::string& data, int sendMs, HttpAbortCheck* check);

// Receives into `dst`; *got 0 means the peer closed (or reset).
uint32_t ReceiveSome(int fd, char* dst, size_t room, int receiveMs, HttpAbortCheck* check,
                     size_t* got);

// Fills the socket's input buffer further. *closed tells an orderly or
// reset close by the peer.
uint32_t Fill(HttpSocket* s, int receiveMs, HttpAbortCheck* check, bool* closed);

// A kept socket the server has closed (or that has stray bytes) is no good.
bool StillUsable(const HttpSocket& s);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_POSIX_HTTP_SOCKET_H_
