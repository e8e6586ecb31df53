/*
 * Plays a login server on a loopback port, for one client at a time. A thread of its own runs
 * Serve, which accepts a connection, gathers bytes and cuts them into frames; HandleFrame records
 * each request and answers it through the test's handler or BuiltIn. Test threads change the
 * settings, read the record and send raw bytes meanwhile, and mutex_ guards all that they share
 * with the server thread.
 */
#include "tests/support/login_test_server.h"

#include <chrono>

#include "platform/thread.h"
#include "tests/support/test_socket_os.h"

namespace testing_support {

namespace {

// Numbers in payloads go out with the high byte first: 0x1234 becomes 12 34.
void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Writes a four-byte length and then the bytes with no terminator: "ab" becomes 00 00 00 02 61 62.
void PutString(std::vector<uint8_t>* out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

// Writes LEB128, seven bits at a time from the low end, with the top bit set on every byte but the
// last: 300 becomes AC 02.
void PutVar(std::vector<uint8_t>* out, uint32_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

// Reads one LEB128 value at *pos; false when the bytes end first or it
// runs over five bytes.
bool GetVar(const std::vector<uint8_t>& in, size_t* pos, uint32_t* value) {
  // The caller's value is set only on success, but *pos moves on even when this fails, so callers
  // pass a scratch position.
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    if (*pos >= in.size()) return false;
    const uint8_t byte = in[(*pos)++];
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

uint32_t GetU32Be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The lengths inside a credentials blob have the low byte first, unlike the other numbers of the
// protocol.
uint32_t GetU32Le(const uint8_t* p) {
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

}  // namespace

LoginTestServer::LoginTestServer() {
  listenFd_ = OpenTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports, so servers running
  // side by side do not collide.
  address.sin_port = 0;
  if (listenFd_ >= 0 &&
      bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      listen(listenFd_, 16) == 0) {
    socklen_t length = sizeof(address);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Started last, because Serve uses the listening socket set up above.
  thread_ = std::thread([this] { Serve(); });
}

LoginTestServer::~LoginTestServer() {
  // The thread must be joined before the sockets are closed, as it may be polling either one. Its
  // polls last at most 10 ms, so it sees the flag soon.
  stop_ = true;
  thread_.join();
  CloseClient();
  if (listenFd_ >= 0) CloseTcpSocket(listenFd_);
}

void LoginTestServer::SetConnectError(uint16_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectError_ = error;
}

void LoginTestServer::AddAccount(const std::string& name, const LoginTestAccount& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[name] = account;
}

void LoginTestServer::SetProperties(const std::vector<std::pair<uint16_t, uint32_t>>& properties) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_ = properties;
}

// A silenced request is still recorded, but neither the handler nor BuiltIn gets to answer it.
void LoginTestServer::SetSilent(uint16_t messageId, bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_[messageId] = silent;
}

void LoginTestServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void LoginTestServer::SetRefuseConnections(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = refuse;
}

void LoginTestServer::SetCloseAfterRejection(bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeAfterRejection_ = close;
}

// Leaves the closing to the server thread, which may be polling the socket right now. The
// connection can therefore still be open when this returns.
void LoginTestServer::DropConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropRequested_ = true;
}

// Sends the bytes without adding a frame header, so a test can send broken or partial frames.
// Holding the lock keeps them from landing in the middle of a reply.
bool LoginTestServer::SendRaw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clientFd_ < 0) return false;
  return WriteAll(clientFd_, bytes);
}

std::vector<LoginTestRequest> LoginTestServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<LoginTestRequest> LoginTestServer::Requests(uint16_t messageId) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LoginTestRequest> out;
  for (const LoginTestRequest& r : requests_) {
    if (r.messageId == messageId) out.push_back(r);
  }
  return out;
}

int LoginTestServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// Counts the whole record, including requests from before the call; a messageId of 0 counts every
// type. The record is checked before the deadline, so a timeout of 0 still looks once.
bool LoginTestServer::WaitForRequests(size_t count, uint16_t messageId, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t n = 0;
      for (const LoginTestRequest& r : requests_) {
        if (messageId == 0 || r.messageId == messageId) ++n;
      }
      if (n >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    // Sleeps with the lock released, or the server thread could not add the awaited request.
    platform::Sleep(2);
  }
}

// Puts the sequence in bytes 0 to 3 and the error in bytes 4 and 5, where HandleFrame looks for a
// rejection.
std::vector<uint8_t> LoginTestServer::Reply(uint32_t sequence, uint16_t error,
                                            const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  PutU32(&out, sequence);
  PutU16(&out, error);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The length covers the payload alone, not the message id: id 4 with a six-byte payload starts
// with 06 04.
std::vector<uint8_t> LoginTestServer::Frame(uint16_t messageId,
                                            const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  PutVar(&out, static_cast<uint32_t>(payload.size()));
  PutVar(&out, messageId);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Expects exactly two strings, each behind a four-byte length: "ab" and "c" take 4 + 2 + 4 + 1 =
// 11 bytes. Leftover bytes make it fail, and *name may already be set by then.
bool LoginTestServer::SplitCredentials(const std::vector<uint8_t>& blob, std::string* name,
                                       std::string* password) {
  size_t pos = 0;
  std::string* parts[2] = {name, password};
  for (std::string* part : parts) {
    if (blob.size() - pos < 4) return false;
    const uint32_t length = GetU32Le(blob.data() + pos);
    pos += 4;
    // Comparing with the bytes left, rather than adding length to pos, cannot overflow however
    // large the length is.
    if (blob.size() - pos < length) return false;
    part->assign(reinterpret_cast<const char*>(blob.data() + pos), length);
    pos += length;
  }
  return pos == blob.size();
}

// One send may take only part of the bytes, so it goes on from where the last one stopped. Callers
// hold mutex_, which keeps clientFd_ open throughout.
bool LoginTestServer::WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const long n = SendSome(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && LastCallInterrupted()) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes the lock itself, so code that already holds it, as in HandleFrame, has to close the socket
// directly.
void LoginTestServer::CloseClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clientFd_ >= 0) CloseTcpSocket(clientFd_);
  clientFd_ = -1;
  dropRequested_ = false;
}

void LoginTestServer::Serve() {
  std::vector<uint8_t> inbound;
  while (!stop_) {
    int client;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = clientFd_;
      if (client >= 0 && dropRequested_) {
        CloseTcpSocket(client);
        clientFd_ = client = -1;
        dropRequested_ = false;
      }
    }
    if (client < 0) {
      // Drops any partial frame of the last connection, so the next one starts at a frame
      // boundary.
      inbound.clear();
      if (listenFd_ < 0 || PollOne(listenFd_, POLLIN, 10) <= 0) continue;
      const int fd = AcceptTcp(listenFd_);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Refused connections count too, so a test can see that the client tried.
      ++connections_;
      if (refuse_) {
        CloseTcpSocket(fd);
      } else {
        clientFd_ = fd;
      }
      continue;
    }
    // Polls without the lock, so that tests can call SendRaw or change settings while the client
    // is quiet.
    if (PollOne(client, POLLIN, 10) <= 0) continue;
    uint8_t buffer[4096];
    const long n = ReceiveSome(client, buffer, sizeof(buffer));
    if (n < 0 && LastCallInterrupted()) continue;
    // Zero means that the client closed its side; a negative result here is a real error.
    if (n <= 0) {
      CloseClient();
      continue;
    }
    inbound.insert(inbound.end(), buffer, buffer + n);
    // One read can bring several frames or only part of one. An incomplete frame stays in inbound
    // until more arrives: with a length of 10 and 6 payload bytes present, nothing is removed.
    for (;;) {
      size_t pos = 0;
      uint32_t length = 0;
      uint32_t type = 0;
      if (!GetVar(inbound, &pos, &length) || !GetVar(inbound, &pos, &type)) break;
      if (inbound.size() - pos < length) break;
      std::vector<uint8_t> payload(inbound.begin() + static_cast<long>(pos),
                                   inbound.begin() + static_cast<long>(pos + length));
      inbound.erase(inbound.begin(), inbound.begin() + static_cast<long>(pos + length));
      HandleFrame(static_cast<uint16_t>(type), payload);
    }
  }
}

