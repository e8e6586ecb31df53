// TCPNET, the client's own TCP library: a set owns client connections and
// listening hosts, one thread drives it with iTCPNETSet::Process, and framed
// messages travel as a varint length, a varint type and the payload.
// Every object is reference-counted; objects cross interfaces only as
// TCPNETHandle values, which may be taken and dropped on any thread.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_H_

#include <cstdint>
#include <string>

#include "foundation/data_serializer.h"
#include "foundation/logger.h"
#include "platform/socket.h"

// The counted base of every TCPNET object.
class iTCPNETObject {
 public:
  // Drops one reference; returns the count left, 0 when the object is gone.
  virtual int32_t Release() = 0;
  // Adds one reference; returns the new count.
  virtual int32_t AddRef() = 0;
  virtual ~iTCPNETObject();
};

// A counted handle: holds one reference while it holds an object. A new
// object has count 0 and belongs to whoever first puts it into a handle.
template <typename T>
class TCPNETHandle {
 public:
  TCPNETHandle() = default;
  explicit TCPNETHandle(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  TCPNETHandle(const TCPNETHandle& other) : TCPNETHandle(other.object_) {}
  template <typename U>
  TCPNETHandle(const TCPNETHandle<U>& other) : TCPNETHandle(other.Get()) {}
  TCPNETHandle(TCPNETHandle&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ~TCPNETHandle() {
    if (object_ != nullptr) object_->Release();
  }

  TCPNETHandle& operator=(const TCPNETHandle& other) {
    Assign(other.object_);
    return *this;
  }
  TCPNETHandle& operator=(TCPNETHandle&& other) noexcept {
    if (this != &other) {
      T* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      if (old != nullptr) old->Release();
    }
    return *this;
  }

  // Takes the new object's reference first and drops the old one after;
  // the same object changes nothing.
  void Assign(T* object) {
    if (object == object_) return;
    if (object != nullptr) object->AddRef();
    T* old = object_;
    object_ = object;
    if (old != nullptr) old->Release();
  }
  void Reset() { Assign(nullptr); }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

class iTCPNETConnection;
class iTCPNETHost;
class iTCPNETSet;

// One framed message: a big-endian serializer buffer holding the payload,
// its 16-bit type and the connection it came from or is meant for.
class iTCPNETMessage : public DataIO::DataSerializerBuffer, public virtual iTCPNETObject {
 public:
  virtual uint16_t GetType() = 0;
  // The connection, or an empty handle for a message made by the set.
  virtual TCPNETHandle<iTCPNETConnection> GetConnection() = 0;
  // Logs the type, the size and the payload in lines of 20 bytes at `level`
  // when the logger is given and logs that level.
  virtual void Dump(Logger::iLogger* logger, int32_t level) = 0;
};

// Implemented by the application. Handles passed in belong to the callee.
// The callback must outlive the connections it is given to.
class iTCPNETCallback {
 public:
  // A complete inbound message, read from its first payload byte. The
  // result is not examined.
  virtual bool ReceivedMessage(TCPNETHandle<iTCPNETMessage> message) = 0;
  // A completed connect or an accepted peer; false closes the connection.
  virtual bool NewConnection(TCPNETHandle<iTCPNETConnection> connection) = 0;
  // The connection has closed. The result is not examined.
  virtual bool ConnectionClosed(TCPNETHandle<iTCPNETConnection> connection) = 0;
  // The connection is being destroyed; `userData` is what it carried.
  virtual void FreeUserData(void* userData) = 0;
  virtual ~iTCPNETCallback();
};

// One TCP connection of a set. Safe to call from any thread; messages sent
// off the processing thread leave during its next iTCPNETSet::Process.
class iTCPNETConnection : public virtual iTCPNETObject {
 public:
  // Sends what the socket takes at once, drops the rest and closes; the
  // callback sees ConnectionClosed once. A closed connection never reopens.
  virtual void Close() = 0;
  // Closes instead of skipping payloads above the maximum message size.
  virtual void SetDisconnectOnOversize(bool on) = 0;
  // Closes a connection that delivers no message for `seconds`.
  virtual void SetTimeout(bool on, int32_t seconds) = 0;
  // Closes a connection that sends more than `bytes` within `seconds`.
  virtual void SetFloodLimit(bool on, int32_t seconds, uint32_t bytes) = 0;
  // The largest payload read in full (default 2147483647); larger ones
  // are skipped.
  virtual void SetMaxMessageSize(int32_t bytes) = 0;
  // The most messages waiting to be sent; 0 (the default) means no limit.
  virtual void SetMaxOutboundQueue(int32_t count) = 0;
  virtual int32_t GetOutboundQueueCount() = 0;
  virtual void SetUserData(void* userData) = 0;
  virtual void* GetUserData() = 0;
  // The peer's address and port ("127.0.0.1:4000"), "closed" once closed.
  virtual std::string GetName() = 0;
  virtual TCPNETHandle<iTCPNETMessage> CreateMessage(uint16_t type) = 0;
  // Queues `buffer` (owned from now on) as one message of `type`. False,
  // destroying the buffer, when the queue is full or the connection closed.
  virtual bool Send(DataIO::DataSerializerBuffer* buffer, uint16_t type) = 0;
  // Queues a copy of the message's whole payload and moves its read
  // position to its end. False as for Send.
  virtual bool SendMessage(TCPNETHandle<iTCPNETMessage> message) = 0;
  virtual bool SendRawMessage(iTCPNETMessage* message) = 0;
  virtual void SetLogger(Logger::iLogger* logger) = 0;
  // Returns the previous callback.
  virtual iTCPNETCallback* SetCallback(iTCPNETCallback* callback) = 0;
  // The accepting host, empty for a client connection.
  virtual TCPNETHandle<iTCPNETHost> GetHost() = 0;
  // The owning set; empty once the connection has closed.
  virtual TCPNETHandle<iTCPNETSet> GetSet() = 0;
  virtual bool IsConnecting() = 0;
  virtual bool IsConnected() = 0;
  virtual platform::SocketAddressV4 GetRemoteAddress() = 0;
  // The peer's address in dotted decimal.
  virtual std::string GetAddressText() = 0;
};

// A listening socket of a set.
class iTCPNETHost : public virtual iTCPNETObject {
 public:
  // Stops listening and leaves the set, closing every accepted connection
  // when asked. Returns true.
  virtual bool Close(bool closeConnections) = 0;
  virtual void SetLogger(Logger::iLogger* logger) = 0;
  // The owning set; empty once the host has closed.
  virtual TCPNETHandle<iTCPNETSet> GetSet() = 0;
  virtual void SetMaxConnections(uint32_t count) = 0;
};

// The root of TCPNET. Meant to be driven by one thread; the others may
// create sockets and set the logger, waiting for a running pass to end.
class iTCPNETSet : public virtual iTCPNETObject {
 public:
  // Listens on host:port for at most `maxConnections` accepted connections
  // at a time. An empty handle when the address or the socket fails.
  virtual TCPNETHandle<iTCPNETHost> OpenHostSocket(const char* host, uint16_t port,
                                                   uint32_t maxConnections,
                                                   iTCPNETCallback* callback) = 0;
  // Starts a connect; it completes (NewConnection) or fails
  // (ConnectionClosed) during later passes. Empty when it cannot start.
  virtual TCPNETHandle<iTCPNETConnection> ConnectClientSocket(const char* host, uint16_t port,
                                                              iTCPNETCallback* callback) = 0;
  // Queues a copy of the message on every connection. Returns true.
  virtual bool Broadcast(TCPNETHandle<iTCPNETMessage> message) = 0;
  virtual TCPNETHandle<iTCPNETMessage> CreateMessage(uint16_t type) = 0;
  // Waits at most `milliseconds` for network events and handles them. False
  // when the wait failed (more than 64 sockets, for one).
  virtual bool Process(uint32_t milliseconds) = 0;
  virtual bool IsBanned(const platform::SocketAddressV4& address) = 0;
  // Bans address & mask for `seconds`; masks wider than /16 are refused.
  virtual void AddBan(const platform::SocketAddressV4& address, uint32_t seconds, uint32_t mask,
                      const char* reason) = 0;
  virtual void SetLogger(Logger::iLogger* logger) = 0;
};

// A new set with sockets started. Released through the handle.
TCPNETHandle<iTCPNETSet> CreateTCPNETSet();

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_H_
