// What the set sees of each of its sockets (connections and hosts): the
// socket, its event object and the handlers for its network events, plus the
// time slice that bounds how long one event may read or accept. Called only
// on the thread that drives the set.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_SOCKET_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_SOCKET_H_

#include <cstdint>

#include "foundation/timer.h"
#include "login/tcpnet/tcpnet.h"
#include "platform/socket.h"

class TCPNETSocket : public virtual iTCPNETObject {
 public:
  virtual void Close() = 0;
  virtual platform::SocketHandle GetSocket() = 0;
  virtual bool IsSocket(platform::SocketHandle socket) = 0;
  virtual void OnClose(int32_t error) = 0;
  virtual void OnConnect(int32_t error) = 0;
  virtual void OnRead(int32_t error) = 0;
  virtual void OnWrite(int32_t error) = 0;
  virtual void OnAccept(int32_t error) = 0;
  // The event object the socket is selected on (null when none).
  virtual platform::SocketEvent* GetEvent() = 0;

  // Restarts the slice stopwatch with a budget of 10 ms.
  void StartSlice();
  // Whether the stopwatch is still below the budget.
  bool SliceLeft();

  TCPNETSocket(const TCPNETSocket&) = delete;
  TCPNETSocket& operator=(const TCPNETSocket&) = delete;

 protected:
  TCPNETSocket();
  ~TCPNETSocket() override;

  Clock::iTimer* sliceTimer_;
  int64_t sliceBudget_ = 0;
};

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_SOCKET_H_
