/*
 * Opens client connections and listening hosts, waits on their socket events and passes each event
 * to its socket, and keeps the list of banned addresses. The lists hosts_ and connections_ say
 * what belongs to the set; the waiting uses a table built from them, which is rebuilt once dirty_
 * reports a change. Events, timeouts and the regular clearing of bans are handled inside Process,
 * so a caller has to keep calling it. The set's re-entrant lock guards the table, while the bans
 * have a lock of their own.
 */
#include "login/tcpnet/tcpnet_set.h"

#include <new>

#include "foundation/time_source.h"
#include "login/tcpnet/tcpnet_address.h"
#include "login/tcpnet/tcpnet_connection.h"
#include "login/tcpnet/tcpnet_host.h"
#include "login/tcpnet/tcpnet_message.h"

TCPNETHandle<iTCPNETSet> CreateTCPNETSet() { return TCPNETHandle<iTCPNETSet>(new TCPNETSet()); }

TCPNETSet::TCPNETSet() : started_(platform::SocketStartup()), timer_(Clock::CreateWin32Timer()) {}

TCPNETSet::~TCPNETSet() {
  // Winsock counts startups, so only one that succeeded may be paired with a cleanup.
  if (started_) platform::SocketCleanup();
  delete timer_;
  sockets_.clear();
  events_.clear();
}

void TCPNETSet::SetLogger(Logger::iLogger* logger) {
  TCPNETLock lock(this);
  logger_.store(logger);
}

// Hosts and connections are counted together because each takes one place in the same wait, which
// accepts no more than kMaxWaitEvents.
bool TCPNETSet::HasRoom() {
  TCPNETLock lock(this);
  return static_cast<uint32_t>(hosts_.Count() + connections_.Count()) < platform::kMaxWaitEvents;
}

// Starts a connect and returns without waiting for it; the outcome arrives later as a connect
// event in OSProcess. Until the connection object exists, the socket and its event belong to this
// function, so each failure path closes what has been created so far and returns an empty handle.
TCPNETHandle<iTCPNETConnection> TCPNETSet::ConnectClientSocket(const char* host, uint16_t port,
                                                               iTCPNETCallback* callback) {
  if (!HasRoom()) {
    LogLine(1, "%hs [%hs:%d] Socket set is full.\n", "TCPNETSet::ConnectClientSocket", host, port);
    return TCPNETHandle<iTCPNETConnection>();
  }
  platform::SocketAddressV4 address;
  if (!ResolveAddress(host, port, &address)) {
    LogLine(2, "SocketSet::ConnectClientSocket failed to resolve address for [%hs:%d]\n", host,
            port);
    return TCPNETHandle<iTCPNETConnection>();
  }
  platform::SocketHandle s = platform::CreateStreamSocket();
  if (s == platform::kInvalidSocket) {
    LogLine(1, "Unable to create socket for host. Error code = %d\n", platform::SocketLastError());
    return TCPNETHandle<iTCPNETConnection>();
  }
  // Neither option is needed for the connection to work, so a failure is logged and the connect
  // goes on.
  if (!platform::SetSocketOption(s, platform::SocketOption::kKeepAlive, 1)) {
    LogLine(1, "Unable to set SO_KEEPALIVE socket option. Error code = %d\n",
            platform::SocketLastError());
  }
  if (!platform::SetSocketOption(s, platform::SocketOption::kNoDelay, 1)) {
    LogLine(1, "Unable to set TCP_NODELAY socket option. Error code = %d\n",
            platform::SocketLastError());
  }
  platform::SocketEvent* event = platform::CreateSocketEvent();
  if (event == nullptr) {
    LogLine(1, "%hs: Unable to create event for socket. Error code = %d\n",
            "TCPNETSet::ConnectClientSocket", platform::SocketLastError());
    platform::CloseSocket(s);
    return TCPNETHandle<iTCPNETConnection>();
  }
  // Selecting events also makes a Windows socket non-blocking, so it has to come before the
  // connect. Selecting later could also miss the event that reports the result.
  const uint32_t mask = platform::kFdConnect | platform::kFdClose;
  if (!platform::SelectSocketEvents(s, event, mask)) {
    LogLine(1, "%hs [%hs:%d] Unable to select on event. Error code = %d\n",
            "TCPNETSet::ConnectClientSocket", host, port, platform::SocketLastError());
    platform::CloseSocketEvent(event);
    platform::CloseSocket(s);
    return TCPNETHandle<iTCPNETConnection>();
  }
  if (!platform::ConnectSocket(s, address)) {
    int32_t error = platform::SocketLastError();
    // These two codes mean that the connect is under way, which is the usual outcome for a
    // non-blocking socket.
    if (error != platform::kWsaEWouldBlock && error != platform::kWsaEInProgress) {
      LogLine(1, "Connect to [%hs:%d] failed. Error code = %d\n", host, port, error);
      platform::CloseSocketEvent(event);
      platform::CloseSocket(s);
      return TCPNETHandle<iTCPNETConnection>();
    }
  }
  auto* created = new (std::nothrow) TCPNETConnection(TCPNETHandle<TCPNETSet>(this), s, address,
                                                      callback, false, TCPNETHandle<TCPNETHost>());
  if (created == nullptr) {
    LogLine(1, "Could not get a socket object for [%hs:%d].\n", host, port);
    platform::CloseSocketEvent(event);
    platform::CloseSocket(s);
    return TCPNETHandle<iTCPNETConnection>();
  }
  // A new object starts with a count of zero, so this handle takes the first reference before
  // anything else uses the connection.
  TCPNETHandle<TCPNETConnection> connection(created);
  connection->SetEvent(event, mask);
  AddConnection(connection.Get());
  return TCPNETHandle<iTCPNETConnection>(connection.Get());
}

