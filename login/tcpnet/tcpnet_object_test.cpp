// Counted handles, the outbound frame header and message dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login/tcpnet/outbound_message.h"
#include "login/tcpnet/tcpnet_connection.h"
#include "login/tcpnet/tcpnet_message.h"
#include "login/tcpnet/tcpnet_object.h"
#include "tests/support/capturing_logger.h"

namespace {

// Reports its destruction through a flag that outlives it, so a test can tell when the last
// reference went without touching freed memory.
class Probe : public TCPNETObject {
 public:
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(TcpnetHandleTest, LastHandleDestroysAndReassignKeepsCounts) {
  bool aGone = false;
  bool bGone = false;
  auto* a = new Probe(&aGone);
  auto* b = new Probe(&bGone);
  {
    TCPNETHandle<Probe> h1(a);
    TCPNETHandle<Probe> h2 = h1;
    // AddRef and Release return the new count. With h1 and h2 holding the object the count is 2,
    // so the extra reference shows 3 and giving it back shows 2.
    EXPECT_EQ(a->AddRef(), 3);
    EXPECT_EQ(a->Release(), 2);

    h2.Assign(a);  // the same object: nothing changes
    EXPECT_EQ(a->AddRef(), 3);
    a->Release();

    // h2 lets go of a, which lives on through h1 alone, and becomes b's first handle; the probing
    // AddRef therefore sees 2.
    h2.Assign(b);
    EXPECT_EQ(b->AddRef(), 2);
    b->Release();
    h1 = h2;  // a loses its last handle
    EXPECT_TRUE(aGone);
    EXPECT_FALSE(bGone);

    // A move hands over the reference instead of adding one: b is still held twice, by h2 and
    // moved, and goes when both leave the scope.
    TCPNETHandle<Probe> moved = std::move(h1);
    EXPECT_FALSE(h1);
    EXPECT_EQ(moved.Get(), b);
  }
  EXPECT_TRUE(bGone);
}

// Self-assignment of the last handle must not destroy the object first.
TEST(TcpnetHandleTest, SelfAssignmentOfLastHandleKeepsObject) {
  bool gone = false;
  TCPNETHandle<Probe> h(new Probe(&gone));
  TCPNETHandle<Probe>& alias = h;
  h = alias;
  EXPECT_FALSE(gone);
  h.Reset();
  EXPECT_TRUE(gone);
}

// Copies the first chunk of a message that has not been advanced. GetChunk gives out the header by
// itself, so the copy is the whole header and nothing of the payload.
std::vector<uint8_t> Header(OutboundMessage* m) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  m->GetChunk(&data, &length);
  return std::vector<uint8_t>(data, data + length);
}

TEST(OutboundMessageTest, HeaderBytes) {
  // A header is the payload length and then the type, each in groups of seven bits, lowest first,
  // with the high bit set on all but the last byte. 300 is 2 * 128 + 44, so it goes as 0x80 | 44 =
  // 0xAC and then 0x02.
  struct Case {
    uint32_t payload;
    uint32_t type;
    std::vector<uint8_t> header;
  } cases[] = {
      {5, 3, {0x05, 0x03}},
      {300, 17, {0xAC, 0x02, 0x11}},
      {0, 3, {0x00, 0x03}},
      // Only the low 16 bits of a type travel: 0x12345 goes as 0x2345.
      {1, 0x12345, {0x01, 0xC5, 0x46}},
      {128, 0xFFFF, {0x80, 0x01, 0xFF, 0xFF, 0x03}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.payload, 0x5A);
    auto* payload = new DataIO::DataSerializerBuffer(bytes.data(), c.payload);
    TCPNETHandle<OutboundMessage> m(new OutboundMessage(payload, c.type));
    EXPECT_EQ(Header(m.Get()), c.header) << "payload " << c.payload << " type " << c.type;
    EXPECT_EQ(m->TotalLength(), c.header.size() + c.payload);
  }
}

TEST(OutboundMessageTest, ChunksNeverSpanHeaderAndPayload) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  TCPNETHandle<OutboundMessage> m(
      new OutboundMessage(new DataIO::DataSerializerBuffer(bytes, 5), 3));
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // The header is 0x05, 0x03. With one byte gone the next chunk is the single byte left, even
  // though payload is waiting behind it.
  m->Advance(1);  // part of the header went
  m->GetChunk(&data, &length);
  ASSERT_EQ(length, 1u);
  EXPECT_EQ(data[0], 0x03);
  m->Advance(1);
  m->GetChunk(&data, &length);
  ASSERT_EQ(length, 5u);
  EXPECT_EQ(data[0], 1);
  // A partial send inside the payload: three of five bytes are gone, so the chunk starts at the
  // fourth and is two long.
  m->Advance(3);
  m->GetChunk(&data, &length);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(data[0], 4);
  EXPECT_FALSE(m->IsDone());
  m->Advance(2);
  EXPECT_TRUE(m->IsDone());
}