// Records the request before answering it, so WaitForRequests can return before the reply is sent.
// A payload under four bytes is recorded with an empty body.
void LoginTestServer::HandleFrame(uint16_t messageId, const std::vector<uint8_t>& payload) {
  LoginTestRequest request;
  request.messageId = messageId;
  if (payload.size() >= 4) {
    request.sequence = GetU32Be(payload.data());
    request.body.assign(payload.begin() + 4, payload.end());
  }
  Handler handler;
  bool silent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request.connection = connections_;
    requests_.push_back(request);
    // Copied so that the handler runs without the lock and may itself call SendRaw, Requests or
    // the setters.
    handler = handler_;
    silent = silent_[messageId];
  }
  if (silent) return;
  std::vector<LoginTestReply> replies;
  // A handler that returns false hands the request on to BuiltIn; replies it has already added
  // stay and go out first.
  if (!handler || !handler(request, &replies)) BuiltIn(request, &replies);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LoginTestReply& reply : replies) {
    if (clientFd_ < 0 || !WriteAll(clientFd_, Frame(reply.messageId, reply.payload))) break;
    // Message 4 answers an authentication request, and a nonzero error in bytes 4 and 5 makes it a
    // rejection. Replies from a test's handler are checked in the same way.
    const bool rejected = reply.messageId == 4 && reply.payload.size() >= 6 &&
                          (reply.payload[4] | reply.payload[5]) != 0;
    if (rejected && closeAfterRejection_) {
      CloseTcpSocket(clientFd_);
      clientFd_ = -1;
      break;
    }
  }
}

