// The inbound side of TCPNETConnection: frame headers a byte at a time,
// payloads straight into the message, oversized payloads skipped, flood and
// end-of-stream handling.
#include <algorithm>
#include <new>

#include "foundation/time_source.h"
#include "login/tcpnet/tcpnet_connection.h"

namespace {
// The payload buffer grows with what arrives rather than with what a header
// announces, so a few header bytes cannot make us allocate a large block.
constexpr uint32_t kPayloadStep = 64 * 1024;
// A 32-bit value needs at most five bytes at seven bits each, so ten bytes hold the longest valid
// length and type.
constexpr uint32_t kHeaderCapacity = 10;
constexpr uint32_t kScratchSize = 1024;
}  // namespace

// Reads frames until ReadMessage has to wait or the connection ends, or the slice is used up.
// ReadMessage calls the user without the lock held, so reading_ turns a call that arrives during
// the loop into a no-op; otherwise two readers would split one frame between them.
void TCPNETConnection::OnRead(int32_t) {
  // Close or the user's callback may drop other handles during the loop, and the flags below still
  // need the object. Declared before the lock, this handle is released after the unlock.
  TCPNETHandle<TCPNETConnection> keep(this);
  {
    TCPNETLock lock(this);
    if (reading_) return;
    reading_ = true;
  }
  while (ReadMessage() && SliceLeft()) {
  }
  TCPNETLock lock(this);
  sliceBudget_ = 0;
  reading_ = false;
}

// Takes a receive result of zero or less and returns false in each case, so callers can return its
// result directly. Would-block leaves the partial header or payload in place for the next OnRead;
// other errors and end of stream close the connection.
bool TCPNETConnection::ReceiveFailed(int32_t received) {
  if (received < 0) {
    int32_t error = platform::SocketLastError();
    if (error == platform::kWsaEWouldBlock || error == platform::kWsaEInProgress) return false;
    LogLine(3, "Read error %d. Closing connection.", error);
  } else {
    LogLine(3, "Read returned 0. Client disconnected.");
  }
  ClearOutbound();
  Close();
  return false;
}

// Counts the bytes since the current window began. With a limit of 1000, 1000 bytes pass and 1001
// close the connection. After true the caller must stop reading. The format receives the byte
// limit and then the seconds.
bool TCPNETConnection::FloodExceeded(const char* format) {
  if (!HasFlag(kFloodLimit) || bytesReceived_ - floodStartBytes_ <= floodBytes_) return false;
  LogLine(3, format, floodBytes_, floodSeconds_);
  Close();
  return true;
}

// Takes up the current frame where the last call left it: header, then skipping or payload, then
// delivery. True means the next frame may be tried; false means waiting for more data or that the
// connection is finished. The lock is held except around the user's callback.
bool TCPNETConnection::ReadMessage() {
  const int64_t now = Clock::WallSeconds();
  Lock();
  if (!HasFlag(kConnected)) {
    Unlock();
    return false;
  }
  if (HasFlag(kFloodLimit) && now - floodStart_ > floodSeconds_) {
    floodStart_ = now;
    floodStartBytes_ = bytesReceived_;
  }
  if (headerVarints_ < 2 && !ReadHeader()) {
    Unlock();
    return false;
  }
  if (HasFlag(kDiscarding)) {
    bool more = DiscardBody();
    Unlock();
    return more;
  }
  // An empty frame must not reach ReadBody: receiving zero bytes returns 0, which would be taken
  // for the end of the stream.
  if (inbound_->GetPosition() < length_ && !ReadBody()) {
    Unlock();
    return false;
  }
  LogLine(5, "Finished reading message type [%u] length [%u]", inbound_->GetType(), length_);
  Logger::iLogger* logger = logger_.load();
  if (logger != nullptr) {
    LogLine(6, "Inbound message:");
    inbound_->Dump(logger, 6);
  }
  if (callback_ == nullptr) {
    LogLine(1, "No callback defined for connection.  Cannot process messages.");
    inbound_.Reset();
    Close();
    Unlock();
    return false;
  }
  lastActivity_ = now;
  // The message is taken out and the frame state cleared before unlocking, so the connection is
  // already set for the next header while the callback runs.
  TCPNETHandle<TCPNETMessage> message = std::move(inbound_);
  headerVarints_ = 0;
  length_ = 0;
  iTCPNETCallback* callback = callback_;
  Unlock();
  // Filling the payload left the position at its end; the receiver reads from the start.
  message->Rewind();
  callback->ReceivedMessage(TCPNETHandle<iTCPNETMessage>(message.Get()));
  message.Reset();
  return IsConnected();
}

