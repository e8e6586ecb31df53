/*
 * Carries a connection from its connect or accept through framed sending to its close. Send queues
 * messages; WritePump empties the queue oldest first, either at once on the thread that last
 * pumped or when the socket reports itself writable, and EventSelect keeps the selected socket
 * events in step with the flags and the queue. Send and connect errors, time-outs and requests end
 * in Close, which flushes, leaves host and set, and reports once. Methods call each other with the
 * connection's lock held, so that lock has to be reentrant.
 */
#include "login/tcpnet/tcpnet_connection.h"

#include <new>
#include <utility>

#include "foundation/time_source.h"
#include "login/tcpnet/tcpnet_address.h"
#include "login/tcpnet/tcpnet_host.h"
#include "login/tcpnet/tcpnet_set.h"
#include "platform/thread.h"

TCPNETConnection::TCPNETConnection(TCPNETHandle<TCPNETSet> set, platform::SocketHandle socket,
                                   const platform::SocketAddressV4& remote,
                                   iTCPNETCallback* callback, bool accepted,
                                   TCPNETHandle<TCPNETHost> host)
    : socket_(socket),
      remote_(remote),
      flags_(accepted ? kConnected : kConnecting),
      header_(10),
      set_(std::move(set)),
      host_(std::move(host)),
      addressText_(FormatIPv4(remote)),
      callback_(callback),
      lastActivity_(Clock::WallSeconds()) {
  header_.SetByteOrder(1);
  name_ = addressText_ + ":" + std::to_string(remote.port);
  // The count starts at 0, and these two references to itself keep the object alive until Close
  // resets them, even when nobody else holds a handle.
  setLink_.item.Assign(this);
  hostLink_.item.Assign(this);
}

TCPNETConnection::~TCPNETConnection() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  // Close leaves the event open, so it stays valid for whoever still holds the connection, such as
  // the set's table.
  if (event_ != nullptr) platform::CloseSocketEvent(event_);
  // Called with null too when no user data was set.
  if (callback_ != nullptr) callback_->FreeUserData(userData_.load());
  ClearOutbound();
}

// The mask must be what the socket is really selected for: EventSelect skips the system call when
// its new mask equals this one.
void TCPNETConnection::SetEvent(platform::SocketEvent* event, uint32_t selectedMask) {
  TCPNETLock lock(this);
  event_ = event;
  selectedMask_ = selectedMask;
}

// Load and store are separate steps, so callers hold the lock or one of two simultaneous changes
// could be lost. The atomic serves readers such as IsConnected, which take no lock.
void TCPNETConnection::SetFlag(uint8_t flag, bool on) {
  uint8_t f = flags_.load();
  flags_.store(on ? static_cast<uint8_t>(f | flag) : static_cast<uint8_t>(f & ~flag));
}

void TCPNETConnection::SetDisconnectOnOversize(bool on) {
  TCPNETLock lock(this);
  SetFlag(kCloseOnOversize, on);
}

void TCPNETConnection::SetTimeout(bool on, int32_t seconds) {
  TCPNETLock lock(this);
  SetFlag(kIdleTimeout, on);
  idleTimeout_ = seconds;
}

void TCPNETConnection::SetFloodLimit(bool on, int32_t seconds, uint32_t bytes) {
  TCPNETLock lock(this);
  SetFlag(kFloodLimit, on);
  floodSeconds_ = seconds;
  floodBytes_ = bytes;
}

void TCPNETConnection::SetUserData(void* userData) {
  TCPNETLock lock(this);
  userData_.store(userData);
}

std::string TCPNETConnection::GetName() {
  TCPNETLock lock(this);
  return name_;
}

TCPNETHandle<iTCPNETMessage> TCPNETConnection::CreateMessage(uint16_t type) {
  TCPNETLock lock(this);
  return TCPNETHandle<iTCPNETMessage>(
      new TCPNETMessage(type, TCPNETHandle<TCPNETConnection>(this)));
}

void TCPNETConnection::SetLogger(Logger::iLogger* logger) {
  TCPNETLock lock(this);
  logger_.store(logger);
}

// The new callback also gets the later FreeUserData, even for user data set while the old one was
// installed.
iTCPNETCallback* TCPNETConnection::SetCallback(iTCPNETCallback* callback) {
  TCPNETLock lock(this);
  iTCPNETCallback* old = callback_;
  callback_ = callback;
  return old;
}

TCPNETHandle<iTCPNETHost> TCPNETConnection::GetHost() {
  TCPNETLock lock(this);
  return TCPNETHandle<iTCPNETHost>(host_.Get());
}

TCPNETHandle<iTCPNETSet> TCPNETConnection::GetSet() {
  TCPNETLock lock(this);
  return TCPNETHandle<iTCPNETSet>(set_.Get());
}

platform::SocketHandle TCPNETConnection::GetSocket() {
  TCPNETLock lock(this);
  return socket_;
}