// Holds the set's lock from the room check to the linking, so no other thread can add a socket in
// between. HasRoom locks again, which the re-entrant lock allows. A host is linked only after
// Listen has succeeded, so the event table never includes one that failed to start.
TCPNETHandle<iTCPNETHost> TCPNETSet::OpenHostSocket(const char* host, uint16_t port,
                                                    uint32_t maxConnections,
                                                    iTCPNETCallback* callback) {
  TCPNETLock lock(this);
  LogLine(5, "TCPNETSet::OpenHostSocket called [%hs:%hu].", host, port);
  if (!HasRoom()) {
    LogLine(1, "TCPNETSet::OpenHostSocket [%hs:%hu] Socket set is full.", host, port);
    return TCPNETHandle<iTCPNETHost>();
  }
  platform::SocketAddressV4 address;
  if (!ResolveAddress(host, port, &address)) {
    LogLine(1, "TCPNETSet::OpenHostSocket failed to resolve [%hs:%hu].", host, port);
    return TCPNETHandle<iTCPNETHost>();
  }
  auto* created = new (std::nothrow)
      TCPNETHost(TCPNETHandle<TCPNETSet>(this), address, maxConnections, callback);
  if (created == nullptr) {
    LogLine(1, "TCPNETSet::OpenHostSocket failed to allocate host socket object for [%hs:%hu].",
            host, port);
    return TCPNETHandle<iTCPNETHost>();
  }
  TCPNETHandle<TCPNETHost> hostObject(created);
  LogLine(5, "Created a new host socket..");
  if (!hostObject->Listen()) {
    hostObject->DropSelfReference();
    return TCPNETHandle<iTCPNETHost>();
  }
  hosts_.LinkNewest(hostObject->SetLink());
  dirty_.store(true);
  LogLine(4, "TCPNETSet::OpenHostSocket created host socket at [%hs:%hu].", host, port);
  return TCPNETHandle<iTCPNETHost>(hostObject.Get());
}

bool TCPNETSet::Broadcast(TCPNETHandle<iTCPNETMessage> message) {
  // A send may close its connection and take it out of the list.
  for (auto& connection : connections_.Snapshot()) connection->SendRawMessage(message.Get());
  return true;
}

// The message belongs to no connection, so its GetConnection gives an empty handle.
TCPNETHandle<iTCPNETMessage> TCPNETSet::CreateMessage(uint16_t type) {
  return TCPNETHandle<iTCPNETMessage>(new TCPNETMessage(type, TCPNETHandle<TCPNETConnection>()));
}

