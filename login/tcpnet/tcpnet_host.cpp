/*
 * Runs a listening TCP socket for a set and turns waiting peers into connections of that set.
 * Listen opens the socket and ties it to event_; OnAccept then takes peers, applies the limits and
 * hands each new connection to the set and to the application's callback. The host lock guards
 * socket_ and set_, and is released while the set and the callback receive a connection.
 * Close(bool) ends it all: it stops listening, closes the accepted connections if asked, leaves
 * the set and drops the host's reference to itself.
 */
#include "login/tcpnet/tcpnet_host.h"

#include <new>
#include <utility>

#include "login/tcpnet/tcpnet_address.h"
#include "login/tcpnet/tcpnet_connection.h"
#include "login/tcpnet/tcpnet_set.h"

TCPNETHost::TCPNETHost(TCPNETHandle<TCPNETSet> set, const platform::SocketAddressV4& address,
                       uint32_t maxConnections, iTCPNETCallback* callback)
    : event_(platform::CreateSocketEvent()),
      address_(address),
      maxConnections_(maxConnections),
      set_(std::move(set)),
      callback_(callback) {
  setLink_.item.Assign(this);
}

TCPNETHost::~TCPNETHost() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  if (event_ != nullptr) platform::CloseSocketEvent(event_);
}

void TCPNETHost::DropSelfReference() {
  // The link may hold the last reference, so this handle delays destruction until the member's
  // Reset has finished.
  TCPNETHandle<TCPNETHost> keep(this);
  setLink_.item.Reset();
}

// A second call returns at the guard without touching the socket, so a listening host goes on
// listening. A failed call leaves kInvalidSocket behind and may be repeated.
bool TCPNETHost::Listen() {
  TCPNETLock lock(this);
  Logger::iLogger* logger = logger_.load();
  if (logger == nullptr && set_) logger = set_->GetLogger();
  if (listening_ || closed_) return false;
  if (socket_ == platform::kInvalidSocket) {
    socket_ = platform::CreateStreamSocket();
    if (socket_ == platform::kInvalidSocket) {
      LogLine(logger, 1, "Unable to create socket for host. Error code = %d",
              platform::SocketLastError());
      return false;
    }
  }
  const char* failure = nullptr;
  // The option has to be set before the bind it is meant to affect.
  if (!platform::SetSocketOption(socket_, platform::SocketOption::kReuseAddress, 1)) {
    failure = "Unable to set socket option: SO_REUSEADDR. Error code = %d";
  } else if (!platform::BindSocket(socket_, address_) ||
             !platform::ListenSocket(socket_, 0x7FFFFFFF)) {
    failure = "Unable to set socket to listen mode. Error code = %d";
  }
  if (failure == nullptr) {
    LogLine(logger, 5, "TCPNETHost::%hs Asking for notification of ACCEPT event on socket.",
            "TCPNETHost::Listen");
    // event_ is null when the constructor could not create it; that failure first shows here.
    if (event_ == nullptr || !platform::SelectSocketEvents(socket_, event_, platform::kFdAccept)) {
      failure = "TCPNETHost::%hs Failed to select for ACCEPT notification. Error code = %d\n";
      LogLine(logger, 1, failure, "TCPNETHost::Listen", platform::SocketLastError());
      platform::CloseSocket(socket_);
      socket_ = platform::kInvalidSocket;
      return false;
    }
  }
  if (failure != nullptr) {
    // The error code is read before CloseSocket, which could replace it.
    LogLine(logger, 1, failure, platform::SocketLastError());
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
    return false;
  }
  listening_ = true;
  return true;
}

// Lowers the count OnAccept compares with the maximum, which frees a place. Unlink ignores a
// connection that has already left.
void TCPNETHost::RemoveConnection(TCPNETConnection* connection) {
  accepted_.Unlink(connection->HostLink());
}

bool TCPNETHost::Close(bool closeConnections) {
  TCPNETHandle<TCPNETHost> keep(this);
  // Listening stops first, so that OnAccept does not refill the list while it is being emptied.
  Close();
  if (closeConnections) {
    for (;;) {
      TCPNETHandle<TCPNETConnection> oldest;
      {
        // Held until the handle is copied, so the link cannot leave the list in between; released
        // before the connection's Close runs.
        TCPNETLock lock(&accepted_);
        TCPNETLink<TCPNETConnection>* link = accepted_.Oldest();
        if (link == nullptr) break;
        oldest = link->item;
      }
      oldest->Close();
      // A connection that did not leave the list would hold this loop.
      accepted_.Unlink(oldest->HostLink());
    }
  }
  TCPNETHandle<TCPNETSet> set;
  {
    TCPNETLock lock(this);
    // A repeated close ends here, so the set is left and the self reference dropped just once.
    if (closed_) return true;
    closed_ = true;
    // Moving the handle out lets RemoveHost run without the host lock; from now on GetSet returns
    // an empty handle.
    set = std::move(set_);
  }
  if (set) set->RemoveHost(this);
  setLink_.item.Reset();
  return true;
}

void TCPNETHost::SetLogger(Logger::iLogger* logger) {
  TCPNETLock lock(this);
  logger_.store(logger);
}

TCPNETHandle<iTCPNETSet> TCPNETHost::GetSet() {
  TCPNETLock lock(this);
  return TCPNETHandle<iTCPNETSet>(set_.Get());
}

// Applies from the next accept; lowering it closes no connection that is already open.
void TCPNETHost::SetMaxConnections(uint32_t count) {
  TCPNETLock lock(this);
  maxConnections_ = count;
}

