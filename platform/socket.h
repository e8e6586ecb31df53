// IPv4 stream sockets in Windows Sockets' event-select model: sockets, event
// objects, WSAEventSelect, WSAWaitForMultipleEvents and WSAEnumNetworkEvents.
// Errors are Windows Sockets error numbers, read with SocketLastError() on the
// thread that made the failed call. Every function may be called from any
// thread; a select made on one thread wakes a wait on another.
#ifndef TRELVAN_PLATFORM_SOCKET_H_
#define TRELVAN_PLATFORM_SOCKET_H_

#include <cstdint>

namespace platform {

// SOCKET. On POSIX handles are never reused within a process; Windows may
// reuse the value of a closed socket.
using SocketHandle = uintptr_t;
constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);

// An IPv4 endpoint (sockaddr_in), both values in host byte order:
// 127.0.0.1 is 0x7F000001.
struct SocketAddressV4 {
  uint32_t address = 0;
  uint16_t port = 0;
};

// INADDR_NONE, what ParseIPv4Address gives for text that is no address.
constexpr uint32_t kAddressNone = 0xFFFFFFFFu;

// Network event bits (FD_*) and their indices in NetworkEvents::errorCodes.
enum : uint32_t {
  kFdRead = 0x01,
  kFdWrite = 0x02,
  kFdOob = 0x04,
  kFdAccept = 0x08,
  kFdConnect = 0x10,
  kFdClose = 0x20,
};
enum : int {
  kFdReadBit = 0,
  kFdWriteBit = 1,
  kFdOobBit = 2,
  kFdAcceptBit = 3,
  kFdConnectBit = 4,
  kFdCloseBit = 5,
  kFdMaxEvents = 10,
};

// WSANETWORKEVENTS.
struct NetworkEvents {
  uint32_t events = 0;
  int32_t errorCodes[kFdMaxEvents] = {};
};

// Windows Sockets error numbers.
enum : int32_t {
  kWsaInvalidHandle = 6,
  kWsaInvalidParameter = 87,
  kWsaEIntr = 10004,
  kWsaEBadF = 10009,
  kWsaEAcces = 10013,
  kWsaEFault = 10014,
  kWsaEInval = 10022,
  kWsaEMFile = 10024,
  kWsaEWouldBlock = 10035,
  kWsaEInProgress = 10036,
  kWsaEAlready = 10037,
  kWsaENotSock = 10038,
  kWsaEMsgSize = 10040,
  kWsaEOpNotSupp = 10045,
  kWsaEAfNoSupport = 10047,
  kWsaEAddrInUse = 10048,
  kWsaEAddrNotAvail = 10049,
  kWsaENetDown = 10050,
  kWsaENetUnreach = 10051,
  kWsaENetReset = 10052,
  kWsaEConnAborted = 10053,
  kWsaEConnReset = 10054,
  kWsaENoBufs = 10055,
  kWsaEIsConn = 10056,
  kWsaENotConn = 10057,
  kWsaEShutdown = 10058,
  kWsaETimedOut = 10060,
  kWsaEConnRefused = 10061,
  kWsaEHostDown = 10064,
  kWsaEHostUnreach = 10065,
  kWsaHostNotFound = 11001,
};

// Results of WaitForSocketEvents besides the index of a signalled event.
enum : uint32_t {
  kWaitIoCompletion = 0xC0,
  kWaitTimeout = 0x102,
  kWaitFailed = 0xFFFFFFFFu,
};
// WSA_INFINITE, and WSA_MAXIMUM_WAIT_EVENTS.
constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
constexpr uint32_t kMaxWaitEvents = 64;

// WSAEVENT: a manual-reset event object.
class SocketEvent;

enum class SocketOption {
  kKeepAlive,     // SOL_SOCKET SO_KEEPALIVE
  kReuseAddress,  // SOL_SOCKET SO_REUSEADDR
  kNoDelay,       // IPPROTO_TCP TCP_NODELAY
};

// WSAStartup asking for version 2.0; false when sockets are unavailable.
// Each successful call is matched by one SocketCleanup.
bool SocketStartup();
void SocketCleanup();

// WSAGetLastError: the error of this thread's last failed call.
int32_t SocketLastError();

// socket(AF_INET, SOCK_STREAM, IPPROTO_TCP): a blocking socket that no child
// process inherits. kInvalidSocket on failure.
SocketHandle CreateStreamSocket();

// closesocket: also cancels its event selection. False for an unknown handle.
bool CloseSocket(SocketHandle socket);

// setsockopt with an int value. False on failure.
bool SetSocketOption(SocketHandle socket, SocketOption option, int32_t value);

// connect. A socket with an event selection is non-blocking: the connect then
// fails with kWsaEWouldBlock and completes later as an FD_CONNECT.
bool ConnectSocket(SocketHandle socket, const SocketAddressV4& address);

// bind, listen. False on failure.
bool BindSocket(SocketHandle socket, const SocketAddressV4& address);
bool ListenSocket(SocketHandle socket, int32_t backlog);

// accept: the new socket shares the listening socket's event selection and
// blocking mode, as on Windows. kInvalidSocket on failure (kWsaEWouldBlock
// when nothing waits on a non-blocking socket); *peer is set on success.
SocketHandle AcceptSocket(SocketHandle socket, SocketAddressV4* peer);

// getsockname.
bool GetSocketName(SocketHandle socket, SocketAddressV4* address);

// recv: the bytes read, 0 when the peer has closed, -1 on failure.
int32_t ReceiveSocket(SocketHandle socket, void* buffer, int32_t length);

// send: the bytes sent (possibly fewer than asked), -1 on failure. Never
// raises a signal on a broken connection.
int32_t SendSocket(SocketHandle socket, const void* buffer, int32_t length);

// WSACreateEvent: a new event object, not signalled; null on failure. Closed
// with CloseSocketEvent.
SocketEvent* CreateSocketEvent();
bool CloseSocketEvent(SocketEvent* event);
// WSAResetEvent.
bool ResetSocketEvent(SocketEvent* event);

// WSAEventSelect: associates the socket with the event for the events of
// `mask`, makes it non-blocking, clears its record of network events and
// records at once those of `mask` whose conditions already hold.
bool SelectSocketEvents(SocketHandle socket, SocketEvent* event, uint32_t mask);

// WSAWaitForMultipleEvents, waiting for any, not alertable: the index of the
// lowest signalled event, kWaitTimeout, or kWaitFailed (more than
// kMaxWaitEvents events, none, or an unknown one).
uint32_t WaitForSocketEvents(uint32_t count, SocketEvent* const* events, uint32_t timeoutMs);

// WSAEnumNetworkEvents: hands out and clears the socket's record of network
// events, and resets `event` when it is not null.
bool EnumNetworkEvents(SocketHandle socket, SocketEvent* event, NetworkEvents* out);

// inet_addr: a dotted address in host byte order, or kAddressNone.
uint32_t ParseIPv4Address(const char* text);

// gethostbyname: the first IPv4 address of the name in host byte order.
// False when the name has none.
bool LookupHostIPv4(const char* name, uint32_t* address);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_SOCKET_H_
