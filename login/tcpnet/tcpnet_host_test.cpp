// Listening hosts against hand-written peers: accepting, the connection
// limit, rejection and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "login/tcpnet/tcpnet.h"
#include "login/tcpnet/tcpnet_host.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/raw_tcp_peer.h"
#include "tests/support/recording_tcpnet_callback.h"

namespace {

using testing_support::Bytes;
using testing_support::Frame;
using testing_support::PumpUntil;
using testing_support::RawTcpPeer;
using testing_support::RecordingTcpnetCallback;

// Gives each test one set with one loopback host. Peers are real sockets, but accepting and
// reading happen only while the test pumps the set.
class HostTest : public ::testing::Test {
 protected:
  void Open(uint32_t max) {
    set_ = CreateTCPNETSet();
    set_->SetLogger(&logger_);
    // Port 0 lets the system choose a free port, so the real one is read back from the socket
    // below.
    host_ = set_->OpenHostSocket("127.0.0.1", 0, max, &callback_);
    ASSERT_TRUE(host_);
    host_->SetLogger(&logger_);
    // GetSocket belongs to TCPNETSocket, a base unrelated to iTCPNETHost, so only a dynamic_cast
    // can cross over.
    auto* socket = dynamic_cast<TCPNETSocket*>(host_.Get());
    platform::SocketAddressV4 bound;
    ASSERT_TRUE(platform::GetSocketName(socket->GetSocket(), &bound));
    port_ = bound.port;
  }
  void TearDown() override {
    // host_ is empty if Open failed. After a test that closed the host itself, this second close
    // returns early.
    if (host_) host_->Close(true);
    host_.Reset();
    callback_.Clear();
    set_.Reset();
  }

  // Declared first and so destroyed last, because the set and the host are given its plain
  // pointer.
  testing_support::CapturingLogger logger_{8};
  RecordingTcpnetCallback callback_;
  TCPNETHandle<iTCPNETSet> set_;
  TCPNETHandle<iTCPNETHost> host_;
  uint16_t port_ = 0;
};

TEST_F(HostTest, AcceptedPeerExchangesMessages) {
  Open(4);
  EXPECT_TRUE(
      logger_.Contains("TCPNETSet::OpenHostSocket created host socket at [127.0.0.1:0].", 4));
  auto peer = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(Frame(3, {1, 2})));
  // The message can only arrive through an accepted connection, so this one wait covers both
  // steps.
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  auto accepted = callback_.connections();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(accepted[0]->IsConnected());
  EXPECT_EQ(accepted[0]->GetHost().Get(), host_.Get());
  // The port the peer uses locally is the remote port the host sees.
  EXPECT_EQ(accepted[0]->GetName(), "127.0.0.1:" + std::to_string(peer->LocalPort()));
  ASSERT_TRUE(accepted[0]->Send(new DataIO::DataSerializerBuffer("\x07", 1), 9));
  PumpUntil(set_.Get(), [&] { return accepted[0]->GetOutboundQueueCount() == 0; });
  EXPECT_EQ(peer->Read(3), (Bytes{0x01, 0x09, 0x07}));
}

TEST_F(HostTest, ListeningTwiceIsRefused) {
  Open(1);
  EXPECT_FALSE(dynamic_cast<TCPNETHost*>(host_.Get())->Listen());
  // The system completes the connect from the listen queue, so no pumping is needed to show that
  // the first Listen still holds.
  EXPECT_TRUE(RawTcpPeer::Connect(port_) != nullptr);
}

TEST_F(HostTest, ConnectionLimitClosesTheExtraPeer) {
  Open(1);
  auto first = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 1; }));
  auto second = RawTcpPeer::Connect(port_);
  // Even a peer over the limit connects; it is closed only when OnAccept reaches it, hence the
  // wait for the log line.
  ASSERT_TRUE(second);
  ASSERT_TRUE(
      PumpUntil(set_.Get(), [&] { return logger_.Contains("MaxConnections exceeded.", 2); }));
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_EQ(callback_.new_count(), 1);
  // Once the first has gone, the next peer is taken.
  callback_.connections()[0]->Close();
  // Closing the first connection took it off the accepted list, so the count is 0 again and below
  // the maximum of 1.
  auto third = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 2; }));
}

TEST_F(HostTest, LimitOfZeroRefusesEveryPeer) {
  Open(0);
  auto peer = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(peer);
  // With nothing accepted the check is 0 >= 0, which already refuses.
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return logger_.Contains("MaxConnections exceeded."); }));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(callback_.new_count(), 0);
}

