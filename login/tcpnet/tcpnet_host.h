// A listening socket of a set: accepts waiting peers as connections of the
// same set, up to a maximum open at a time. Its handlers run on the thread
// that drives the set; the iTCPNETHost operations are safe on any thread.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_HOST_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_HOST_H_

#include <atomic>
#include <cstdint>

#include "login/tcpnet/tcpnet_list.h"
#include "login/tcpnet/tcpnet_object.h"
#include "login/tcpnet/tcpnet_socket.h"

class TCPNETConnection;
class TCPNETSet;

class TCPNETHost : public TCPNETObject, public iTCPNETHost, public TCPNETSocket {
 public:
  // Not listening yet; creates its event object and takes the reference to
  // itself that its link in the set's list holds until it closes.
  TCPNETHost(TCPNETHandle<TCPNETSet> set, const platform::SocketAddressV4& address,
             uint32_t maxConnections, iTCPNETCallback* callback);
  ~TCPNETHost() override;

  // Creates, binds and listens on the socket and selects FD_ACCEPT. False,
  // with the socket closed, on failure or when already listening.
  bool Listen();
  // Takes an accepted connection out of the accepted list.
  void RemoveConnection(TCPNETConnection* connection);
  // Drops the reference the set-list link holds (a host that never listened).
  void DropSelfReference();

  // iTCPNETHost
  bool Close(bool closeConnections) override;
  void SetLogger(Logger::iLogger* logger) override;
  TCPNETHandle<iTCPNETSet> GetSet() override;
  void SetMaxConnections(uint32_t count) override;

  // TCPNETSocket
  void Close() override;
  platform::SocketHandle GetSocket() override;
  bool IsSocket(platform::SocketHandle socket) override;
  void OnClose(int32_t) override {}
  void OnConnect(int32_t) override {}
  void OnRead(int32_t) override {}
  void OnWrite(int32_t) override {}
  void OnAccept(int32_t error) override;
  platform::SocketEvent* GetEvent() override { return event_; }

  TCPNETLink<TCPNETHost>* SetLink() { return &setLink_; }

 private:
  template <typename... Args>
  void LogLine(Logger::iLogger* logger, int32_t level, const char* format, const Args&... args) {
    Logger::Log(logger, level, format, args...);
  }

  TCPNETLink<TCPNETHost> setLink_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  platform::SocketEvent* event_;
  const platform::SocketAddressV4 address_;
  bool listening_ = false;
  bool closed_ = false;
  uint32_t maxConnections_;
  TCPNETHandle<TCPNETSet> set_;
  iTCPNETCallback* callback_;
  TCPNETLinkedList<TCPNETConnection> accepted_;
  std::atomic<Logger::iLogger*> logger_{nullptr};
};

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_HOST_H_