// Stops listening only: accepted connections and membership of the set remain. Repeated calls do
// nothing more.
void TCPNETHost::Close() {
  TCPNETLock lock(this);
  if (socket_ != platform::kInvalidSocket) {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }
  listening_ = false;
}

platform::SocketHandle TCPNETHost::GetSocket() {
  TCPNETLock lock(this);
  return socket_;
}

bool TCPNETHost::IsSocket(platform::SocketHandle socket) {
  TCPNETLock lock(this);
  return socket_ == socket;
}

void TCPNETHost::OnAccept(int32_t) {
  // The callback may close the host. Declared before the lock, this handle is released after it,
  // so the lock never outlives its object.
  TCPNETHandle<TCPNETHost> keep(this);
  TCPNETLock lock(this);
  Logger::iLogger* logger = logger_.load();
  if (!set_) {
    LogLine(logger, 1, "ParentSet is NULL in TCPNETHost::OnAccept. Cannot accept connections.");
    return;
  }
  // One notification can serve several waiting peers. Each `continue` below still evaluates the
  // loop condition, so refused peers are subject to SliceLeft() too.
  do {
    platform::SocketAddressV4 peer;
    platform::SocketHandle s = platform::AcceptSocket(socket_, &peer);
    if (s == platform::kInvalidSocket) {
      int32_t error = platform::SocketLastError();
      // Would-block just means that no peer is waiting, the normal end of the loop.
      if (error != platform::kWsaEWouldBlock && error != platform::kWsaEInProgress) {
        LogLine(logger, 1, "Unable to accept incoming connection! Error code = %d", error);
      }
      return;
    }
    if (!platform::SetSocketOption(s, platform::SocketOption::kKeepAlive, 1)) {
      LogLine(logger, 1, "Unable to set SO_KEEPALIVE socket option. Error code = %d\n",
              platform::SocketLastError());
    }
    if (!platform::SetSocketOption(s, platform::SocketOption::kNoDelay, 1)) {
      LogLine(logger, 1, "Unable to set TCP_NODELAY socket option. Error code = %d\n",
              platform::SocketLastError());
    }
    const std::string text = FormatIPv4(peer);
    LogLine(logger, 4, "TCPNETHost::OnAccept accepted connection from [%hs:%d]", text, peer.port);
    // The count excludes the new peer: with a maximum of 1 and one connection open, 1 >= 1 refuses
    // it, and a maximum of 0 refuses everyone.
    if (static_cast<uint32_t>(accepted_.Count()) >= maxConnections_) {
      LogLine(logger, 2,
              "TCPNETHost::OnAccept closing connection from [%hs:%d].  MaxConnections exceeded.",
              text, peer.port);
      platform::CloseSocket(s);
      continue;
    }
    if (!set_->HasRoom()) {
      LogLine(logger, 2,
              "TCPNETHost::OnAccept closing connection from [%hs:%d].  Socket set is full.", text,
              peer.port);
      platform::CloseSocket(s);
      continue;
    }
    platform::SocketEvent* event = platform::CreateSocketEvent();
    if (event == nullptr) {
      LogLine(logger, 1, "TCPNETHost::%hs: Unable to create event for socket. Error code = %d\n",
              "TCPNETHost::OnAccept", platform::SocketLastError());
      platform::CloseSocket(s);
      continue;
    }
    const uint32_t mask = platform::kFdRead | platform::kFdWrite | platform::kFdClose;
    // On Winsock an accepted socket inherits the listener's event selection; this gives it an
    // event and mask of its own.
    if (!platform::SelectSocketEvents(s, event, mask)) {
      LogLine(logger, 1, "TCPNETHost::%hs [%hs:%d] Unable to select on event. Error code = %d\n",
              "TCPNETHost::OnAccept", text, peer.port, platform::SocketLastError());
      platform::CloseSocket(s);
      platform::CloseSocketEvent(event);
      continue;
    }
    auto* created = new (std::nothrow)
        TCPNETConnection(set_, s, peer, callback_, true, TCPNETHandle<TCPNETHost>(this));
    // Until the connection exists, the socket and event belong to this function, so each failure
    // path must close both.
    if (created == nullptr) {
      LogLine(logger, 1,
              "TCPNETHost::OnAccept closing connection from [%hs:%d]. Could not create a "
              "TCPNETConnection object.",
              text, peer.port);
      platform::CloseSocket(s);
      platform::CloseSocketEvent(event);
      continue;
    }
    TCPNETHandle<TCPNETConnection> connection(created);
    connection->SetEvent(event, mask);
    // Linked before the lock is released, so Close(true) on another thread finds it.
    accepted_.LinkNewest(connection->HostLink());
    // Once unlocked, Close(bool) may empty set_; the copy keeps the set usable.
    TCPNETHandle<TCPNETSet> set = set_;
    Unlock();
    set->AddConnection(connection.Get());
    bool taken;
    {
      TCPNETLock connectionLock(connection.Get());
      // Without a callback nobody takes the connection, and it is closed like a rejected one.
      taken = callback_ != nullptr &&
              callback_->NewConnection(TCPNETHandle<iTCPNETConnection>(connection.Get()));
    }
    if (!taken) {
      LogLine(logger, 4,
              "TCPNETHost::OnAccept closing connection from [%hs:%d]. Application defined "
              "NewConnection returned false.",
              text, peer.port);
      connection->Close();
    }
    // Restores the lock that the guard releases on return. The socket is then checked again,
    // because Close(bool) invalidates it before emptying set_, which the next round uses.
    Lock();
  } while (SliceLeft() && socket_ != platform::kInvalidSocket);
}
