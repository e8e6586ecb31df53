// The few socket calls the test servers and peers make, for Linux and for
// Windows Sockets, so that the same stand-ins serve both test builds.
// Descriptors are ints on both (a 32-bit SOCKET fits). Thread-safe.
#ifndef TRELVAN_TESTS_SUPPORT_TEST_SOCKET_OS_H_
#define TRELVAN_TESTS_SUPPORT_TEST_SOCKET_OS_H_

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace testing_support {

// An IPv4 stream socket, or -1. Starts Windows Sockets on first use.
int OpenTcpSocket(bool nonBlocking = false);
void CloseTcpSocket(int fd);
void SetBlocking(int fd, bool blocking);
bool SetIntOption(int fd, int level, int name, int value);

// accept: the new socket, or -1.
int AcceptTcp(int listenFd);

// recv and send (never raising SIGPIPE): bytes moved, 0 at end of stream,
// -1 on failure.
long ReceiveSome(int fd, void* buffer, size_t size);
long SendSome(int fd, const void* buffer, size_t size);

// Whether the last failed call was interrupted and may be retried; whether
// a non-blocking connect is still under way.
bool LastCallInterrupted();
bool LastCallInProgress();

// Shuts both directions, or sending only.
void ShutdownBoth(int fd);
void ShutdownSend(int fd);

// Closes the connection towards the peer and makes a recv blocked on it
// return: a shutdown on Linux (fd stays open); on Windows only closing does
// it, and *fd becomes -1.
void CloseTowardsPeer(int* fd);

// Makes an accept blocked on the listening socket return: a shutdown on
// Linux; on Windows only closing does it, and *fd becomes -1.
void WakeAcceptor(int* fd);

// Waits up to timeoutMs for `events` (POLLIN, POLLOUT) on fd: 1 ready,
// 0 time-out, -1 failure; *revents gets what happened.
int PollOne(int fd, short events, int timeoutMs, short* revents = nullptr);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_TEST_SOCKET_OS_H_
