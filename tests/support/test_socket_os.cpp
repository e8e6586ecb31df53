/*
 * Gives the tests one set of socket calls over two implementations, Winsock and POSIX, chosen when
 * compiling. Failures come back as -1 or false, and the reason stays in the system's last-error
 * value, so LastCallInterrupted and LastCallInProgress must be asked before another call
 * overwrites it. On Windows only OpenTcpSocket starts the socket library, so it has to come first
 * in the process.
 */
#include "tests/support/test_socket_os.h"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace testing_support {

#ifdef _WIN32

namespace {
// The static makes WSAStartup run once per process. If it fails, the socket call that follows
// fails too, and OpenTcpSocket returns -1.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
}  // namespace

int OpenTcpSocket(bool nonBlocking) {
  StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  if (nonBlocking) SetBlocking(int(s), false);
  return int(s);
}

void CloseTcpSocket(int fd) { closesocket(SOCKET(fd)); }

void SetBlocking(int fd, bool blocking) {
  // FIONBIO switches non-blocking mode on, so the value is the reverse of `blocking`.
  u_long mode = blocking ? 0 : 1;
  ioctlsocket(SOCKET(fd), FIONBIO, &mode);
}

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(SOCKET(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) ==
         0;
}

int AcceptTcp(int listenFd) {
  SOCKET s = accept(SOCKET(listenFd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : int(s);
}

long ReceiveSome(int fd, void* buffer, size_t size) {
  return recv(SOCKET(fd), static_cast<char*>(buffer), int(size), 0);
}

long SendSome(int fd, const void* buffer, size_t size) {
  return send(SOCKET(fd), static_cast<const char*>(buffer), int(size), 0);
}

bool LastCallInterrupted() { return WSAGetLastError() == WSAEINTR; }
// Winsock reports a connect under way as WSAEWOULDBLOCK, where Linux has EINPROGRESS. A recv
// without data gives the same code, so the answer means this only after a connect.
bool LastCallInProgress() { return WSAGetLastError() == WSAEWOULDBLOCK; }

void ShutdownBoth(int fd) { shutdown(SOCKET(fd), SD_BOTH); }
void ShutdownSend(int fd) { shutdown(SOCKET(fd), SD_SEND); }

void WakeAcceptor(int* fd) {
  closesocket(SOCKET(*fd));
  *fd = -1;
}

// Closing the socket ends a blocked recv just as it ends a blocked accept.
void CloseTowardsPeer(int* fd) { WakeAcceptor(fd); }

int PollOne(int fd, short events, int timeoutMs, short* revents) {
  WSAPOLLFD p{};
  p.fd = SOCKET(fd);
  p.events = events;
  int n = WSAPoll(&p, 1, timeoutMs);
  if (revents) *revents = p.revents;
  return n < 0 ? -1 : n;
}

#else

int OpenTcpSocket(bool nonBlocking) {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

void CloseTcpSocket(int fd) { ::close(fd); }

void SetBlocking(int fd, bool blocking) {
  // The other status flags are read first and written back unchanged.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

int AcceptTcp(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A signal, or a peer that gave up before being accepted, says nothing about the listener, so
    // the wait goes on. The shutdown in WakeAcceptor gives another error and ends the loop.
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

long ReceiveSome(int fd, void* buffer, size_t size) { return ::recv(fd, buffer, size, 0); }

long SendSome(int fd, const void* buffer, size_t size) {
  return ::send(fd, buffer, size, MSG_NOSIGNAL);
}

bool LastCallInterrupted() { return errno == EINTR; }
bool LastCallInProgress() { return errno == EINPROGRESS; }

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }
void ShutdownSend(int fd) { ::shutdown(fd, SHUT_WR); }

void WakeAcceptor(int* fd) { ::shutdown(*fd, SHUT_RDWR); }

// The descriptor stays open, so its number cannot be reused while another thread still uses it;
// CloseTcpSocket must still follow.
void CloseTowardsPeer(int* fd) { ::shutdown(*fd, SHUT_RDWR); }

int PollOne(int fd, short events, int timeoutMs, short* revents) {
  pollfd p{fd, events, 0};
  int n;
  // After a signal the wait starts again with the full timeoutMs.
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (revents) *revents = p.revents;
  return n;
}

#endif

}  // namespace testing_support