TEST(OutboundMessageTest, EmptyPayloadIsDoneAfterHeader) {
  // Even without a payload the two header bytes 0x00, 0x03 must go out, so the message is not done
  // until both are advanced over.
  TCPNETHandle<OutboundMessage> m(new OutboundMessage(new DataIO::DataSerializerBuffer(), 3));
  EXPECT_FALSE(m->IsDone());
  m->Advance(2);
  EXPECT_TRUE(m->IsDone());
}

TEST(TcpnetMessageTest, BigEndianPayload) {
  TCPNETHandle<TCPNETMessage> m(new TCPNETMessage(7, TCPNETHandle<TCPNETConnection>()));
  m->WriteUInt32(0x01020304);
  ASSERT_EQ(m->GetSize(), 4);
  EXPECT_EQ(m->GetData()[0], 0x01);
  EXPECT_EQ(m->GetData()[3], 0x04);
  EXPECT_FALSE(m->GetConnection());
  EXPECT_EQ(m->GetType(), 7);
}

TEST(TcpnetMessageTest, DumpOf41Bytes) {
  testing_support::CapturingLogger logger(6);
  std::vector<uint8_t> bytes;
  // 41 bytes make two full rows of 20 and one row of a single byte. With the heading and the
  // closing empty line that gives the five entries expected below.
  for (int i = 0; i < 41; ++i) bytes.push_back(static_cast<uint8_t>('A' + i % 26));
  // A control character and two bytes beyond ASCII, which the text column must show as dots.
  bytes[1] = 0x1F;
  bytes[2] = 0x80;
  bytes[3] = 0xFF;
  TCPNETHandle<TCPNETMessage> dumped(new TCPNETMessage(9, TCPNETHandle<TCPNETConnection>()));
  int64_t n = static_cast<int64_t>(bytes.size());
  dumped->Write(bytes.data(), &n);
  dumped->Dump(&logger, 6);
  std::vector<std::string> lines = logger.Texts();
  ASSERT_EQ(lines.size(), 5u) << logger.Dump();
  EXPECT_EQ(lines[0], "Message Type: 9, pkt size:41\n");
  std::string first = "41 1F 80 FF 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 ";
  // Twenty bytes at three characters each fill the 60 columns of the hex part. A short row is
  // padded to the same width, so its text also starts at column 60.
  first.resize(60, ' ');
  EXPECT_EQ(lines[1], first + "| A...EFGHIJKLMNOPQRST\n");
  EXPECT_EQ(lines[3].substr(0, 3), "4F ");
  EXPECT_EQ(lines[3].substr(60), "| O\n");
  EXPECT_EQ(lines[4], "");

  // Below the logger's level, and for an empty payload.
  logger.Clear();
  dumped->Dump(&logger, 7);
  EXPECT_TRUE(logger.Texts().empty());
  TCPNETHandle<TCPNETMessage> empty(new TCPNETMessage(2, TCPNETHandle<TCPNETConnection>()));
  empty->Dump(&logger, 6);
  EXPECT_EQ(logger.Texts(), std::vector<std::string>{"Message Type: 2, pkt size:0\n"});
  empty->Dump(nullptr, 0);
}

}  // namespace
