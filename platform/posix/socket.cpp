// Event-select sockets over poll. Every socket keeps Windows Sockets' record
// of network events: a condition is recorded once and then stays quiet until
// the call that re-enables it (recv for FD_READ, accept for FD_ACCEPT, a send
// that would block for FD_WRITE). Waiting threads poll only for conditions
// that could still be recorded, and each has an eventfd that any change made
// on another thread writes to, so a select there wakes the wait.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/clock.h"

namespace platform {

// A flag that stays set until ResetSocketEvent or EnumNetworkEvents clears it; a wait that returns
// because of it leaves it set. Several sockets may share one event. The flag is read and written
// under g_lock.
class SocketEvent {
 public:
  bool signalled = false;
};

namespace {

// Each thread has its own value. Successful calls do not reset it, so it means something only
// right after a call that failed.
thread_local int32_t t_lastError = 0;

int32_t MapErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return kWsaEIntr;
    case EBADF: return kWsaENotSock;
    case EACCES:
    case EPERM: return kWsaEAcces;
    case EFAULT: return kWsaEFault;
    case EINVAL: return kWsaEInval;
    case EMFILE:
    case ENFILE: return kWsaEMFile;
    case EAGAIN: return kWsaEWouldBlock;
    // A non-blocking connect that has started gives EINPROGRESS, which Windows Sockets reports as
    // "would block".
    case EINPROGRESS: return kWsaEWouldBlock;
    case EALREADY: return kWsaEAlready;
    case ENOTSOCK: return kWsaENotSock;
    case EMSGSIZE: return kWsaEMsgSize;
    case EOPNOTSUPP: return kWsaEOpNotSupp;
    case EAFNOSUPPORT: return kWsaEAfNoSupport;
    case EADDRINUSE: return kWsaEAddrInUse;
    case EADDRNOTAVAIL: return kWsaEAddrNotAvail;
    case ENETDOWN: return kWsaENetDown;
    case ENETUNREACH: return kWsaENetUnreach;
    case ENETRESET: return kWsaENetReset;
    case ECONNABORTED: return kWsaEConnAborted;
    // A reset whose error was already collected shows as EPIPE here.
    case ECONNRESET:
    case EPIPE: return kWsaEConnReset;
    case ENOBUFS:
    case ENOMEM: return kWsaENoBufs;
    case EISCONN: return kWsaEIsConn;
    case ENOTCONN: return kWsaENotConn;
    case ESHUTDOWN: return kWsaEShutdown;
    case ETIMEDOUT: return kWsaETimedOut;
    case ECONNREFUSED: return kWsaEConnRefused;
    case EHOSTDOWN: return kWsaEHostDown;
    case EHOSTUNREACH: return kWsaEHostUnreach;
    default: return kWsaEInval;
  }
}

bool FailErrno(int e) {
  t_lastError = MapErrno(e);
  return false;
}

bool Fail(int32_t error) {
  t_lastError = error;
  return false;
}

// The state behind one handle, guarded by g_lock. The record owns neither the event nor the memory
// it lives in: CloseSocket deletes it and closes fd.
struct SocketRecord {
  int fd = -1;
  // Borrowed. CloseSocketEvent sets it to null in each record that holds it before deleting the
  // event.
  SocketEvent* event = nullptr;
  uint32_t mask = 0;
  bool nonBlocking = false;
  bool listening = false;
  bool connecting = false;
  bool connected = false;
  // A finished connect not yet recorded (FD_CONNECT was not selected).
  bool connectNotice = false;
  int32_t connectError = 0;
  // Cleared when FD_READ is recorded; set again by ReceiveSocket, whatever recv returned, and by a
  // new selection.
  bool readEnabled = true;
  bool acceptEnabled = true;
  // True while FD_WRITE is owed: after a connect, an accept, a send that took less than asked or
  // would block, or a new selection of FD_WRITE.
  bool writeArmed = false;
  bool peerClosed = false;
  int32_t closeError = 0;
  // FD_CLOSE is recorded at most once, and never after a failed connect.
  bool closeNoticed = false;
  // Bits waiting for EnumNetworkEvents, with the error of bit b in errors[b].
  uint32_t recorded = 0;
  int32_t errors[kFdMaxEvents] = {};
};

