// Listening hosts against hand-written peers: accepting, the connection
// limit, rejection and closing.
#include <gtest/gtest.h>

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

class HostTest : public ::testing::Test {
 protected:
  void Open(uint32_t max) {
    set_ = CreateTCPNETSet();
    set_->SetLogger(&logger_);
    host_ = set_->OpenHostSocket("127.0.0.1", 0, max, &callback_);
    ASSERT_TRUE(host_);
    host_->SetLogger(&logger_);
    auto* socket = dynamic_cast<TCPNETSocket*>(host_.Get());
    platform::SocketAddressV4 bound;
    ASSERT_TRUE(platform::GetSocketName(socket->GetSocket(), &bound));
    port_ = bound.port;
  }
  void TearDown() override {
    if (host_) host_->Close(true);
    host_.Reset();
    callback_.Clear();
    set_.Reset();
  }

  testing_support::CapturingLogger logger_{8};
  RecordingTcpnetCallback callback_;
  TCPNETHandle<iTCPNETSet> set_;
  TCPNETHandle<iTCPNETHost> host_;
  uint16_t port_ = 0;
};

TEST_F(HostTest, AcceptedPeerExchangesMessages) {
  Open(4);
  EXPECT_TRUE(logger_.Contains("TCPNETSet::OpenHostSocket created host socket at [127.0.0.1:0].", 4));
  auto peer = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(Frame(3, {1, 2})));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  auto accepted = callback_.connections();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(accepted[0]->IsConnected());
  EXPECT_EQ(accepted[0]->GetHost().Get(), host_.Get());
  EXPECT_EQ(accepted[0]->GetName(), "127.0.0.1:" + std::to_string(peer->LocalPort()));
  ASSERT_TRUE(accepted[0]->Send(new DataIO::DataSerializerBuffer("\x07", 1), 9));
  PumpUntil(set_.Get(), [&] { return accepted[0]->GetOutboundQueueCount() == 0; });
  EXPECT_EQ(peer->Read(3), (Bytes{0x01, 0x09, 0x07}));
}

TEST_F(HostTest, ListeningTwiceIsRefused) {
  Open(1);
  EXPECT_FALSE(dynamic_cast<TCPNETHost*>(host_.Get())->Listen());
  EXPECT_TRUE(RawTcpPeer::Connect(port_) != nullptr);
}

TEST_F(HostTest, ConnectionLimitClosesTheExtraPeer) {
  Open(1);
  auto first = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 1; }));
  auto second = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(second);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] {
    return logger_.Contains("MaxConnections exceeded.", 2);
  }));
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_EQ(callback_.new_count(), 1);
  // Once the first has gone, the next peer is taken.
  callback_.connections()[0]->Close();
  auto third = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 2; }));
}

TEST_F(HostTest, LimitOfZeroRefusesEveryPeer) {
  Open(0);
  auto peer = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return logger_.Contains("MaxConnections exceeded."); }));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(callback_.new_count(), 0);
}

TEST_F(HostTest, RejectingCallbackClosesEachPeer) {
  callback_.set_accept(false);
  Open(8);
  auto peer = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.closed_count() == 1; }));
  EXPECT_TRUE(logger_.Contains("Application defined NewConnection returned false.", 4));
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(HostTest, PeersConnectingTogetherAreAllAccepted) {
  Open(16);
  std::vector<std::unique_ptr<RawTcpPeer>> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(RawTcpPeer::Connect(port_));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 6; }));
}

TEST_F(HostTest, CloseWithConnectionsClosesThemAll) {
  Open(8);
  auto a = RawTcpPeer::Connect(port_);
  auto b = RawTcpPeer::Connect(port_);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.new_count() == 2; }));
  EXPECT_TRUE(host_->Close(true));
  EXPECT_EQ(callback_.closed_count(), 2);
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_FALSE(host_->GetSet());
  EXPECT_TRUE(RawTcpPeer::Connect(port_, 500) == nullptr);
}

}  // namespace