// Answers each known request with the id one higher and the same sequence number. It takes the
// lock itself, so HandleFrame must call it unlocked.
void LoginTestServer::BuiltIn(const LoginTestRequest& request,
                              std::vector<LoginTestReply>* replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> body;
  switch (request.messageId) {
    case 1:  // CONNECT
      PutU32(&body, 0);
      replies->push_back({2, Reply(request.sequence, connectError_, body)});
      break;
    case 3: {  // AUTHENTICATE: a blob holding a name and a password
      // This error stands for a malformed blob, an unknown name and a wrong password alike. A
      // matching account replaces it with its own error, so a test can have a correct password
      // refused.
      uint16_t error = 9;
      std::string accountName;
      std::string token;
      std::string name;
      std::string password;
      if (request.body.size() >= 4) {
        // The body opens with the size of the blob, which must match the bytes that follow
        // exactly.
        const uint32_t count = GetU32Be(request.body.data());
        std::vector<uint8_t> blob(request.body.begin() + 4, request.body.end());
        auto found = accounts_.end();
        if (blob.size() == count && SplitCredentials(blob, &name, &password))
          found = accounts_.find(name);
        if (found != accounts_.end() && found->second.password == password) {
          error = found->second.error;
          accountName = found->second.accountName;
          token = found->second.token;
        }
      }
      PutString(&body, accountName);
      PutString(&body, token);
      replies->push_back({4, Reply(request.sequence, error, body)});
      break;
    }
    case 5:  // REAUTHENTICATE
      replies->push_back({6, Reply(request.sequence, 0)});
      break;
    case 7:  // GETSERVERLIST: no clusters
      PutU32(&body, 0);
      replies->push_back({8, Reply(request.sequence, 0, body)});
      break;
    case 9:  // GETCHARACTERSUMMARIES: none
      // The count has two bytes here, but four in the server and property lists.
      PutU16(&body, 0);
      replies->push_back({10, Reply(request.sequence, 0, body)});
      break;
    case 11: replies->push_back({12, Reply(request.sequence, 0)}); break;
    case 13: replies->push_back({14, Reply(request.sequence, 0)}); break;
    case 15:  // GETPRODUCTACCOUNTPROPERTYLIST
      // Each property takes six bytes after the count, so two of them make a body of 4 + 12 = 16
      // bytes.
      PutU32(&body, static_cast<uint32_t>(properties_.size()));
      for (const auto& property : properties_) {
        PutU16(&body, property.first);
        PutU32(&body, property.second);
      }
      replies->push_back({16, Reply(request.sequence, 0, body)});
      break;
    default:  // EVENTNOTIFY and anything unknown: no answer
      break;
  }
}

}  // namespace testing_support
