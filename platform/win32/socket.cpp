// Event-select sockets on Windows Sockets 2: each call is the Winsock call of
// the same name, so the record semantics are Winsock's own.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

namespace platform {

// WSAEVENT is a kernel event handle; SocketEvent* carries it unchanged.
class SocketEvent;

namespace {

// Wraps Winsock TCP sockets and their event objects behind portable types, turning addresses to
// network byte order on the way in and to host order on the way out. SocketStartup comes before
// the other calls. A socket is tied to an event by SelectSocketEvents, WaitForSocketEvents sleeps
// on such events, and EnumNetworkEvents then tells what happened. Failures leave their reason in
// the thread's Winsock error, which SocketLastError reads. The assertions here let handles, masks
// and wait results pass through by plain casts, with no translation.
static_assert(sizeof(SocketHandle) == sizeof(SOCKET), "SOCKET is carried as is");
static_assert(kInvalidSocket == INVALID_SOCKET, "same invalid socket");
static_assert(kFdRead == FD_READ && kFdWrite == FD_WRITE && kFdOob == FD_OOB &&
                  kFdAccept == FD_ACCEPT && kFdConnect == FD_CONNECT && kFdClose == FD_CLOSE,
              "event bits are Winsock's");
static_assert(kFdReadBit == FD_READ_BIT && kFdCloseBit == FD_CLOSE_BIT &&
                  kFdConnectBit == FD_CONNECT_BIT && kFdMaxEvents == FD_MAX_EVENTS,
              "event indices are Winsock's");
static_assert(kWaitTimeout == WSA_WAIT_TIMEOUT && kWaitFailed == WSA_WAIT_FAILED &&
                  kWaitIoCompletion == WSA_WAIT_IO_COMPLETION &&
                  kMaxWaitEvents == WSA_MAXIMUM_WAIT_EVENTS,
              "wait results are Winsock's");

// Records the error for SocketLastError and returns false, so a bool function can fail in one
// statement.
bool Fail(int32_t error) {
  WSASetLastError(error);
  return false;
}

SOCKET S(SocketHandle socket) { return static_cast<SOCKET>(socket); }
WSAEVENT E(SocketEvent* event) { return reinterpret_cast<WSAEVENT>(event); }

// SocketAddressV4 is in host order: port 80 (0x0050) is stored as bytes 00 50, and address
// 0x7F000001 as 7F 00 00 01, which is 127.0.0.1.
void ToSockaddr(const SocketAddressV4& a, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(a.port);
  out->sin_addr.s_addr = htonl(a.address);
}

void FromSockaddr(const sockaddr_in& in, SocketAddressV4* out) {
  out->address = ntohl(in.sin_addr.s_addr);
  out->port = ntohs(in.sin_port);
}

}  // namespace

bool SocketStartup() {
  WSADATA data;
  // Each successful start needs its own SocketCleanup, since Winsock counts them.
  return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void SocketCleanup() { WSACleanup(); }

int32_t SocketLastError() { return WSAGetLastError(); }

SocketHandle CreateStreamSocket() {
  // Overlapped like socket()'s; not inherited, so nothing leaks into a child.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Only WSAEINVAL, the answer to an unknown flag, earns a second try; after another error the
  // invalid socket is returned with that error still set.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems without WSA_FLAG_NO_HANDLE_INHERIT.
    s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET)
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return static_cast<SocketHandle>(s);
}

bool CloseSocket(SocketHandle socket) { return closesocket(S(socket)) == 0; }

bool SetSocketOption(SocketHandle socket, SocketOption option, int32_t value) {
  int level = SOL_SOCKET;
  // Level and name start out as the keep-alive pair, so that case has nothing to set.
  int name = SO_KEEPALIVE;
  switch (option) {
    case SocketOption::kKeepAlive: break;
    case SocketOption::kReuseAddress: name = SO_REUSEADDR; break;
    case SocketOption::kNoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
  }
  int v = value;
  return setsockopt(S(socket), level, name, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool ConnectSocket(SocketHandle socket, const SocketAddressV4& address) {
  sockaddr_in sa;
  ToSockaddr(address, &sa);
  // On a non-blocking socket this normally returns false with WSAEWOULDBLOCK while the connection
  // is still under way; the outcome comes later as kFdConnect.
  return connect(S(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool BindSocket(SocketHandle socket, const SocketAddressV4& address) {
  sockaddr_in sa;
  ToSockaddr(address, &sa);
  return bind(S(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool ListenSocket(SocketHandle socket, int32_t backlog) { return listen(S(socket), backlog) == 0; }

SocketHandle AcceptSocket(SocketHandle socket, SocketAddressV4* peer) {
  sockaddr_in sa;
  int len = sizeof sa;
  // The new socket inherits the listener's event selection, so it reports to the same event until
  // SelectSocketEvents is called for it.
  SOCKET s = accept(S(socket), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  if (peer != nullptr) FromSockaddr(sa, peer);
  return static_cast<SocketHandle>(s);
}

bool GetSocketName(SocketHandle socket, SocketAddressV4* address) {
  sockaddr_in sa;
  int len = sizeof sa;
  if (getsockname(S(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  FromSockaddr(sa, address);
  return true;
}

int32_t ReceiveSocket(SocketHandle socket, void* buffer, int32_t length) {
  // A null buffer is accepted only with length 0.
  if (length < 0 || (buffer == nullptr && length > 0)) {
    Fail(WSAEFAULT);
    return -1;
  }
  int n = recv(S(socket), static_cast<char*>(buffer), length, 0);
  // Zero for a non-zero length means the peer has closed its side in order; -1 is an error,
  // including WSAEWOULDBLOCK when no data is waiting.
  return n == SOCKET_ERROR ? -1 : n;
}

int32_t SendSocket(SocketHandle socket, const void* buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) {
    Fail(WSAEFAULT);
    return -1;
  }
  int n = send(S(socket), static_cast<const char*>(buffer), length, 0);
  // On a non-blocking socket the count may be less than length, and the caller has to send the
  // rest.
  return n == SOCKET_ERROR ? -1 : n;
}

SocketEvent* CreateSocketEvent() {
  WSAEVENT e = WSACreateEvent();
  return e == WSA_INVALID_EVENT ? nullptr : reinterpret_cast<SocketEvent*>(e);
}

bool CloseSocketEvent(SocketEvent* event) { return WSACloseEvent(E(event)) != FALSE; }

bool ResetSocketEvent(SocketEvent* event) { return WSAResetEvent(E(event)) != FALSE; }

bool SelectSocketEvents(SocketHandle socket, SocketEvent* event, uint32_t mask) {
  // This also makes the socket non-blocking, and replaces the socket's earlier mask and event
  // rather than adding to them.
  return WSAEventSelect(S(socket), E(event), static_cast<long>(mask)) == 0;
}

uint32_t WaitForSocketEvents(uint32_t count, SocketEvent* const* events, uint32_t timeoutMs) {
  if (events == nullptr) {
    Fail(WSA_INVALID_PARAMETER);
    return kWaitFailed;
  }
  // The first FALSE ends the wait when one event is signalled, the last makes it non-alertable.
  return WSAWaitForMultipleEvents(count, reinterpret_cast<const WSAEVENT*>(events), FALSE,
                                  timeoutMs, FALSE);
}

bool EnumNetworkEvents(SocketHandle socket, SocketEvent* event, NetworkEvents* out) {
  if (out == nullptr) return Fail(WSAEFAULT);
  WSANETWORKEVENTS ne;
  // Passing the event resets it in the same step that copies and clears the socket's record, so
  // activity arriving between the two is not lost.
  if (WSAEnumNetworkEvents(S(socket), E(event), &ne) != 0) return false;
  out->events = static_cast<uint32_t>(ne.lNetworkEvents);
  // Codes are indexed by bit number, not by mask: the one for kFdRead is at kFdReadBit. An entry
  // means something only if its bit is set in events.
  for (int i = 0; i < kFdMaxEvents; ++i) out->errorCodes[i] = ne.iErrorCode[i];
  return true;
}

uint32_t ParseIPv4Address(const char* text) {
  if (text == nullptr) return kAddressNone;
  unsigned long a = inet_addr(text);
  if (a == INADDR_NONE) return kAddressNone;
  return ntohl(a);
}

bool LookupHostIPv4(const char* name, uint32_t* address) {
  if (name == nullptr || address == nullptr) return Fail(WSAEFAULT);
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Every resolver failure is reported as WSAHOST_NOT_FOUND, whatever its cause.
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
    return Fail(WSAHOST_NOT_FOUND);
  bool ok = false;
  // The first IPv4 entry wins; without one, *address is left untouched.
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      *address = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      ok = true;
    }
  }
  freeaddrinfo(found);
  // The error is set after the list is freed, so freeing cannot overwrite it.
  return ok ? true : Fail(WSAHOST_NOT_FOUND);
}

}  // namespace platform
