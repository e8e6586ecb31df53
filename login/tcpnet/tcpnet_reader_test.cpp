// Inbound framing against a hand-written peer: headers, bodies, skips,
// malformed headers, floods and ends of stream.
#include <gtest/gtest.h>

#include "tests/support/os_test_tools.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "login/tcpnet/tcpnet.h"
#include "platform/thread.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/raw_tcp_peer.h"
#include "tests/support/recording_tcpnet_callback.h"

// The largest array allocation, to see that a header alone cannot make the
// reader allocate what it announces.
static std::atomic<size_t> g_largestArray{0};

// Replaces array new for the whole test program and keeps the largest request seen. A failed
// exchange reloads `seen`, so the loop ends once n is stored or something at least as large is
// there. malloc may return null for zero bytes, hence the minimum of one.
void* operator new[](size_t n) {
  size_t seen = g_largestArray.load();
  while (n > seen && !g_largestArray.compare_exchange_weak(seen, n)) {
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  return p;
}
// Memory from malloc has to go back through free, and the compiler may call either the plain or
// the sized form.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using testing_support::Bytes;
using testing_support::Frame;
using testing_support::PumpUntil;
using testing_support::RawTcpListener;
using testing_support::RawTcpPeer;
using testing_support::RecordingTcpnetCallback;

// Connects a real set to a listener on the loopback address and holds the raw far end in peer_, so
// tests choose the exact bytes on the wire. The set handles events only while a test pumps it.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = CreateTCPNETSet();
    set_->SetLogger(&logger_);
    connection_ = set_->ConnectClientSocket("127.0.0.1", listener_.port(), &callback_);
    ASSERT_TRUE(connection_);
    connection_->SetLogger(&logger_);
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
    // The connect finishes only when the set processes its event, so it has to be pumped before a
    // test can rely on the connection.
    ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return connection_->IsConnected(); }));
  }
  // Handles are dropped here, while logger_ and callback_ still exist; the members are destroyed
  // only after TearDown, so late log lines still have somewhere to go.
  void TearDown() override {
    connection_->Close();
    connection_.Reset();
    callback_.Clear();
    set_.Reset();
  }
  bool Closed() {
    return PumpUntil(set_.Get(), [&] { return callback_.closed_count() > 0; });
  }

  testing_support::CapturingLogger logger_{8};
  RecordingTcpnetCallback callback_;
  RawTcpListener listener_;
  TCPNETHandle<iTCPNETSet> set_;
  TCPNETHandle<iTCPNETConnection> connection_;
  std::unique_ptr<RawTcpPeer> peer_;
};

// The three frames take 2, 303 and 7 bytes. One read event may carry several of them, so the
// reader has to find each boundary itself.
TEST_F(ReaderTest, FramesAreDeliveredInOrder) {
  // An empty frame, then two in one segment, all in one send.
  Bytes wire = Frame(5, {});
  wire = testing_support::Concat(wire, Frame(17, Bytes(300, 0x11)));
  wire = testing_support::Concat(wire, Frame(3, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(peer_->Send(wire));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 3; }));
  auto m = callback_.messages();
  EXPECT_EQ(m[0].type, 5);
  EXPECT_TRUE(m[0].payload.empty());
  EXPECT_EQ(m[1].type, 17);
  EXPECT_EQ(m[1].payload, Bytes(300, 0x11));
  EXPECT_EQ(m[2].type, 3);
  EXPECT_EQ(m[2].payload, (Bytes{1, 2, 3, 4, 5}));
  // The reader rewinds a message before handing it over.
  for (auto& r : m) EXPECT_EQ(r.position, 0u);
  EXPECT_TRUE(connection_->IsConnected());
}