bool TCPNETConnection::IsSocket(platform::SocketHandle socket) {
  TCPNETLock lock(this);
  return socket_ == socket;
}

platform::SocketEvent* TCPNETConnection::GetEvent() {
  TCPNETLock lock(this);
  return event_;
}

bool TCPNETConnection::Send(DataIO::DataSerializerBuffer* buffer, uint16_t type) {
  if (buffer == nullptr) return false;
  auto* created = new (std::nothrow) OutboundMessage(buffer, type);
  if (created == nullptr) {
    delete buffer;
    return false;
  }
  // From here the handle owns the buffer through the message, so returning without queueing
  // destroys both.
  TCPNETHandle<OutboundMessage> message(created);
  // Read before queueing, because a queued message may be used only under the lock.
  const uint32_t total = message->TotalLength();
  bool queued = false;
  int32_t waiting = 0;
  {
    TCPNETLock lock(this);
    // A closed connection would hold the message for ever and never send it.
    const int32_t max = maxOutbound_.load();
    if (HasFlag(kConnected | kConnecting) && !closing_ && (max == 0 || outbound_.Count() < max)) {
      auto* link = new (std::nothrow) TCPNETLink<OutboundMessage>();
      if (link != nullptr) {
        link->item = message;
        outbound_.LinkNewest(link);
        queued = true;
        waiting = outbound_.Count();
        // Only the thread that last ran WritePump writes inside the call; on other threads the
        // message waits for a pass. Before the first pump writerThread_ is 0, so early messages
        // wait as well.
        if (writerThread_ == platform::CurrentThreadId()) {
          StartSlice();
          WritePump();
        }
      }
    }
  }
  if (!queued) return false;
  LogLine(5, "Sending outbound message of type [%u] length [%u]", type, total);
  // The first waiting message adds FD_WRITE to the selection, which lets the processing thread
  // notice it; later ones find it already selected.
  if (waiting == 1) EventSelect();
  return true;
}

bool TCPNETConnection::SendMessage(TCPNETHandle<iTCPNETMessage> message) {
  if (!message) return false;
  auto* copy = new DataIO::DataSerializerBuffer(message->GetData(),
                                                static_cast<uint32_t>(message->GetSize()));
  message->SkipToEnd();
  return Send(copy, message->GetType());
}

// The temporary handle takes and drops a reference, so a new message that no handle holds yet is
// destroyed by this call.
bool TCPNETConnection::SendRawMessage(iTCPNETMessage* message) {
  return SendMessage(TCPNETHandle<iTCPNETMessage>(message));
}

// Sends from the oldest message until the queue is empty or the socket takes no more. The closing
// EventSelect then drops FD_WRITE for an empty queue or keeps it for a remainder.
bool TCPNETConnection::WritePump() {
  TCPNETLock lock(this);
  if (!HasFlag(kConnected)) return false;
  writerThread_ = platform::CurrentThreadId();
  outbound_.Lock();
  for (TCPNETLink<OutboundMessage>* link = outbound_.Oldest(); link != nullptr;
       link = outbound_.Oldest()) {
    // On an error the queue (this link included) is already gone.
    if (!SendQueued(link->item.Get())) break;
    outbound_.Unlink(link);
    delete link;
  }
  outbound_.Unlock();
  EventSelect();
  return outbound_.Count() == 0;
}

bool TCPNETConnection::SendQueued(OutboundMessage* message) {
  for (;;) {
    // Tested before each send: an empty payload is done after its header, and a zero-length send
    // could return 0, which counts as a failure below.
    if (message->IsDone()) return true;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    message->GetChunk(&data, &length);
    int32_t sent = platform::SendSocket(socket_, data, static_cast<int32_t>(length));
    if (sent < 0) {
      int32_t error = platform::SocketLastError();
      if (error == platform::kWsaEWouldBlock || error == platform::kWsaEInProgress) return false;
      LogLine(3, "Send error %d. Connection closed.", error);
      // Emptying the queue first keeps the flush inside Close from trying the failed socket again.
      // It also destroys `message`, which must not be touched after this.
      ClearOutbound();
      Close();
      return false;
    }
    if (sent == 0) {
      LogLine(3, "Send failed. Connection closed.");
      ClearOutbound();
      Close();
      return false;
    }
    message->Advance(static_cast<uint32_t>(sent));
    // The message stays at the head of the queue with its count advanced, so the next pump resumes
    // at the first unsent byte.
    if (static_cast<uint32_t>(sent) < length) return false;
  }
}

