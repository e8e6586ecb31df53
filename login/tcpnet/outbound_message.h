// One queued outgoing message: its frame header (varint length, varint
// type) and the payload, with the count of bytes already sent. Used under
// its connection's lock.
#ifndef TRELVAN_LOGIN_TCPNET_OUTBOUND_MESSAGE_H_
#define TRELVAN_LOGIN_TCPNET_OUTBOUND_MESSAGE_H_

#include <cstdint>

#include "login/tcpnet/tcpnet_object.h"

class OutboundMessage : public TCPNETObject {
 public:
  // Takes ownership of `payload` (not null). Only the low 16 bits of
  // `type` go out.
  OutboundMessage(DataIO::DataSerializerBuffer* payload, uint32_t type);
  ~OutboundMessage() override;

  // The unsent rest of the header while it lasts, then the unsent rest of
  // the payload; never both at once. Length 0 when done.
  void GetChunk(const uint8_t** data, uint32_t* length);
  void Advance(uint32_t count) { sent_ += count; }
  bool IsDone() { return sent_ >= TotalLength(); }
  // Header plus payload bytes.
  uint32_t TotalLength();

 private:
  DataIO::DataSerializerBuffer header_;
  DataIO::DataSerializerBuffer* payload_;
  uint32_t sent_ = 0;
};

#endif  // TRELVAN_LOGIN_TCPNET_OUTBOUND_MESSAGE_H_