TEST_F(HostTest, RejectingCallbackClosesEachPeer) {
  callback_.set_accept(false);
  // A limit of 8 leaves the callback as the only reason for refusal.
  Open(8);
  auto peer = RawTcpPeer::Connect(port_);
  // A rejected connection was already in the set, so its end is still reported to the callback.
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.closed_count() == 1; }));
  EXPECT_TRUE(logger_.Contains("Application defined NewConnection returned false.", 4));
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(HostTest, PeersConnectingTogetherAreAllAccepted) {
  Open(16);
  std::vector<std::unique_ptr<RawTcpPeer>> peers;
  // All six connect before the first pump and so wait in the queue together.
  for (int i = 0; i < 6; ++i) peers.push_back(RawTcpPeer::Connect(port_));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 6; }));
}

// One wait covers at most 64 sockets: past that the set refuses, says so,
// and goes on serving what it holds, then serves newcomers once the others
// have left.
TEST_F(HostTest, PeersPastTheWaitLimitAreRefusedAndTheSetKeepsServing) {
  // Well above 500 peers, so only the set's own limit can refuse them.
  Open(1000);
  constexpr int kPeers = 500;
  constexpr int kFrames = 20;
  constexpr int kServed = 63;  // beside the host socket
  std::vector<std::unique_ptr<RawTcpPeer>> peers;
  for (int id = 0; id < kPeers; ++id) {
    auto peer = RawTcpPeer::Connect(port_);
    ASSERT_TRUE(peer) << id;
    Bytes frames;
    for (int seq = 0; seq < kFrames; ++seq) {
      // Each payload carries the peer's id in two bytes, then a sequence number: id 300 becomes 1,
      // 44, and 1 << 8 | 44 gives 300 again below.
      frames = testing_support::Concat(
          frames, Frame(5, {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq)}));
    }
    ASSERT_TRUE(peer->Send(frames));
    peers.push_back(std::move(peer));
  }
  int failedPasses = 0;
  // Pumps by hand to count passes that report failure, and gives up after 15 seconds.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!set_->Process(10)) ++failedPasses;
    }
    return true;
  };
  // Expects 63 connections, 63 * 20 = 1260 messages and 500 - 63 = 437 refusals.
  EXPECT_TRUE(pumpUntil([&] {
    return callback_.new_count() == kServed &&
           callback_.message_count() == size_t{kServed} * kFrames &&
           logger_.Count("Socket set is full.") == kPeers - kServed;
  })) << callback_.new_count()
      << " accepted, " << callback_.message_count() << " frames";
  EXPECT_EQ(failedPasses, 0);
  EXPECT_FALSE(logger_.Contains("Wait call failed"));

  // Every frame of every accepted peer, in its order.
  std::map<int, int> next;
  for (const auto& message : callback_.messages()) {
    ASSERT_EQ(message.payload.size(), 3u);
    const int id = message.payload[0] << 8 | message.payload[1];
    // A new map entry starts at 0, so each peer must deliver 0 to 19 in order; a lost, repeated or
    // swapped frame fails here.
    EXPECT_EQ(message.payload[2], next[id]) << "peer " << id;
    ++next[id];
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kServed));
  for (const auto& entry : next) EXPECT_EQ(entry.second, kFrames) << "peer " << entry.first;

  peers.clear();
  // Refused peers never became connections, so only the 63 served ones report a close.
  EXPECT_TRUE(pumpUntil([&] { return callback_.closed_count() == kServed; }));
  auto late = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Send(Frame(6, {1})));
  // The late peer's single frame is message 1261, which proves that places were freed.
  EXPECT_TRUE(
      pumpUntil([&] { return callback_.message_count() == size_t{kServed} * kFrames + 1; }));
  EXPECT_EQ(callback_.new_count(), kServed + 1);
  EXPECT_EQ(failedPasses, 0);
}

TEST_F(HostTest, CloseWithConnectionsClosesThemAll) {
  Open(8);
  auto a = RawTcpPeer::Connect(port_);
  auto b = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 2; }));
  EXPECT_TRUE(host_->Close(true));
  // Checked without pumping: Close(true) closes the connections before it returns.
  EXPECT_EQ(callback_.closed_count(), 2);
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  // The test's own handle keeps the closed host alive, but its link to the set is gone.
  EXPECT_FALSE(host_->GetSet());
  EXPECT_TRUE(RawTcpPeer::Connect(port_, 500) == nullptr);
}

}  // namespace
