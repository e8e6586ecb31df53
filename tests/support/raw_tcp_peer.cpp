/*
 * Loopback TCP helpers whose frames are put together byte by byte. RawTcpPeer::Connect and
 * RawTcpListener::Accept each hand out a peer that owns one descriptor until its destructor or
 * Abort closes it. The reading methods wait in WaitReadable before they call ReceiveSome, so a
 * silent other side ends in a timeout and not in a stuck receive. Time is measured on the steady
 * clock, which changes to the system time don't disturb.
 */
#include "tests/support/raw_tcp_peer.h"

#include <chrono>
#include <cstring>

#include "tests/support/test_socket_os.h"

namespace testing_support {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The deadline is a point in time, so a wait resumed after an interruption gets only what is left:
// 5000 ms interrupted after 3000 goes on for 2000. Past the deadline the wait is 0, because a
// negative timeout would mean no limit to poll; bytes already there are still noticed.
bool WaitReadable(int fd, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    int n = PollOne(fd, POLLIN, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (!LastCallInterrupted()) return false;
  }
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

// Low seven bits go first, and the high bit marks that more follow. 300 (0x12C) gives 0xAC, then
// 0x02. The loop tests at its end so that 0 still yields one byte.
Bytes Leb128(uint64_t value) {
  Bytes out;
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
  return out;
}

// The length counts the payload alone, not the type: type 5 with three payload bytes starts 03 05.
Bytes Frame(uint32_t type, const Bytes& payload) {
  Bytes out = Leb128(payload.size());
  Bytes t = Leb128(type);
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

RawTcpPeer::RawTcpPeer(int fd) : fd_(fd) {}

RawTcpPeer::~RawTcpPeer() {
  if (fd_ >= 0) CloseTcpSocket(fd_);
}

std::unique_ptr<RawTcpPeer> RawTcpPeer::Connect(uint16_t port, int timeoutMs) {
  int fd = OpenTcpSocket(true);
  if (fd < 0) return nullptr;
  sockaddr_in sa = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && !LastCallInProgress()) {
    CloseTcpSocket(fd);
    return nullptr;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A failed connect also makes the socket writable, so SO_ERROR has to tell success from refusal.
  if (PollOne(fd, POLLOUT, timeoutMs) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
    CloseTcpSocket(fd);
    return nullptr;
  }
  // From here on a send waits for buffer room instead of failing when the buffer is full.
  SetBlocking(fd, true);
  return std::unique_ptr<RawTcpPeer>(new RawTcpPeer(fd));
}

bool RawTcpPeer::Send(const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    long n = SendSome(fd_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && LastCallInterrupted()) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

Bytes RawTcpPeer::Read(size_t count, int timeoutMs) {
  Bytes out;
  const int64_t deadline = NowMs() + timeoutMs;
  while (out.size() < count) {
    if (!WaitReadable(fd_, deadline)) break;
    uint8_t buffer[4096];
    // Asking for no more than is missing leaves later bytes in the socket for the next read.
    size_t want = count - out.size() < sizeof buffer ? count - out.size() : sizeof buffer;
    long n = ReceiveSome(fd_, buffer, want);
    if (n < 0 && LastCallInterrupted()) continue;
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

Bytes RawTcpPeer::ReadFor(int quietMs) {
  Bytes out;
  for (;;) {
    // Each pass starts a new quiet period, so a steady stream keeps this going beyond quietMs.
    if (!WaitReadable(fd_, NowMs() + quietMs)) break;
    uint8_t buffer[4096];
    long n = ReceiveSome(fd_, buffer, sizeof buffer);
    if (n < 0 && LastCallInterrupted()) continue;
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

bool RawTcpPeer::WaitClosed(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    uint8_t buffer[4096];
    long n = ReceiveSome(fd_, buffer, sizeof buffer);
    if (n < 0 && LastCallInterrupted()) continue;
    // Zero is an orderly end of stream, a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return true;
  }
}

void RawTcpPeer::SetReceiveBuffer(int bytes) { SetIntOption(fd_, SOL_SOCKET, SO_RCVBUF, bytes); }

void RawTcpPeer::ShutdownWrite() { ShutdownSend(fd_); }

void RawTcpPeer::Abort() {
  // Lingering switched on with zero seconds makes the close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  CloseTcpSocket(fd_);
  // Keeps the destructor from closing the same number again, which may belong to another socket by
  // then.
  fd_ = -1;
}

uint16_t RawTcpPeer::LocalPort() const {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

RawTcpListener::RawTcpListener() {
  fd_ = OpenTcpSocket();
  sockaddr_in sa = Loopback(0);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      listen(fd_, 64) == 0) {
    socklen_t len = sizeof sa;
    // The bind asked for port 0, so the chosen port has to be read back; port_ stays 0 when an
    // earlier step failed.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
}

RawTcpListener::~RawTcpListener() {
  if (fd_ >= 0) CloseTcpSocket(fd_);
}

std::unique_ptr<RawTcpPeer> RawTcpListener::Accept(int timeoutMs) {
  if (!WaitReadable(fd_, NowMs() + timeoutMs)) return nullptr;
  int fd = AcceptTcp(fd_);
  if (fd < 0) return nullptr;
  return std::unique_ptr<RawTcpPeer>(new RawTcpPeer(fd));
}

// The socket is bound but never listens; 0 comes back when it could not be bound.
uint16_t UnusedPort() {
  int fd = OpenTcpSocket();
  sockaddr_in sa = Loopback(0);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) CloseTcpSocket(fd);
  return port;
}

}  // namespace testing_support
