// One TCP connection of a set, made by a connect or accepted by a host: it
// owns the socket and its event object, queues outgoing messages and writes
// them when the socket takes them, reads inbound frames into messages, applies
// its limits and closes itself on errors, time-outs and request.
// Threading: the iTCPNETConnection operations are safe on any thread; the
// TCPNETSocket handlers run on the thread that drives the set.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_CONNECTION_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "login/tcpnet/outbound_message.h"
#include "login/tcpnet/tcpnet_list.h"
#include "login/tcpnet/tcpnet_message.h"
#include "login/tcpnet/tcpnet_object.h"
#include "login/tcpnet/tcpnet_socket.h"

class TCPNETHost;
class TCPNETSet;

class TCPNETConnection : public TCPNETObject, public iTCPNETConnection, public TCPNETSocket {
 public:
  enum : uint8_t {
    kConnected = 0x01,
    kConnecting = 0x02,
    kFloodLimit = 0x04,
    kIdleTimeout = 0x08,
    kCloseOnOversize = 0x10,
    kDiscarding = 0x40,
    kWriteSelected = 0x80,
  };

  // Connected when `accepted`, else connecting. Takes the two references to
  // itself that its list links hold until it closes. `selectedMask` is what
  // the socket is already selected for on `event`, which the connection owns.
  TCPNETConnection(TCPNETHandle<TCPNETSet> set, platform::SocketHandle socket,
                   const platform::SocketAddressV4& remote, iTCPNETCallback* callback,
                   bool accepted, TCPNETHandle<TCPNETHost> host);
  ~TCPNETConnection() override;

  void SetEvent(platform::SocketEvent* event, uint32_t selectedMask);

  // iTCPNETConnection
  void Close() override;
  void SetDisconnectOnOversize(bool on) override;
  void SetTimeout(bool on, int32_t seconds) override;
  void SetFloodLimit(bool on, int32_t seconds, uint32_t bytes) override;
  void SetMaxMessageSize(int32_t bytes) override { maxMessageSize_.store(bytes); }
  void SetMaxOutboundQueue(int32_t count) override { maxOutbound_.store(count); }
  int32_t GetOutboundQueueCount() override { return outbound_.Count(); }
  void SetUserData(void* userData) override;
  void* GetUserData() override { return userData_.load(); }
  std::string GetName() override;
  TCPNETHandle<iTCPNETMessage> CreateMessage(uint16_t type) override;
  bool Send(DataIO::DataSerializerBuffer* buffer, uint16_t type) override;
  bool SendMessage(TCPNETHandle<iTCPNETMessage> message) override;
  bool SendRawMessage(iTCPNETMessage* message) override;
  void SetLogger(Logger::iLogger* logger) override;
  iTCPNETCallback* SetCallback(iTCPNETCallback* callback) override;
  TCPNETHandle<iTCPNETHost> GetHost() override;
  TCPNETHandle<iTCPNETSet> GetSet() override;
  bool IsConnecting() override { return (flags_.load() & kConnecting) != 0; }
  bool IsConnected() override { return (flags_.load() & kConnected) != 0; }
  platform::SocketAddressV4 GetRemoteAddress() override { return remote_; }
  std::string GetAddressText() override { return addressText_; }

  // TCPNETSocket
  platform::SocketHandle GetSocket() override;
  bool IsSocket(platform::SocketHandle socket) override;
  void OnClose(int32_t error) override;
  void OnConnect(int32_t error) override;
  void OnRead(int32_t error) override;
  void OnWrite(int32_t error) override;
  void OnAccept(int32_t) override {}
  platform::SocketEvent* GetEvent() override;

  // Closes the connection when its idle time-out has passed at `now`
  // (seconds since 1970).
  void ProcessTimeout(int64_t now);

  // Writes one line of this connection: the "(CONN:name) " prefix entry,
  // then the line, both at `level`. Nothing without a logger.
  template <typename... Args>
  void LogLine(int32_t level, const char* format, const Args&... args) {
    Logger::iLogger* logger = logger_.load();
    if (logger == nullptr) return;
    std::string name = GetName();
    logger->Log(level, "(CONN:%hs) ", name);
    logger->Log(level, format, args...);
  }

  TCPNETLink<TCPNETConnection>* SetLink() { return &setLink_; }
  TCPNETLink<TCPNETConnection>* HostLink() { return &hostLink_; }

 private:
  void SetFlag(uint8_t flag, bool on);
  bool HasFlag(uint8_t flag) { return (flags_.load() & flag) != 0; }

  bool WritePump();
  bool SendQueued(OutboundMessage* message);
  void EventSelect();
  void ClearOutbound();

  bool ReadMessage();
  bool ReadHeader();
  bool ReadBody();
  bool DiscardBody();
  // Handles the outcome of a receive that gave no bytes: false, after
  // closing unless it would have blocked.
  bool ReceiveFailed(int32_t received);
  bool FloodExceeded(const char* format);

  TCPNETLink<TCPNETConnection> setLink_;
  TCPNETLink<TCPNETConnection> hostLink_;
  platform::SocketHandle socket_;
  platform::SocketEvent* event_ = nullptr;
  uint32_t selectedMask_ = 0;
  const platform::SocketAddressV4 remote_;
  std::atomic<uint8_t> flags_{0};
  bool reading_ = false;
  bool closing_ = false;

  uint8_t headerVarints_ = 0;
  uint32_t length_ = 0;
  DataIO::DataSerializerBuffer header_;
  TCPNETHandle<TCPNETMessage> inbound_;

  TCPNETHandle<TCPNETSet> set_;
  TCPNETHandle<TCPNETHost> host_;
  std::string name_;
  const std::string addressText_;
  iTCPNETCallback* callback_;
  std::atomic<void*> userData_{nullptr};

  TCPNETLinkedList<OutboundMessage> outbound_;
  std::atomic<int32_t> maxOutbound_{0};
  std::atomic<int32_t> maxMessageSize_{2147483647};

  uint32_t bytesReceived_ = 0;
  uint32_t floodStartBytes_ = 0;
  int64_t floodStart_ = 0;
  int64_t lastActivity_;
  int32_t idleTimeout_ = 0;
  uint32_t floodBytes_ = 0;
  int32_t floodSeconds_ = 0;

  std::atomic<Logger::iLogger*> logger_{nullptr};
  uint32_t writerThread_ = 0;
};

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_CONNECTION_H_