// Header and payload are spread over many read events, so the reader must resume from its saved
// state after each byte.
TEST_F(ReaderTest, FrameArrivingByteByByteIsDeliveredOnce) {
  Bytes wire = Frame(9, {0xDE, 0xAD, 0xBE, 0xEF});
  for (uint8_t b : wire) {
    ASSERT_TRUE(peer_->Send(Bytes{b}));
    platform::Sleep(5);
    set_->Process(10);
  }
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  // Further passes with nothing new on the wire must not deliver the message again.
  for (int i = 0; i < 5; ++i) set_->Process(10);
  ASSERT_EQ(callback_.message_count(), 1u);
  EXPECT_EQ(callback_.messages()[0].payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(ReaderTest, PayloadReadsBigEndianFromItsStart) {
  uint32_t value = 0;
  uint16_t small = 0;
  callback_.set_on_message([&](TCPNETHandle<iTCPNETMessage> m) {
    m->ReadUInt32(&value);
    m->ReadUInt16(&small);
  });
  ASSERT_TRUE(peer_->Send(Frame(4, {0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD})));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_EQ(small, 0xABCD);
}

TEST_F(ReaderTest, HalfReadMessageSaysSoWhenReleased) {
  TCPNETHandle<iTCPNETMessage> kept;
  callback_.set_on_message([&](TCPNETHandle<iTCPNETMessage> m) {
    uint16_t v;
    m->ReadUInt16(&v);
    // Keeping a handle puts off the destructor, and with it the log line, until kept.Reset()
    // below. Two of the five bytes were read, which leaves three.
    kept = m;
  });
  ASSERT_TRUE(peer_->Send(Frame(6, {1, 2, 3, 4, 5})));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  EXPECT_EQ(logger_.Count("destructing without all data parsed"), 0);
  kept.Reset();
  EXPECT_TRUE(logger_.Contains(
      "Message Type [6] destructing without all data parsed. 2 of 5 bytes parsed (3 remaining)", 2))
      << logger_.Dump();
}

// The ten bytes fill the header buffer exactly. They are accepted because the tenth also ends the
// second varint.
TEST_F(ReaderTest, TenByteHeaderEndingInTheTypeIsAccepted) {
  // Length 3 and type 7, each as a padded five-byte varint.
  Bytes wire = {0x83, 0x80, 0x80, 0x80, 0x00, 0x87, 0x80, 0x80, 0x80, 0x00, 'a', 'b', 'c'};
  ASSERT_TRUE(peer_->Send(wire));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  EXPECT_EQ(callback_.messages()[0].type, 7);
  EXPECT_EQ(callback_.messages()[0].payload, (Bytes{'a', 'b', 'c'}));
}

// The bytes to send and the line that must be logged at level 3 before the connection closes.
struct BadHeader {
  const char* name;
  Bytes wire;
  const char* line;
};

class BadHeaderTest : public ReaderTest, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(BadHeaderTest, ClosesTheConnection) {
  ASSERT_TRUE(peer_->Send(GetParam().wire));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(logger_.Contains(GetParam().line, 3)) << logger_.Dump();
  EXPECT_EQ(callback_.message_count(), 0u);
  EXPECT_FALSE(connection_->IsConnected());
  EXPECT_TRUE(peer_->WaitClosed());
}

// The first two cases fail in the receiving loop, which has ten bytes and fewer than two ended
// varints. The six-byte cases end both varints within seven bytes and fail only when the values
// are decoded.
INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaderTest,
    ::testing::Values(BadHeader{"TenContinuationBytes", Bytes(10, 0x80),
                                "Malformed header data received. Client disconnected."},
                      // Ten bytes that end only the first varint: the buffer is full.
                      BadHeader{
                          "TenByteLengthVarint",
                          {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x00},
                          "Malformed header data received. Client disconnected."},
                      BadHeader{"SixByteLength",
                                {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01},
                                "Malformed header data (length) received. Client disconnected."},
                      BadHeader{"SixByteType",
                                {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                                "Malformed header data (type) received. Client disconnected."}),
    [](const ::testing::TestParamInfo<BadHeader>& info) { return info.param.name; });

TEST_F(ReaderTest, PeerClosingMidFrameDropsThePartialMessage) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP()
        << "Wine: the peer's close is handled before the reader reads the end of the stream";
  // Announces five payload bytes and sends two, so the end of the stream falls inside the frame.
  ASSERT_TRUE(peer_->Send({0x05, 0x01, 1, 2}));
  peer_->ShutdownWrite();
  platform::Sleep(20);
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(logger_.Contains("Read returned 0. Client disconnected.", 3));
  EXPECT_EQ(callback_.message_count(), 0u);
  EXPECT_EQ(callback_.closed_count(), 1);
}

// The limit is inclusive: with 100 allowed, 101 bytes are skipped and 100 are delivered. The
// second frame also shows that the skip ended at the right byte.
TEST_F(ReaderTest, OversizedFrameIsSkippedAndTheNextDelivered) {
  connection_->SetMaxMessageSize(100);
  Bytes wire = testing_support::Concat(Frame(1, Bytes(101, 0xEE)), Frame(2, Bytes(100, 0x22)));
  ASSERT_TRUE(peer_->Send(wire));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  EXPECT_EQ(callback_.messages()[0].type, 2);
  EXPECT_EQ(callback_.messages()[0].payload, Bytes(100, 0x22));
  EXPECT_TRUE(connection_->IsConnected());
}

TEST_F(ReaderTest, OversizedFrameClosesWhenAsked) {
  connection_->SetMaxMessageSize(100);
  connection_->SetDisconnectOnOversize(true);
  ASSERT_TRUE(peer_->Send(Frame(1, Bytes(101, 0xEE))));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(
      logger_.Contains("Under/Oversized message length received.  Client disconnected.", 3));
  EXPECT_EQ(callback_.message_count(), 0u);
}

// The three header bytes stay under the limit, so the payload check is the one that trips. It runs
// before delivery, so no message arrives even if the payload came in whole.
TEST_F(ReaderTest, FloodLimitDisconnects) {
  connection_->SetFloodLimit(true, 10, 1000);
  ASSERT_TRUE(peer_->Send(Frame(1, Bytes(1500, 0x01))));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(logger_.Contains(
      "Connection exceeded flood byte limit of 1000 bytes in 10 seconds.  Client disconnected.", 3))
      << logger_.Dump();
  EXPECT_EQ(callback_.message_count(), 0u);
}

TEST_F(ReaderTest, AnnouncedLengthIsNotAllocatedBeforeItArrives) {
  // 200 MiB announced, a few bytes sent.
  Bytes wire = testing_support::Concat(testing_support::Leb128(200u << 20), {0x01, 1, 2, 3});
  // Forgets the allocations of the setup, so that only those made from here on count. The reader's
  // first step is 64 KiB, well below the 1 MiB bound.
  g_largestArray = 0;
  ASSERT_TRUE(peer_->Send(wire));
  for (int i = 0; i < 10; ++i) set_->Process(10);
  EXPECT_TRUE(connection_->IsConnected());
  EXPECT_LT(g_largestArray.load(), size_t(1) << 20);
}

// The length is refused as soon as the header is complete, before a single payload byte is sent.
TEST_F(ReaderTest, LengthBeyondAnyBufferCloses) {
  ASSERT_TRUE(peer_->Send(testing_support::Concat(testing_support::Leb128(0x7FFFFFFF), {0x01})));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(logger_.Contains(
      "Connection received unbufferable message length of 2147483647 bytes.  Client disconnected.",
      2));
}

TEST_F(ReaderTest, LargePayloadArrivesIntact) {
  Bytes payload(3 << 20);
  // i * 7 alone repeats every 256 bytes. Adding i >> 12 shifts the pattern every 4096, so a block
  // that lands in the wrong place is likely to show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  // Sending 3 MiB may block until the other side reads, and the reading is done by this thread's
  // pumping, so the sender needs its own.
  std::thread sender([&] { peer_->Send(Frame(12, payload)); });
  bool got = PumpUntil(
      set_.Get(), [&] { return callback_.message_count() == 1; }, 20000);
  // The join comes before the assertion because leaving the test with a joinable std::thread would
  // end the program.
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(callback_.messages()[0].payload == payload);
}

}  // namespace