void TCPNETSet::AddConnection(TCPNETConnection* connection) {
  TCPNETLock lock(this);
  connections_.LinkNewest(connection->SetLink());
  // The table no longer matches the list; the next OSProcess rebuilds it before waiting.
  dirty_.store(true);
}

// Marks the table only if the connection was really unlinked, so removing it twice costs no second
// rebuild. Until that rebuild the table's own handle keeps the object alive.
void TCPNETSet::RemoveConnection(TCPNETConnection* connection) {
  if (connections_.Unlink(connection->SetLink())) dirty_.store(true);
}

void TCPNETSet::RemoveHost(TCPNETHost* host) {
  if (hosts_.Unlink(host->SetLink())) dirty_.store(true);
}

// Runs one pass of events and then whatever periodic work is due. The clock is read before the
// wait and compared with `>`, in whole seconds: a sweep at 100 sets 105, so the next runs at 106
// at the earliest. The periodic work is done even if the wait failed, and only that failure makes
// the result false.
bool TCPNETSet::Process(uint32_t milliseconds) {
  // A callback may drop the last outside handle to the set while this pass is still using it.
  TCPNETHandle<TCPNETSet> keep(this);
  const int64_t now = Clock::WallSeconds();
  // OSProcess measures its time budget from this reset.
  timer_->Reset();
  bool result = OSProcess(milliseconds);
  if (now > nextSweep_) {
    nextSweep_ = now + 5;
    ProcessTimeouts(now);
  }
  if (now > nextBanExpiry_) {
    nextBanExpiry_ = now + 60;
    ExpireBans();
  }
  if (now > nextStatistics_) {
    nextStatistics_ = now + 15;
    LogLine(3, "Active Sockets:  Host [%d] Client [%d]", hosts_.Count(), connections_.Count());
  }
  return result;
}

// Waits for one signalled socket at a time and serves it, until the time is used up or a wait
// times out. The set's lock is held throughout, the waiting included, so another thread that needs
// it waits for the pass to end. With no sockets it returns at once.
bool TCPNETSet::OSProcess(uint32_t milliseconds) {
  TCPNETLock lock(this);
  if (dirty_.load()) RebuildEventTable();
  if (events_.empty()) return true;
  for (;;) {
    int64_t left = static_cast<int64_t>(milliseconds) - timer_->Elapsed();
    // Of 10 ms with 4 gone, 6 are left to wait. The minimum of 1 covers a budget of zero and keeps
    // a negative rest from becoming a huge unsigned timeout.
    if (left < 1) left = 1;
    const uint32_t count = static_cast<uint32_t>(events_.size());
    // More than 64 sockets would make the wait fail, as on Windows; the
    // set admits no more than that.
    uint32_t index =
        platform::WaitForSocketEvents(count, events_.data(), static_cast<uint32_t>(left));
    if (index == platform::kWaitTimeout || index == platform::kWaitIoCompletion) return true;
    if (index == platform::kWaitFailed) {
      LogLine(1, "%hs Wait call failed! Error code = %d\n", "TCPNETSet::OSProcess",
              platform::SocketLastError());
      return false;
    }
    if (index < count) {
      // An own handle keeps the socket alive through all its handlers, even if one of them closes
      // it or a nested pass rebuilds the table.
      TCPNETHandle<TCPNETSocket> socket = sockets_[index];
      platform::NetworkEvents events;
      if (!platform::EnumNetworkEvents(socket->GetSocket(), events_[index], &events)) {
        LogLine(1, "%hs EnumNetworkEvents call failed! Error code = %d\n", "TCPNETSet::OSProcess",
                platform::SocketLastError());
        // A socket closed since the table was built would signal again at
        // once and spin this pass.
        platform::ResetSocketEvent(events_[index]);
      } else {
        socket->StartSlice();
        // One signal can report several events. The close comes last, so OnRead gets its turn
        // first at data that arrived ahead of it.
        if (events.events & platform::kFdAccept) {
          socket->OnAccept(events.errorCodes[platform::kFdAcceptBit]);
        }
        if (events.events & platform::kFdConnect) {
          socket->OnConnect(events.errorCodes[platform::kFdConnectBit]);
        }
        if (events.events & platform::kFdRead) {
          socket->OnRead(events.errorCodes[platform::kFdReadBit]);
        }
        if (events.events & platform::kFdWrite) {
          socket->OnWrite(events.errorCodes[platform::kFdWriteBit]);
        }
        if (events.events & platform::kFdClose) {
          socket->OnClose(events.errorCodes[platform::kFdCloseBit]);
        }
      }
    } else {
      LogLine(1, "%hs Event index out of range!\n", "TCPNETSet::OSProcess");
    }
    if (timer_->Elapsed() >= static_cast<int64_t>(milliseconds)) return true;
  }
}