void TCPNETConnection::EventSelect() {
  TCPNETLock lock(this);
  if (socket_ == platform::kInvalidSocket || event_ == nullptr) return;
  const bool wanted = outbound_.Count() > 0;
  // Reading starts with the connect, not with the first send, and a connect
  // still under way keeps its completion selected.
  uint32_t mask = platform::kFdRead | platform::kFdClose;
  if (wanted) mask |= platform::kFdWrite;
  if (HasFlag(kConnecting)) mask |= platform::kFdConnect;
  if (!HasFlag(kConnected) && !HasFlag(kConnecting)) return;
  if (mask == selectedMask_) return;
  if (!platform::SelectSocketEvents(socket_, event_, mask)) {
    LogLine(1, "TCPNETConnection::%hs Failed to select for [%hs] notification. Error code = %d\n",
            "TCPNETConnection::EventSelect",
            wanted ? "FD_CLOSE | FD_READ | FD_WRITE" : "FD_CLOSE | FD_READ",
            platform::SocketLastError());
    return;
  }
  // Recorded only after success, so the next call tries a failed selection again.
  selectedMask_ = mask;
  SetFlag(kWriteSelected, wanted);
}

void TCPNETConnection::ClearOutbound() {
  {
    TCPNETLock lock(this);
    outbound_.Lock();
    while (TCPNETLink<OutboundMessage>* link = outbound_.Oldest()) {
      outbound_.Unlink(link);
      delete link;
    }
    outbound_.Unlock();
  }
  EventSelect();
}

void TCPNETConnection::OnWrite(int32_t) {
  LogLine(6, "TCPNETConnection::OnWrite POLLOUT set.");
  WritePump();
}

void TCPNETConnection::OnClose(int32_t) {
  // Nothing more can be delivered, so the queue is dropped before Close would try to flush it.
  ClearOutbound();
  Close();
}

void TCPNETConnection::OnConnect(int32_t error) {
  // Declared before the lock and so destroyed after it: the object outlives the unlocking even if
  // Close dropped its other references.
  TCPNETHandle<TCPNETConnection> keep(this);
  TCPNETLock lock(this);
  if (HasFlag(kConnected) || closing_) return;
  if (error != 0) {
    LogLine(3, "TCPNETConnection::OnConnect closing connection due to error on connect.");
    ClearOutbound();
    Close();
    return;
  }
  // Both flags change before the callback runs, so the application already sees IsConnected inside
  // NewConnection.
  SetFlag(kConnected, true);
  SetFlag(kConnecting, false);
  if (callback_ != nullptr && !callback_->NewConnection(TCPNETHandle<iTCPNETConnection>(this))) {
    LogLine(3,
            "TCPNETConnection::OnConnect closing connection due to application rejection of "
            "connect notification.");
    Close();
    return;
  }
  EventSelect();
  // Idle time counts from the completed connect, not from the moment the connect was started.
  lastActivity_ = Clock::WallSeconds();
}

void TCPNETConnection::Close() {
  // The caller's reference may be the last one that the close drops.
  TCPNETHandle<TCPNETConnection> keep(this);
  {
    TCPNETLock lock(this);
    // Closing twice (a read error, then FD_CLOSE of the same record) would
    // tell the application twice.
    if (closing_) return;
    // Send refuses messages from here on, so the flush below works on a queue that no longer
    // grows.
    closing_ = true;
  }
  WritePump();
  TCPNETHandle<TCPNETHost> host;
  TCPNETHandle<TCPNETSet> set;
  {
    TCPNETLock lock(this);
    // The copies keep host and set alive while they remove this connection, even though the
    // members are reset further down.
    host = host_;
    set = set_;
  }
  if (host) host->RemoveConnection(this);
  if (set) set->RemoveConnection(this);
  {
    TCPNETLock lock(this);
    if (socket_ != platform::kInvalidSocket) {
      platform::CloseSocket(socket_);
      socket_ = platform::kInvalidSocket;
    }
    SetFlag(kConnected, false);
    SetFlag(kConnecting, false);
    host_.Reset();
    inbound_.Reset();
  }
  ClearOutbound();
  TCPNETLock lock(this);
  // The callback runs with the socket closed and the flags cleared, but before the name changes,
  // so GetName still gives the peer there.
  if (callback_ != nullptr) callback_->ConnectionClosed(TCPNETHandle<iTCPNETConnection>(this));
  name_ = "closed";
  // The self-references go only after host and set have removed the connection; `keep` holds the
  // object until the function returns.
  setLink_.item.Reset();
  hostLink_.item.Reset();
  // The set's table may keep this object until its next rebuild; without
  // its set handle the set can go once the application lets it go.
  set_.Reset();
}

void TCPNETConnection::ProcessTimeout(int64_t now) {
  TCPNETHandle<TCPNETConnection> keep(this);
  bool expired;
  int32_t seconds;
  {
    TCPNETLock lock(this);
    seconds = idleTimeout_;
    // With the last activity at 1000 and a limit of 30, the connection expires from 1030 on. The
    // decision is made under the lock, while logging and closing follow outside this scope.
    expired = HasFlag(kIdleTimeout) && !closing_ && now >= lastActivity_ + seconds;
  }
  if (!expired) return;
  LogLine(3, "TCPNETConnection::ProcessTimeout closing connection due to timeout (%d secs)",
          seconds);
  Close();
}
