// The set: passes without sockets, periodic lines, bans, broadcasts and the
// limit of one wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "login/tcpnet/tcpnet.h"
#include "login/tcpnet/tcpnet_address.h"
#include "platform/thread.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/raw_tcp_peer.h"
#include "tests/support/recording_tcpnet_callback.h"

namespace {

using testing_support::Bytes;
using testing_support::FakeTimeSource;
using testing_support::PumpUntil;
using testing_support::RawTcpListener;
using testing_support::RecordingTcpnetCallback;
using testing_support::ScopedTimeSource;

platform::SocketAddressV4 Address(uint32_t a) {
  platform::SocketAddressV4 s;
  s.address = a;
  return s;
}

// With no socket to wait on, Process(1000) has to come back well before its timeout. The
// statistics line appears on the first pass, has not been repeated 15 s later and comes again at
// 16 s, so the period lies between those two.
TEST(TcpnetSetTest, EmptySetReturnsAtOnceAndLogsStatisticsOnItsPeriod) {
  FakeTimeSource clock;
  ScopedTimeSource installed(&clock);
  testing_support::CapturingLogger logger(3);
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  set->SetLogger(&logger);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(set->Process(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(logger.Count("Active Sockets:  Host [0] Client [0]"), 1);
  clock.Advance(15000);
  set->Process(10);
  EXPECT_EQ(logger.Count("Active Sockets:"), 1);
  clock.Advance(1000);
  set->Process(10);
  EXPECT_EQ(logger.Count("Active Sockets:"), 2);
}

// The steps go through AddBan and IsBanned alone; no Process pass runs, so a lapsed ban must stop
// matching without the event loop's help.
TEST(TcpnetSetTest, Bans) {
  FakeTimeSource clock;
  ScopedTimeSource installed(&clock);
  testing_support::CapturingLogger logger(8);
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  set->SetLogger(&logger);

  // A mask of 15 leading bits is refused and bans nothing; the same address with 16 bits is
  // accepted below.
  set->AddBan(Address(0x0A000001), 30, 0xFFFE0000, "wide");
  EXPECT_TRUE(
      logger.Contains("Not adding ban for 10.0.0.1 because fffe0000 mask is too broad.", 1));
  EXPECT_FALSE(set->IsBanned(Address(0x0A000001)));

  set->AddBan(Address(0x0A000001), 30, 0xFFFF0000, "flood");
  EXPECT_TRUE(logger.Contains("Added 30 second ban for 10.0.0.1 mask ffff0000. Reason: flood", 3));
  set->AddBan(Address(0xC0A80105), 30, 0xFFFFFFFF, "one");
  // An address is banned when it agrees with the ban under the mask: 0x0A00FFFF & 0xFFFF0000 is
  // 0x0A000000, as for 0x0A000001, while 0x0A010000 keeps its 0x0A01 and differs. The full mask
  // matches 0xC0A80105 alone.
  struct Case {
    uint32_t address;
    bool banned;
  } cases[] = {
      {0x0A000001, true}, {0x0A00FFFF, true},  {0x0A010000, false},
      {0xC0A80105, true}, {0xC0A80106, false}, {0x09FFFFFF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(set->IsBanned(Address(c.address)), c.banned) << c.address;

  // Adding the same key again only moves its expiry.
  clock.Advance(20000);
  // Made at 20 s, this moves the expiry from 30 s to 50 s. At 31 s the first ban has lapsed and
  // this one holds; at 51 s it is gone too.
  set->AddBan(Address(0xC0A80105), 30, 0xFFFFFFFF, "again");
  EXPECT_TRUE(logger.Contains(
      "Ban for 192.168.1.5 mask ffffffff is already in ban set, however expire time was updated."));
  clock.Advance(11000);
  EXPECT_FALSE(set->IsBanned(Address(0x0A000001)));
  EXPECT_TRUE(set->IsBanned(Address(0xC0A80105)));
  clock.Advance(20000);
  EXPECT_FALSE(set->IsBanned(Address(0xC0A80105)));
}

TEST(TcpnetSetTest, AddressHelpers) {
  platform::SocketAddressV4 a;
  ASSERT_TRUE(ResolveAddress("192.168.10.200", 4000, &a));
  // 192, 168, 10 and 200 are C0, A8, 0A and C8, first octet highest.
  EXPECT_EQ(a.address, 0xC0A80AC8u);
  EXPECT_EQ(a.port, 4000);
  EXPECT_EQ(FormatIPv4(a), "192.168.10.200");
  ASSERT_TRUE(ResolveAddress("localhost", 1, &a));
  EXPECT_EQ(a.address >> 24, 127u);
  EXPECT_FALSE(ResolveAddress(nullptr, 1, &a));
}

TEST(TcpnetSetTest, BroadcastReachesEveryConnection) {
  RecordingTcpnetCallback callback;
  RawTcpListener listener;
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  TCPNETHandle<iTCPNETConnection> a =
      set->ConnectClientSocket("127.0.0.1", listener.port(), &callback);
  TCPNETHandle<iTCPNETConnection> b =
      set->ConnectClientSocket("127.0.0.1", listener.port(), &callback);
  auto pa = listener.Accept();
  auto pb = listener.Accept();
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(PumpUntil(set.Get(), [&] { return a->IsConnected() && b->IsConnected(); }));
  TCPNETHandle<iTCPNETMessage> m = set->CreateMessage(2);
  m->WriteUInt8(0x42);
  EXPECT_TRUE(set->Broadcast(m));
  PumpUntil(set.Get(),
            [&] { return a->GetOutboundQueueCount() == 0 && b->GetOutboundQueueCount() == 0; });
  // The second byte is the type given to CreateMessage, the last the byte written to the message.
  EXPECT_EQ(pa->Read(3), (Bytes{0x01, 0x02, 0x42}));
  EXPECT_EQ(pb->Read(3), (Bytes{0x01, 0x02, 0x42}));
  a->Close();
  b->Close();
  a.Reset();
  b.Reset();
  callback.Clear();
  set.Reset();
  EXPECT_EQ(callback.freed_count(), 2);
}

// A connection whose send fails closes and leaves the list in the middle of
// the broadcast; the ones after it still get the message.
TEST(TcpnetSetTest, BroadcastSurvivesAConnectionClosingOnTheWay) {
  RecordingTcpnetCallback callback;
  RawTcpListener listener;
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  std::vector<TCPNETHandle<iTCPNETConnection>> c;
  std::vector<std::unique_ptr<testing_support::RawTcpPeer>> p;
  // Connecting and accepting in turn makes c[i] and p[i] the two ends of one connection, which the
  // checks by index below rely on.
  for (int i = 0; i < 3; ++i) {
    c.push_back(set->ConnectClientSocket("127.0.0.1", listener.port(), &callback));
    p.push_back(listener.Accept());
    ASSERT_TRUE(c.back() && p.back());
  }
  ASSERT_TRUE(PumpUntil(set.Get(), [&] { return callback.new_count() == 3; }));
  // One message each, so that this thread is their writer.
  for (auto& x : c) x->Send(new DataIO::DataSerializerBuffer("\x01", 1), 1);
  ASSERT_TRUE(PumpUntil(set.Get(), [&] {
    for (auto& x : c) {
      if (x->GetOutboundQueueCount() != 0) return false;
    }
    return true;
  }));
  // Draining the first message leaves the later reads with nothing but the broadcast.
  for (auto& peer : p) EXPECT_EQ(peer->Read(3).size(), 3u);
  p[0]->Abort();
  // Gives the abort time to reach this side. No pass runs in between, so the set first meets the
  // dead connection inside Broadcast.
  platform::Sleep(50);
  TCPNETHandle<iTCPNETMessage> m = set->CreateMessage(4);
  m->WriteUInt8(0x44);
  EXPECT_TRUE(set->Broadcast(m));
  EXPECT_FALSE(c[0]->IsConnected());
  EXPECT_EQ(p[1]->Read(3), (Bytes{0x01, 0x04, 0x44}));
  EXPECT_EQ(p[2]->Read(3), (Bytes{0x01, 0x04, 0x44}));
  for (auto& x : c) x->Close();
  c.clear();
  callback.Clear();
  set.Reset();
}

TEST(TcpnetSetTest, ASocketPastTheWaitLimitIsRefusedAndTheWaitGoesOn) {
  testing_support::CapturingLogger logger(8);
  RecordingTcpnetCallback callback;
  RawTcpListener listener;
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  set->SetLogger(&logger);
  std::vector<TCPNETHandle<iTCPNETConnection>> all;
  // No pass runs and the test accepts nothing, so a connection takes its place as soon as
  // ConnectClientSocket returns it.
  for (int i = 0; i < 64; ++i) {
    all.push_back(set->ConnectClientSocket("127.0.0.1", listener.port(), &callback));
    ASSERT_TRUE(all.back());
  }
  EXPECT_FALSE(set->ConnectClientSocket("127.0.0.1", listener.port(), &callback));
  EXPECT_TRUE(logger.Contains("TCPNETSet::ConnectClientSocket [127.0.0.1:" +
                                  std::to_string(listener.port()) + "] Socket set is full.",
                              1));
  // Hosts and connections share the 64 places, so a full set refuses a host as well.
  EXPECT_FALSE(set->OpenHostSocket("127.0.0.1", 0, 1, &callback));
  EXPECT_TRUE(set->Process(10));
  EXPECT_FALSE(logger.Contains("Wait call failed"));
  // A socket that leaves makes room for the next.
  all.back()->Close();
  // The old handle is still held while this call runs, so Close alone has to free the place,
  // without a pass or a last release.
  all.back() = set->ConnectClientSocket("127.0.0.1", listener.port(), &callback);
  EXPECT_TRUE(all.back());
  EXPECT_TRUE(set->Process(10));
  for (auto& c : all) c->Close();
  all.clear();
  callback.Clear();
  set.Reset();
}

}  // namespace
