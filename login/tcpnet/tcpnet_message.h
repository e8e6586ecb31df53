// The framed message of TCPNET: a big-endian payload buffer with its 16-bit
// type and the connection it belongs to. Used by one thread at a time; its
// handles may be dropped on any thread.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_MESSAGE_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_MESSAGE_H_

#include <cstdint>

#include "login/tcpnet/tcpnet_object.h"

class TCPNETConnection;

class TCPNETMessage : public iTCPNETMessage, public TCPNETObject {
 public:
  // An empty payload of `type`, bound to `connection` (may be empty).
  TCPNETMessage(uint16_t type, TCPNETHandle<TCPNETConnection> connection);
  // Tells the connection's log when the payload overran or was not read to
  // its end.
  ~TCPNETMessage() override;

  uint16_t GetType() override { return type_; }
  TCPNETHandle<iTCPNETConnection> GetConnection() override;
  void Dump(Logger::iLogger* logger, int32_t level) override;

 private:
  uint16_t type_;
  TCPNETHandle<TCPNETConnection> connection_;
};

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_MESSAGE_H_