// Fills both vectors in the same order, because the index returned by the wait picks the event
// from one and its socket from the other. dirty_ is cleared before the lists are read: a change
// made meanwhile sets it again and leads to another rebuild instead of being lost.
void TCPNETSet::RebuildEventTable() {
  LogLine(5, "TCPNETSet::%hs Rebuilding event table.", "TCPNETSet::RebuildEventTable");
  TCPNETLock lock(this);
  dirty_.store(false);
  events_.clear();
  sockets_.clear();
  for (auto& host : hosts_.Snapshot()) {
    events_.push_back(host->GetEvent());
    sockets_.push_back(TCPNETHandle<TCPNETSocket>(host.Get()));
  }
  for (auto& connection : connections_.Snapshot()) {
    events_.push_back(connection->GetEvent());
    sockets_.push_back(TCPNETHandle<TCPNETSocket>(connection.Get()));
  }
}

void TCPNETSet::ProcessTimeouts(int64_t now) {
  if (now == 0) now = Clock::WallSeconds();
  TCPNETLock lock(this);
  // Works on a snapshot, since a connection that times out may be taken out of the list during the
  // loop.
  for (auto& connection : connections_.Snapshot()) connection->ProcessTimeout(now);
}

// Walks the bans in ascending key order, comparing each key with the address under that ban's own
// mask, and erases expired ones on the way. Address 0x0A010203 under mask 0xFFFF0000 gives
// 0x0A010000, which matches a ban with that key. With masks of leading ones, a key above the
// masked address means no later key can match, so the walk stops.
bool TCPNETSet::IsBanned(const platform::SocketAddressV4& address) {
  const int64_t now = Clock::WallSeconds();
  banLock_.Lock();
  bool banned = false;
  for (auto it = bans_.begin(); it != bans_.end();) {
    if (it->second.expiry <= now) {
      it = bans_.erase(it);
      continue;
    }
    const uint32_t masked = address.address & it->second.mask;
    if (it->first >= masked) {
      banned = it->first == masked;
      break;
    }
    ++it;
  }
  banLock_.Unlock();
  return banned;
}

// Bans the addresses that share the masked bits, for the given number of seconds from now. The
// broadest mask accepted is 0xFFFF0000, which covers 65536 addresses; 0xFF000000 is refused. A ban
// with the same key is overwritten, its mask as well as its expiry.
void TCPNETSet::AddBan(const platform::SocketAddressV4& address, uint32_t seconds, uint32_t mask,
                       const char* reason) {
  const std::string text = FormatIPv4(address);
  if (mask < 0xFFFF0000u) {
    LogLine(1, "Not adding ban for %hs because %08x mask is too broad.", text, mask);
    return;
  }
  const uint32_t key = address.address & mask;
  const int64_t expiry = Clock::WallSeconds() + seconds;
  banLock_.Lock();
  // Looked up under the same lock as the write, so the log line chosen after unlocking tells what
  // this call really did.
  bool added = bans_.find(key) == bans_.end();
  bans_[key] = Ban{mask, expiry};
  banLock_.Unlock();
  if (added) {
    LogLine(3, "Added %u second ban for %hs mask %08x. Reason: %hs", seconds, text, mask, reason);
  } else {
    LogLine(3, "Ban for %hs mask %08x is already in ban set, however expire time was updated.",
            text, mask);
  }
}

// Goes through all bans, whereas IsBanned stops at the first key that settles its answer and may
// leave expired entries beyond it.
void TCPNETSet::ExpireBans() {
  const int64_t now = Clock::WallSeconds();
  banLock_.Lock();
  for (auto it = bans_.begin(); it != bans_.end();) {
    if (it->second.expiry <= now)
      it = bans_.erase(it);
    else
      ++it;
  }
  banLock_.Unlock();
}