// Receives single bytes so that no payload byte is taken with the header. A byte below 0x80 ends a
// varint: in 0xAC 0x02 0x11 the second byte ends the length, 300, and the third the type, 17.
bool TCPNETConnection::ReadHeader() {
  LogLine(5, "Working on reading header");
  while (headerVarints_ < 2) {
    uint32_t at = header_.GetPosition();
    int32_t received = platform::ReceiveSocket(socket_, header_.GetData() + at, 1);
    if (received <= 0) return ReceiveFailed(received);
    uint8_t byte = header_.GetData()[at];
    ++bytesReceived_;
    header_.Advance(1);
    if (byte < 0x80) ++headerVarints_;
    // A full buffer ends the header whichever byte filled it: one more
    // would be received past its end.
    if (headerVarints_ < 2 && header_.GetPosition() >= kHeaderCapacity) {
      LogLine(3, "Malformed header data received. Client disconnected.");
      Close();
      return false;
    }
  }
  if (FloodExceeded("Connection exceeded floodbyte limit of %u bytes in %d seconds.  Client "
                    "disconnected.")) {
    return false;
  }
  SetFlag(kDiscarding, false);
  header_.Rewind();
  uint32_t length = 0;
  uint32_t type = 0;
  // The loop above counts ended varints but not their size, so one of six bytes gets this far and
  // is refused by the decoding.
  if (!header_.ReadVarUInt32(&length)) {
    LogLine(3, "Malformed header data (length) received. Client disconnected.");
    Close();
    return false;
  }
  if (!header_.ReadVarUInt32(&type)) {
    LogLine(3, "Malformed header data (type) received. Client disconnected.");
    Close();
    return false;
  }
  // The next header is stored from this position, so it has to be back at zero.
  header_.Rewind();
  length_ = length;
  if (static_cast<int64_t>(length) > static_cast<int64_t>(maxMessageSize_.load())) {
    SetFlag(kDiscarding, true);
    return true;
  }
  auto* message = new (std::nothrow)
      TCPNETMessage(static_cast<uint16_t>(type & 0xFFFF), TCPNETHandle<TCPNETConnection>(this));
  if (message == nullptr) {
    // The payload cannot be read without a message; skipping it blindly
    // would lose the frame boundaries, so the stream ends here.
    LogLine(1, "Failed to allocate a new socket message");
    Close();
    return false;
  }
  inbound_.Assign(message);
  if (length > DataIO::DataSerializerBuffer::kMaxCapacity ||
      !inbound_->Reserve(std::min(length, kPayloadStep))) {
    inbound_.Reset();
    LogLine(2, "Connection received unbufferable message length of %u bytes.  Client disconnected.",
            length);
    length_ = 0;
    Close();
    return false;
  }
  return true;
}

// Does one receive into the free room and returns true only once the payload is complete. A short
// read returns false, and the next read event continues from the message's position.
bool TCPNETConnection::ReadBody() {
  LogLine(5, "Working on reading message");
  const uint32_t have = inbound_->GetPosition();
  const uint32_t missing = length_ - have;
  // For a 200 KiB payload, a buffer full at 64 KiB asks for 64 more, and one full at 128 KiB for
  // the missing 72.
  if (inbound_->GetCapacity() <= have) {
    // Doubling keeps the copies of a large payload linear in its size.
    uint32_t step = std::min(missing, std::max(kPayloadStep, have));
    if (!inbound_->Reserve(step)) {
      inbound_.Reset();
      LogLine(2,
              "Connection received unbufferable message length of %u bytes.  Client "
              "disconnected.",
              length_);
      length_ = 0;
      Close();
      return false;
    }
  }
  const uint32_t room = inbound_->GetCapacity() - have;
  const uint32_t want = std::min(missing, room);
  int32_t received =
      platform::ReceiveSocket(socket_, inbound_->GetData() + have, static_cast<int32_t>(want));
  if (received <= 0) return ReceiveFailed(received);
  inbound_->Advance(static_cast<uint32_t>(received));
  bytesReceived_ += static_cast<uint32_t>(received);
  if (FloodExceeded("Connection exceeded flood byte limit of %u bytes in %d seconds.  Client "
                    "disconnected.")) {
    return false;
  }
  return inbound_->GetPosition() >= length_;
}

// Counts length_ down as bytes are thrown away: 3000 go as 1024, 1024 and 952 if each receive is
// filled. On false, length_ and kDiscarding keep the remainder for the next call, so the following
// header is still found at its exact byte.
bool TCPNETConnection::DiscardBody() {
  uint8_t scratch[kScratchSize];
  while (length_ > 0) {
    if (!SliceLeft()) return false;
    if (HasFlag(kCloseOnOversize)) {
      LogLine(3, "Under/Oversized message length received.  Client disconnected.");
      Close();
      return false;
    }
    LogLine(5, "Working on discarding message");
    uint32_t want = std::min(length_, kScratchSize);
    int32_t received = platform::ReceiveSocket(socket_, scratch, static_cast<int32_t>(want));
    if (received <= 0) return ReceiveFailed(received);
    length_ -= static_cast<uint32_t>(received);
    bytesReceived_ += static_cast<uint32_t>(received);
    if (FloodExceeded("Connection exceeded floodbyte limit of %u bytes in %d seconds.  Client "
                      "disconnected.")) {
      return false;
    }
  }
  SetFlag(kDiscarding, false);
  length_ = 0;
  headerVarints_ = 0;
  return true;
}
