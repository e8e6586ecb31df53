/*
 * Opens a non-blocking TCP connection and moves bytes over it, trying each send or receive first
 * and waiting in WaitFd only when it would block. OpenHttpSocket must succeed before the rest is
 * used, as it also sizes the buffer that Fill writes to. Fill appends at end and treats what lies
 * before begin as consumed. Send and receive time-outs limit a single wait, not the whole
 * transfer.
 */
#include "platform/posix/http_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr int kPollSliceMs = 100;

// Waits until `fd` is ready for `events`, in slices that ask the abort
// check. Returns 0 or a WinHTTP error.
uint32_t WaitFd(int fd, short events, int timeoutMs, HttpAbortCheck* check) {
  // A deadline of 0 stands for no limit. With 250 ms the slices are about 100, 100 and 50 ms, then
  // the time-out is returned.
  const int64_t deadline = timeoutMs > 0 ? MonotonicMilliseconds() + timeoutMs : 0;
  for (;;) {
    int slice = kPollSliceMs;
    if (deadline) {
      int64_t left = deadline - MonotonicMilliseconds();
      if (left <= 0) return kHttpErrorTimeout;
      slice = int(std::min<int64_t>(left, kPollSliceMs));
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, slice);
    // Errors and hang-ups count as ready too; the caller's next socket call finds out which it
    // was.
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return kHttpErrorConnectionError;
    if (check && check->IsAborted()) return kHttpErrorOperationCancelled;
  }
}

}  // namespace

// May be called repeatedly. Unread bytes are discarded with their connection, but the memory of
// the buffer is kept for the next one.
void HttpSocket::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  begin = end = 0;
  reused = false;
}

uint32_t OpenHttpSocket(const std::string& host, uint16_t port, int connectMs,
                        HttpAbortCheck* check, HttpSocket* s) {
  s->Close();
  std::string name = host;
  // getaddrinfo takes an IPv6 literal without brackets, so [::1] becomes ::1.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || !list) return kHttpErrorNameNotResolved;
  uint32_t result = kHttpErrorCannotConnect;
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int r;
    do {
      r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EINPROGRESS) {
      // connectMs applies to each address anew, so a name with three silent addresses can take
      // three times as long.
      uint32_t w = WaitFd(fd, POLLOUT, connectMs, check);
      if (w != 0) {
        ::close(fd);
        result = w == kHttpErrorOperationCancelled ? w : kHttpErrorTimeout;
        // A cancelled request tries no further address, while a time-out moves on to the next.
        // Both ways still reach freeaddrinfo.
        if (w == kHttpErrorOperationCancelled) break;
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
    }
    if (r < 0) {
      ::close(fd);
      result = kHttpErrorCannotConnect;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s->fd = fd;
    if (s->in.size() != kHttpInputCapacity) s->in.resize(kHttpInputCapacity);
    result = 0;
    break;
  }
  freeaddrinfo(list);
  return result;
}

uint32_t SendAll(HttpSocket* s, const std::string& data, int sendMs, HttpAbortCheck* check) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process. send may take only part of the data, hence the offset.
    ssize_t r = ::send(s->fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      uint32_t w = WaitFd(s->fd, POLLOUT, sendMs, check);
      if (w) return w;
    } else {
      return kHttpErrorConnectionError;
    }
  }
  return 0;
}

uint32_t ReceiveSome(int fd, char* dst, size_t room, int receiveMs, HttpAbortCheck* check,
                     size_t* got) {
  // room must not be 0, since recv would then return 0 and look like a close.
  for (;;) {
    ssize_t r = ::recv(fd, dst, room, 0);
    if (r >= 0) {
      *got = size_t(r);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      uint32_t w = WaitFd(fd, POLLIN, receiveMs, check);
      if (w) return w;
      continue;
    }
    if (errno == ECONNRESET) {
      *got = 0;
      return 0;
    }
    return kHttpErrorConnectionError;
  }
}

uint32_t Fill(HttpSocket* s, int receiveMs, HttpAbortCheck* check, bool* closed) {
  *closed = false;
  if (s->begin == s->end) s->begin = s->end = 0;
  // Unread bytes move to the front only when the tail is full: with begin at 60000 and end at
  // 65536, 5536 bytes move and 60000 become free. The caller must have consumed something by then,
  // or no room is left to receive into.
  if (s->end == s->in.size()) {
    std::memmove(s->in.data(), s->in.data() + s->begin, s->Buffered());
    s->end -= s->begin;
    s->begin = 0;
  }
  size_t got = 0;
  uint32_t e =
      ReceiveSome(s->fd, s->in.data() + s->end, s->in.size() - s->end, receiveMs, check, &got);
  if (e) return e;
  if (got == 0) *closed = true;
  s->end += got;
  return 0;
}

bool StillUsable(const HttpSocket& s) {
  if (s.fd < 0 || s.Buffered() != 0) return false;
  pollfd p{s.fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // An idle connection has nothing to report, so any event means a close, an error or unexpected
  // data.
  return r == 0;
}

}  // namespace platform