// Guards the tables, the records and the event flags. It is released around calls that may block,
// so code that comes back from one must look its handle up again. It is not recursive: FdOf and
// Register take it themselves and must not be called with it held.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<SocketHandle, SocketRecord*>* g_sockets = nullptr;
std::set<SocketEvent*>* g_events = nullptr;
std::vector<int>* g_waiters = nullptr;
// Handles are counted up rather than being descriptors. The kernel soon reuses a closed
// descriptor's number, but a closed handle is simply not found, so a second Find after a blocking
// call does not hit a newer socket.
SocketHandle g_nextHandle = 1;

class Guard {
 public:
  Guard() { pthread_mutex_lock(&g_lock); }
  ~Guard() { pthread_mutex_unlock(&g_lock); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Requires g_lock.
void EnsureTables() {
  if (g_sockets == nullptr) {
    g_sockets = new std::map<SocketHandle, SocketRecord*>();
    g_events = new std::set<SocketEvent*>();
    g_waiters = new std::vector<int>();
  }
}

// Requires g_lock. The pointer is good only while the lock is held, since CloseSocket on another
// thread deletes the record.
SocketRecord* Find(SocketHandle socket) {
  EnsureTables();
  auto it = g_sockets->find(socket);
  return it == g_sockets->end() ? nullptr : it->second;
}

// Requires g_lock. Makes each waiter's poll return, after which it rebuilds its list from the
// records. The eventfds do not block: should a counter be full, the write fails, but the
// descriptor is readable already and the waiter still wakes.
void WakeWaiters() {
  if (g_waiters == nullptr) return;
  for (int fd : *g_waiters) {
    uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
}

// Requires g_lock. Waiters are woken only when the flag goes from clear to set; while it is set, a
// waiter sees it on its next check anyway.
void Record(SocketRecord* r, int bit, int32_t error) {
  r->recorded |= 1u << bit;
  r->errors[bit] = error;
  if (r->event != nullptr && !r->event->signalled) {
    r->event->signalled = true;
    WakeWaiters();
  }
}

// Reading SO_ERROR also clears it, so the caller has to keep the result: a second call gives 0.
int SoError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int Available(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Brings the record up to date with what poll reported (0: nothing new) and
// records the selected conditions that hold and are enabled.
void Update(SocketRecord* r, short revents) {
  // poll reports a finished connect as writable or as an error; SO_ERROR tells which it was.
  // Success also arms FD_WRITE, so one call can record both FD_CONNECT and FD_WRITE if both are
  // selected.
  if (r->connecting && (revents & (POLLOUT | POLLERR | POLLHUP))) {
    int err = SoError(r->fd);
    r->connecting = false;
    r->connectNotice = true;
    r->connectError = MapErrno(err);
    if (err == 0) {
      r->connected = true;
      r->writeArmed = true;
    } else {
      r->closeNoticed = true;
    }
  }
  if (r->connectNotice && (r->mask & kFdConnect)) {
    r->connectNotice = false;
    Record(r, kFdConnectBit, r->connectError);
  }
  if (r->listening) {
    if ((revents & POLLIN) && r->acceptEnabled && (r->mask & kFdAccept)) {
      r->acceptEnabled = false;
      Record(r, kFdAcceptBit, 0);
    }
    return;
  }
  if (!r->connected) return;
  if (revents & POLLERR) {
    int err = SoError(r->fd);
    // recv may have collected the error already, and then SO_ERROR is 0. The closeError stored by
    // ReceiveSocket must not be overwritten with that.
    if (err != 0) {
      r->peerClosed = true;
      r->closeError = MapErrno(err);
    }
  }
  if (revents & (POLLHUP | POLLRDHUP)) r->peerClosed = true;
  int avail = -1;
  // After the peer has closed, the count is asked for even without POLLIN, because Interest no
  // longer polls for it. Say 100 bytes arrive and then the end: FD_READ is recorded and FD_CLOSE
  // held back. A recv of 60 leaves 40, so FD_READ comes again; a recv of those 40 leaves 0, and
  // FD_CLOSE follows.
  if ((revents & POLLIN) || r->peerClosed) avail = Available(r->fd);
  if ((revents & POLLIN) && avail == 0) r->peerClosed = true;
  if (avail > 0 && r->readEnabled && (r->mask & kFdRead)) {
    r->readEnabled = false;
    Record(r, kFdReadBit, 0);
  }
  // Windows reports a graceful close only once the data before it is read.
  if (r->peerClosed && !r->closeNoticed && (r->mask & kFdClose) &&
      (avail == 0 || r->closeError != 0)) {
    r->closeNoticed = true;
    Record(r, kFdCloseBit, r->closeError);
  }
  // This needs a real POLLOUT, so a call with revents 0 does not record FD_WRITE.
  if ((revents & POLLOUT) && r->writeArmed && (r->mask & kFdWrite)) {
    r->writeArmed = false;
    Record(r, kFdWriteBit, 0);
  }
}

// What a waiter polls this socket for: only what could still be recorded.
short Interest(const SocketRecord* r) {
  if (r->listening) return (r->acceptEnabled && (r->mask & kFdAccept)) ? POLLIN : 0;
  // Polled even when FD_CONNECT is not selected, so that the end of the connect is noticed and
  // kept in connectNotice for a later selection.
  if (r->connecting) return POLLOUT;
  if (!r->connected) return 0;
  short ev = 0;
  // Once the peer has closed no data arrives; Update checks what is left
  // directly, since an end of stream would keep poll ready forever.
  if (!r->peerClosed) {
    // Left out while FD_READ is disabled: unread data would make poll return at once, over and
    // over, with nothing to record.
    if (r->readEnabled && (r->mask & kFdRead)) ev |= POLLIN;
    if (!r->closeNoticed && (r->mask & kFdClose)) ev |= POLLRDHUP;
  }
  if (r->writeArmed && (r->mask & kFdWrite)) ev |= POLLOUT;
  return ev;
}

// Checks the socket's conditions now, without waiting.
void PollNow(SocketRecord* r) {
  // Asks for everything, whatever is selected; Update does the filtering. The zero timeout is what
  // allows this to run with g_lock held.
  pollfd p{r->fd, static_cast<short>(POLLIN | POLLOUT | POLLRDHUP), 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  Update(r, n > 0 ? p.revents : 0);
}

// The calling thread's wake-up descriptor, closed when the thread ends.
struct WakeFd {
  int fd = -1;
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
};
// Made by the thread's first wait and reused by later ones.
thread_local WakeFd t_wake;

bool ToSockaddr(const SocketAddressV4& a, sockaddr_in* out) {
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(a.port);
  out->sin_addr.s_addr = htonl(a.address);
  return true;
}

void FromSockaddr(const sockaddr_in& in, SocketAddressV4* out) {
  out->address = ntohl(in.sin_addr.s_addr);
  out->port = ntohs(in.sin_port);
}

// The descriptor of a known socket, or -1 with kWsaENotSock.
int FdOf(SocketHandle socket) {
  Guard g;
  SocketRecord* r = Find(socket);
  if (r == nullptr) {
    t_lastError = kWsaENotSock;
    return -1;
  }
  return r->fd;
}

// Takes over the record. AcceptSocket repeats these steps itself because it already holds g_lock.
SocketHandle Register(SocketRecord* r) {
  Guard g;
  EnsureTables();
  SocketHandle h = g_nextHandle++;
  (*g_sockets)[h] = r;
  return h;
}

}  // namespace

bool SocketStartup() { return true; }
// Closes nothing: sockets and events last until their own close calls.
void SocketCleanup() {}

int32_t SocketLastError() { return t_lastError; }

// The socket starts out blocking; SelectSocketEvents is what makes it non-blocking.
SocketHandle CreateStreamSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    FailErrno(errno);
    return kInvalidSocket;
  }
  auto* r = new SocketRecord();
  r->fd = fd;
  return Register(r);
}

bool CloseSocket(SocketHandle socket) {
  int fd;
  {
    Guard g;
    SocketRecord* r = Find(socket);
    if (r == nullptr) return Fail(kWsaENotSock);
    fd = r->fd;
    g_sockets->erase(socket);
    delete r;
    // A waiter may be polling this descriptor; waking it makes it build a list without the socket.
    WakeWaiters();
  }
  // close is not retried: the descriptor is gone even when it reports EINTR.
  close(fd);
  return true;
}

bool SetSocketOption(SocketHandle socket, SocketOption option, int32_t value) {
  int fd = FdOf(socket);
  if (fd < 0) return false;
  int v = value;
  // The defaults are those for keep-alive; the other options replace what differs.
  int level = SOL_SOCKET;
  int name = SO_KEEPALIVE;
  switch (option) {
    case SocketOption::kKeepAlive: break;
    case SocketOption::kReuseAddress: name = SO_REUSEADDR; break;
    case SocketOption::kNoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
  }
  if (setsockopt(fd, level, name, &v, sizeof v) != 0) return FailErrno(errno);
  return true;
}

// On a non-blocking socket this returns false with kWsaEWouldBlock even if the connect succeeded
// at once; the outcome comes through FD_CONNECT. On a blocking socket the return value is the
// outcome and no FD_CONNECT is recorded. The lock is not held during connect, which may take long.
bool ConnectSocket(SocketHandle socket, const SocketAddressV4& address) {
  int fd;
  bool nonBlocking;
  {
    Guard g;
    SocketRecord* r = Find(socket);
    if (r == nullptr) return Fail(kWsaENotSock);
    if (r->connected || r->connecting) return Fail(r->connected ? kWsaEIsConn : kWsaEAlready);
    fd = r->fd;
    nonBlocking = r->nonBlocking;
  }
  sockaddr_in sa;
  ToSockaddr(address, &sa);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = rc == 0 ? 0 : errno;
  if (err == EINTR && !nonBlocking) {
    // The connect goes on in the background; wait for its end.
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    err = SoError(fd);
  }
  Guard g;
  SocketRecord* r = Find(socket);
  if (r == nullptr) return Fail(kWsaENotSock);
  if (nonBlocking && (err == 0 || err == EINPROGRESS || err == EINTR)) {
    // Windows always completes a non-blocking connect through FD_CONNECT.
    if (err == 0) {
      r->connected = true;
      r->writeArmed = true;
      r->connectNotice = true;
      r->connectError = 0;
      // Records FD_CONNECT now if it is selected. FD_WRITE stays armed until a poll reports
      // POLLOUT.
      Update(r, 0);
    } else {
      r->connecting = true;
    }
    WakeWaiters();
    return Fail(kWsaEWouldBlock);
  }
  if (err != 0) return FailErrno(err);
  r->connected = true;
  r->writeArmed = true;
  WakeWaiters();
  return true;
}

bool BindSocket(SocketHandle socket, const SocketAddressV4& address) {
  int fd = FdOf(socket);
  if (fd < 0) return false;
  sockaddr_in sa;
  ToSockaddr(address, &sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return FailErrno(errno);
  return true;
}

bool ListenSocket(SocketHandle socket, int32_t backlog) {
  int fd = FdOf(socket);
  if (fd < 0) return false;
  if (listen(fd, backlog < 0 ? 0 : backlog) != 0) return FailErrno(errno);
  Guard g;
  SocketRecord* r = Find(socket);
  if (r == nullptr) return Fail(kWsaENotSock);
  r->listening = true;
  // Waiters must start polling this socket for connections.
  WakeWaiters();
  return true;
}

SocketHandle AcceptSocket(SocketHandle socket, SocketAddressV4* peer) {
  int fd;
  bool nonBlocking;
  {
    Guard g;
    SocketRecord* r = Find(socket);
    if (r == nullptr) {
      Fail(kWsaENotSock);
      return kInvalidSocket;
    }
    if (!r->listening) {
      Fail(kWsaEInval);
      return kInvalidSocket;
    }
    fd = r->fd;
    nonBlocking = r->nonBlocking;
  }
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  int nfd;
  do {
    len = sizeof sa;
    nfd = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len,
                  SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  } while (nfd < 0 && errno == EINTR);
  int err = nfd < 0 ? errno : 0;
  Guard g;
  SocketRecord* r = Find(socket);
  if (r != nullptr) {
    // Enabled again even when accept failed. With two clients queued, the first accept leaves one,
    // so PollNow records FD_ACCEPT a second time.
    r->acceptEnabled = true;
    PollNow(r);
    // The lock is held until the function returns, so a woken waiter cannot rebuild its list
    // before the new socket is in the table.
    WakeWaiters();
  }
  if (nfd < 0) {
    FailErrno(err);
    return kInvalidSocket;
  }
  auto* a = new SocketRecord();
  a->fd = nfd;
  a->connected = true;
  a->writeArmed = true;
  a->nonBlocking = nonBlocking;
  // As in Windows Sockets, the new socket takes over the listener's event and selection. If the
  // listener was closed meanwhile, it starts with none.
  if (r != nullptr) {
    a->event = r->event;
    a->mask = r->mask;
  }
  if (peer != nullptr) FromSockaddr(sa, peer);
  EnsureTables();
  SocketHandle h = g_nextHandle++;
  (*g_sockets)[h] = a;
  // Data may have arrived before the accept; this records it, and the first FD_WRITE, if they are
  // selected.
  PollNow(a);
  return h;
}

bool GetSocketName(SocketHandle socket, SocketAddressV4* address) {
  int fd = FdOf(socket);
  if (fd < 0) return false;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailErrno(errno);
  FromSockaddr(sa, address);
  return true;
}

int32_t ReceiveSocket(SocketHandle socket, void* buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) {
    Fail(kWsaEFault);
    return -1;
  }
  int fd = FdOf(socket);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = recv(fd, buffer, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  Guard g;
  SocketRecord* r = Find(socket);
  if (r != nullptr) {
    r->readEnabled = true;
    // A recv of length 0 also returns 0, and that says nothing about the end of the stream.
    if (n == 0 && length > 0) r->peerClosed = true;
    if (n < 0 && err != EAGAIN) {
      r->peerClosed = true;
      // recv has taken the error off the socket, so it is kept here for FD_CLOSE. The first error
      // stays.
      if (r->closeError == 0) r->closeError = MapErrno(err);
    }
    // Records FD_READ again if bytes are left: with 100 waiting and 40 read, the remaining 60
    // bring a new event.
    PollNow(r);
    WakeWaiters();
  }
  if (n < 0) {
    FailErrno(err);
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t SendSocket(SocketHandle socket, const void* buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) {
    Fail(kWsaEFault);
    return -1;
  }
  int fd = FdOf(socket);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a connection that has gone would raise SIGPIPE, which ends
    // the process by default.
    n = send(fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  // A failed send counts only if it would have blocked, a successful one only if it was short: 600
  // of 1000 bytes taken arms FD_WRITE, and the call still returns 600.
  if (n < 0 ? err == EAGAIN : n < length) {
    // FD_WRITE comes again once the socket can take more.
    Guard g;
    SocketRecord* r = Find(socket);
    if (r != nullptr) {
      r->writeArmed = true;
      WakeWaiters();
    }
  }
  if (n < 0) {
    FailErrno(err);
    return -1;
  }
  return static_cast<int32_t>(n);
}

SocketEvent* CreateSocketEvent() {
  Guard g;
  EnsureTables();
  auto* e = new SocketEvent();
  // The set tells live events from others. Callers' pointers are looked up in it before they are
  // dereferenced.
  g_events->insert(e);
  return e;
}

bool CloseSocketEvent(SocketEvent* event) {
  Guard g;
  EnsureTables();
  if (g_events->erase(event) == 0) return Fail(kWsaInvalidHandle);
  for (auto& entry : *g_sockets) {
    if (entry.second->event == event) entry.second->event = nullptr;
  }
  delete event;
  // A thread waiting on this event finds it missing from the set and returns kWaitFailed.
  WakeWaiters();
  return true;
}

bool ResetSocketEvent(SocketEvent* event) {
  Guard g;
  EnsureTables();
  if (g_events->count(event) == 0) return Fail(kWsaInvalidHandle);
  // Only the flag is cleared. Conditions already recorded stay until EnumNetworkEvents fetches
  // them, and do not set the flag again by themselves.
  event->signalled = false;
  return true;
}

// Replaces the socket's earlier selection. The socket becomes non-blocking and stays so, even when
// event is null or mask is 0.
bool SelectSocketEvents(SocketHandle socket, SocketEvent* event, uint32_t mask) {
  int fd;
  {
    Guard g;
    SocketRecord* r = Find(socket);
    if (r == nullptr) return Fail(kWsaENotSock);
    if (event != nullptr && g_events->count(event) == 0) return Fail(kWsaInvalidHandle);
    fd = r->fd;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno(errno);
  Guard g;
  SocketRecord* r = Find(socket);
  if (r == nullptr) return Fail(kWsaENotSock);
  r->nonBlocking = true;
  r->event = event;
  r->mask = mask;
  // A connect or close recorded but not yet handed out has still happened:
  // the new selection records it again instead of losing it.
  if (r->recorded & kFdConnect) r->connectNotice = true;
  if (r->recorded & kFdClose) r->closeNoticed = false;
  r->recorded = 0;
  memset(r->errors, 0, sizeof r->errors);
  // Data or connections already waiting count as new for this selection, and the PollNow below
  // records them.
  r->readEnabled = true;
  r->acceptEnabled = true;
  // Selecting FD_WRITE on a connected socket that can take data records it.
  if ((mask & kFdWrite) && r->connected) r->writeArmed = true;
  PollNow(r);
  WakeWaiters();
  return true;
}

// Returns the index of a signalled event, kWaitTimeout or kWaitFailed. Each round checks the flags
// under the lock, then polls without it the sockets tied to these events, and feeds the results to
// Update, which may set a flag for the next round to find.
uint32_t WaitForSocketEvents(uint32_t count, SocketEvent* const* events, uint32_t timeoutMs) {
  if (count == 0 || count > kMaxWaitEvents || events == nullptr) {
    Fail(kWsaInvalidParameter);
    return kWaitFailed;
  }
  if (t_wake.fd < 0) {
    t_wake.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t_wake.fd < 0) {
      FailErrno(errno);
      return kWaitFailed;
    }
  }
  // A fixed end time, so wake-ups in between do not lengthen the wait; -1 stands for no end.
  const int64_t deadline = timeoutMs == kWaitInfinite ? -1 : MonotonicMilliseconds() + timeoutMs;
  {
    Guard g;
    EnsureTables();
    for (uint32_t i = 0; i < count; ++i) {
      if (g_events->count(events[i]) == 0) {
        Fail(kWsaInvalidHandle);
        return kWaitFailed;
      }
    }
    g_waiters->push_back(t_wake.fd);
  }
  std::vector<pollfd> fds;
  std::vector<SocketHandle> polled;
  uint32_t result = kWaitTimeout;
  for (;;) {
    {
      Guard g;
      uint64_t drained;
      // Drained under the lock and before the records are read. Writers hold the same lock, so any
      // later change leaves the descriptor readable and the poll below returns at once.
      while (read(t_wake.fd, &drained, sizeof drained) > 0) {
      }
      fds.clear();
      polled.clear();
      fds.push_back(pollfd{t_wake.fd, POLLIN, 0});
      bool valid = true;
      // Checked again each round: an event may have been closed during the poll, and its flag must
      // not be read then.
      for (uint32_t i = 0; i < count && valid; ++i) valid = g_events->count(events[i]) != 0;
      if (!valid) {
        Fail(kWsaInvalidHandle);
        result = kWaitFailed;
      } else {
        for (auto& entry : *g_sockets) {
          SocketRecord* r = entry.second;
          if (r->event == nullptr ||
              std::find(events, events + count, r->event) == events + count) {
            continue;
          }
          // Records what needs no poll result, such as a close whose last data has been read. This
          // comes before the flags are checked, so such an event ends the wait in this same round.
          Update(r, 0);
          short ev = Interest(r);
          if (ev == 0) continue;
          fds.push_back(pollfd{r->fd, ev, 0});
          polled.push_back(entry.first);
        }
        // The lowest index wins: with events 2 and 5 set, the result is 2.
        for (uint32_t i = 0; i < count; ++i) {
          if (events[i]->signalled) {
            result = i;
            break;
          }
        }
      }
      // kWaitTimeout doubles as "nothing yet". Since the flags are checked before the clock, a set
      // event wins over a deadline that has passed.
      if (result != kWaitTimeout) break;
    }
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - MonotonicMilliseconds();
      if (left <= 0) break;
      // poll takes an int, so one call waits at most 2^30 ms, about 12 days. A timeout of
      // 2,000,000,000 ms takes a poll of 1,073,741,824 ms and then another for the rest.
      wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    int n = poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) {
      FailErrno(errno);
      result = kWaitFailed;
      break;
    }
    if (n > 0) {
      Guard g;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // fds[0] is the wake-up descriptor, so fds[i] belongs to polled[i - 1]. The handle is
        // looked up again because the socket may have been closed during the poll.
        SocketRecord* r = Find(polled[i - 1]);
        if (r != nullptr) Update(r, fds[i].revents);
      }
    }
  }
  Guard g;
  // Each way out of the loop passes here. The descriptor has to leave the list before the thread
  // ends and closes it, or WakeWaiters would write to a closed or reused number.
  auto it = std::find(g_waiters->begin(), g_waiters->end(), t_wake.fd);
  if (it != g_waiters->end()) g_waiters->erase(it);
  return result;
}

bool EnumNetworkEvents(SocketHandle socket, SocketEvent* event, NetworkEvents* out) {
  if (out == nullptr) return Fail(kWsaEFault);
  Guard g;
  SocketRecord* r = Find(socket);
  if (r == nullptr) return Fail(kWsaENotSock);
  if (event != nullptr && g_events->count(event) == 0) return Fail(kWsaInvalidHandle);
  out->events = r->recorded;
  memcpy(out->errorCodes, r->errors, sizeof out->errorCodes);
  // Fetching and clearing happen under one lock, so no condition is lost in between. Nothing is
  // enabled again here: FD_READ, for instance, stays quiet until a recv.
  r->recorded = 0;
  memset(r->errors, 0, sizeof r->errors);
  if (event != nullptr) event->signalled = false;
  return true;
}

uint32_t ParseIPv4Address(const char* text) {
  if (text == nullptr) return kAddressNone;
  in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE) return kAddressNone;
  return ntohl(a);
}

bool LookupHostIPv4(const char* name, uint32_t* address) {
  if (name == nullptr || address == nullptr) return Fail(kWsaEFault);
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // May wait for a name server, so g_lock is not held. Any failure is reported as
  // kWsaHostNotFound.
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
    return Fail(kWsaHostNotFound);
  }
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      *address = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      ok = true;
    }
  }
  freeaddrinfo(found);
  return ok ? true : Fail(kWsaHostNotFound);
}

}  // namespace platform
