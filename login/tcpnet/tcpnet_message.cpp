/*
 * Ties a typed buffer to a connection, through which its destructor logs reads past the end and
 * unread bytes, while Dump writes the content as rows of hex and text.
 */
#include "login/tcpnet/tcpnet_message.h"

#include <string>

#include "login/tcpnet/tcpnet_connection.h"

TCPNETMessage::TCPNETMessage(uint16_t type, TCPNETHandle<TCPNETConnection> connection)
    : type_(type), connection_(std::move(connection)) {
  SetByteOrder(1);
}

TCPNETMessage::~TCPNETMessage() {
  // A message without a connection has nowhere to log and goes silently.
  if (connection_) {
    uint32_t length = static_cast<uint32_t>(GetSize());
    uint32_t position = GetPosition();
    if (HasError()) {
      connection_->LogLine(2, "Message Type [%d] destructing with Overrun condition set.", type_);
    }
    if (!AtEnd()) {
      // With 4 of 10 bytes read, this reports 6 remaining.
      connection_->LogLine(2,
                           "Message Type [%d] destructing without all data parsed. %d of %d bytes "
                           "parsed (%d remaining)",
                           type_, position, length, length - position);
    }
  }
}

TCPNETHandle<iTCPNETConnection> TCPNETMessage::GetConnection() {
  return TCPNETHandle<iTCPNETConnection>(connection_.Get());
}

void TCPNETMessage::Dump(Logger::iLogger* logger, int32_t level) {
  if (logger == nullptr || logger->GetLevel() < level) return;
  const uint8_t* data = GetData();
  uint32_t size = static_cast<uint32_t>(GetSize());
  logger->Log(level, "Message Type: %d, pkt size:%d\n", type_, size);
  if (size == 0) return;
  static const char kDigits[] = "0123456789ABCDEF";
  // Rows hold 20 bytes, so 45 bytes give 20, 20 and 5. Three characters per byte fill the 60-wide
  // column, and padding keeps a short row's text aligned.
  for (uint32_t at = 0; at < size; at += 20) {
    uint32_t n = size - at < 20 ? size - at : 20;
    std::string hex;
    std::string text;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t b = data[at + i];
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
      hex += ' ';
      text += (b < 0x20 || b >= 0x80) ? '.' : static_cast<char>(b);
    }
    logger->Log(level, "%-60hs| %hs\n", hex, text);
  }
  logger->Log(level, "");
}
