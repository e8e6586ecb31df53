/*
 * Encodes the header once at construction, then serves header and payload as one byte stream
 * positioned by a single sent counter. The payload is deleted with the message.
 */
#include "login/tcpnet/outbound_message.h"

OutboundMessage::OutboundMessage(DataIO::DataSerializerBuffer* payload, uint32_t type)
    : header_(10), payload_(payload) {
  header_.SetByteOrder(1);
  header_.WriteVarUInt32(static_cast<uint32_t>(payload_->GetSize()));
  header_.WriteVarUInt32(type & 0xFFFFu);
}

OutboundMessage::~OutboundMessage() { delete payload_; }

uint32_t OutboundMessage::TotalLength() {
  return static_cast<uint32_t>(header_.GetSize()) + static_cast<uint32_t>(payload_->GetSize());
}

void OutboundMessage::GetChunk(const uint8_t** data, uint32_t* length) {
  uint32_t headerSize = static_cast<uint32_t>(header_.GetSize());
  if (sent_ < headerSize) {
    *data = header_.GetData() + sent_;
    *length = headerSize - sent_;
    return;
  }
  // With a 2-byte header and a 5-byte payload, sent_ = 4 gives done = 2 and length 3.
  uint32_t done = sent_ - headerSize;
  uint32_t size = static_cast<uint32_t>(payload_->GetSize());
  *data = payload_->GetData() == nullptr ? nullptr : payload_->GetData() + done;
  *length = done < size ? size - done : 0;
}
