// Client connections against a hand-written peer: sending, queue limits,
// closing, connect failures, idle time-outs and cross-thread sends.
#include <gtest/gtest.h>

#include "tests/support/os_test_tools.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <thread>

#include "login/tcpnet/tcpnet.h"
#include "platform/thread.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/raw_tcp_peer.h"
#include "tests/support/recording_tcpnet_callback.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::Bytes;
using testing_support::FakeTimeSource;
using testing_support::Frame;
using testing_support::PumpUntil;
using testing_support::RawTcpListener;
using testing_support::RawTcpPeer;
using testing_support::RecordingTcpnetCallback;
using testing_support::ScopedTimeSource;
using testing_support::WaitUntil;

// The buffer belongs to the caller until it is passed to Send, which takes it over even when it
// returns false.
DataIO::DataSerializerBuffer* Payload(const Bytes& bytes) {
  return new DataIO::DataSerializerBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Gives each test one client connection to a local listener, with the accepted peer end in the
// test's hands. Nothing moves on the client side until the test drives the set, so a test decides
// exactly when connects complete and queued messages leave.
class ConnectionTest : public ::testing::Test {
 protected:
  // With `waitConnected` false the connect is left pending, for tests about what happens before or
  // during its completion.
  void Open(bool waitConnected = true) {
    set_ = CreateTCPNETSet();
    set_->SetLogger(&logger_);
    connection_ = set_->ConnectClientSocket("127.0.0.1", listener_.port(), &callback_);
    ASSERT_TRUE(connection_);
    connection_->SetLogger(&logger_);
    EXPECT_TRUE(connection_->IsConnecting());
    // The system finishes the handshake without the set, so the peer can be accepted before any
    // pass. The connection keeps reporting that it is connecting until a pass handles the
    // completion.
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
    if (waitConnected) {
      ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return connection_->IsConnected(); }));
    }
  }
  void TearDown() override {
    // A connection holds references to itself until it is closed, so dropping the handle alone
    // would not destroy it.
    if (connection_) connection_->Close();
    connection_.Reset();
    callback_.Clear();
    set_.Reset();
  }

  // Logger and callback are declared before the handles and so destroyed after them: the
  // connection keeps plain pointers to both and calls the callback from its destructor.
  testing_support::CapturingLogger logger_{8};
  RecordingTcpnetCallback callback_;
  RawTcpListener listener_;
  TCPNETHandle<iTCPNETSet> set_;
  TCPNETHandle<iTCPNETConnection> connection_;
  std::unique_ptr<RawTcpPeer> peer_;
};

TEST_F(ConnectionTest, SentMessageGoesOutFramed) {
  Open();
  EXPECT_EQ(callback_.new_count(), 1);
  EXPECT_EQ(connection_->GetAddressText(), "127.0.0.1");
  EXPECT_EQ(connection_->GetName(), "127.0.0.1:" + std::to_string(listener_.port()));
  ASSERT_TRUE(connection_->Send(Payload({1, 2, 3, 4, 5}), 3));
  ASSERT_TRUE(connection_->Send(Payload({}), 3));
  PumpUntil(set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; });
  // Each frame is length, type, payload: 05 03 and five bytes, then 00 03 for the empty payload,
  // nine bytes in all.
  EXPECT_EQ(peer_->Read(9), (Bytes{0x05, 0x03, 1, 2, 3, 4, 5, 0x00, 0x03}));
}

TEST_F(ConnectionTest, SendMessageCopiesThePayloadAndMarksItRead) {
  Open();
  TCPNETHandle<iTCPNETMessage> m = connection_->CreateMessage(0x0102);
  m->WriteUInt16(0xBEEF);
  ASSERT_TRUE(connection_->SendMessage(m));
  EXPECT_TRUE(m->AtEnd());
  PumpUntil(set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; });
  // Type 0x0102 is 258 and needs two varint bytes: the low seven bits with the continuation bit
  // give 0x82, and 258 >> 7 gives 0x02. The payload keeps its big-endian order.
  EXPECT_EQ(peer_->Read(5), (Bytes{0x02, 0x82, 0x02, 0xBE, 0xEF}));
  // Drops the test's handle first, so that a line logged when the message is destroyed would
  // already have been captured.
  m.Reset();
  EXPECT_FALSE(logger_.Contains("destructing"));
}

TEST_F(ConnectionTest, CloseReportsOnceAndRefusesLaterSends) {
  Open();
  connection_->Close();
  // No pass has run since Close: the name, the flags and the callback all change inside the call.
  EXPECT_EQ(connection_->GetName(), "closed");
  EXPECT_FALSE(connection_->IsConnected());
  EXPECT_FALSE(connection_->IsConnecting());
  EXPECT_EQ(callback_.closed_count(), 1);
  EXPECT_TRUE(peer_->WaitClosed());
  connection_->Close();
  // Passes after the second Close give a late socket event the chance to cause another report.
  for (int i = 0; i < 3; ++i) set_->Process(10);
  EXPECT_EQ(callback_.closed_count(), 1);
  // Queued on a closed connection, it would never leave.
  EXPECT_FALSE(connection_->Send(Payload({1}), 1));
  EXPECT_EQ(connection_->GetOutboundQueueCount(), 0);
}

TEST_F(ConnectionTest, PeerCloseClosesOnce) {
  Open();
  peer_.reset();
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.closed_count() > 0; }));
  // The extra passes would show a second report for the same loss of the peer.
  for (int i = 0; i < 5; ++i) set_->Process(10);
  EXPECT_EQ(callback_.closed_count(), 1);
  EXPECT_FALSE(connection_->IsConnected());
}

TEST_F(ConnectionTest, FullOutboundQueueRefusesTheMessage) {
  // No pass has run yet, so both accepted messages stay queued and the limit is reached exactly:
  // counts 0 and 1 are below 2, but the third send finds 2.
  Open(false);
  connection_->SetMaxOutboundQueue(2);
  EXPECT_TRUE(connection_->Send(Payload({1}), 1));
  EXPECT_TRUE(connection_->Send(Payload({2}), 1));
  EXPECT_FALSE(connection_->Send(Payload({3}), 1));
  EXPECT_EQ(connection_->GetOutboundQueueCount(), 2);
  // Queued while the connect was still under way, they go once it is done.
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; }));
  EXPECT_EQ(peer_->Read(6), (Bytes{0x01, 0x01, 1, 0x01, 0x01, 2}));
  // Silence after the two 3-byte frames shows that the refused message was not sent later.
  EXPECT_TRUE(peer_->ReadFor(50).empty());
  EXPECT_EQ(callback_.new_count(), 1);
}

// This side has sent nothing, so the frame arrives only if reading was selected without waiting
// for a first send.
TEST_F(ConnectionTest, PeerThatSpeaksFirstIsHeard) {
  Open();
  ASSERT_TRUE(peer_->Send(Frame(8, {9})));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.message_count() == 1; }));
  EXPECT_EQ(callback_.messages()[0].payload, Bytes{9});
}

TEST_F(ConnectionTest, SendOnTheProcessingThreadLeavesAtOnce) {
  Open();
  // This first message leaves through a pass, and that pass records this thread as the writing
  // one.
  ASSERT_TRUE(connection_->Send(Payload({1}), 1));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; }));
  EXPECT_EQ(peer_->Read(3).size(), 3u);
  // This thread has written: the next send goes out inside the call.
  ASSERT_TRUE(connection_->Send(Payload({2}), 1));
  EXPECT_EQ(connection_->GetOutboundQueueCount(), 0);
  EXPECT_EQ(peer_->Read(3, 2000), (Bytes{0x01, 0x01, 2}));
}

TEST_F(ConnectionTest, SendOnAnotherThreadLeavesDuringTheNextPass) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine records no FD_WRITE when a writable socket is selected again";
  Open();
  ASSERT_TRUE(connection_->Send(Payload({1}), 1));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; }));
  peer_->Read(3);
  bool sent = false;
  // The other thread's id differs from the recorded writer, so Send only queues the message and
  // selects FD_WRITE.
  std::thread other([&] { sent = connection_->Send(Payload({7, 7}), 2); });
  other.join();
  EXPECT_TRUE(sent);
  // The queue count and the silent peer together show that nothing left before the next pass.
  EXPECT_EQ(connection_->GetOutboundQueueCount(), 1);
  EXPECT_TRUE(peer_->ReadFor(50).empty());
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; }));
  EXPECT_EQ(peer_->Read(4), (Bytes{0x02, 0x02, 7, 7}));
}

// A wait already under way on the processing thread wakes for a message
// queued on another thread.
TEST_F(ConnectionTest, SendOnAnotherThreadWakesAPassUnderWay) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine records no FD_WRITE when a writable socket is selected again";
  Open();
  ASSERT_TRUE(connection_->Send(Payload({1}), 1));
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; }));
  peer_->Read(3);
  std::thread other([&] {
    platform::Sleep(100);
    connection_->Send(Payload({5}), 4);
  });
  auto start = std::chrono::steady_clock::now();
  while (connection_->GetOutboundQueueCount() == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
  }
  set_->Process(3000);
  other.join();
  EXPECT_EQ(peer_->Read(3, 1000), (Bytes{0x01, 0x04, 5}));
}

// Another thread takes and drops handles (of the set, through the
// connection) while passes hold the set lock and read the connection.
TEST_F(ConnectionTest, HandlesTakenOnAnotherThreadDuringPassesDoNotDeadlock) {
  Open();
  // A deadlock would hold this thread too: a watchdog ends the run instead.
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool over = false;
  // Waiting with a predicate copes with early wake-ups and with `over` being set before the wait
  // begins.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watchMutex);
    if (!watchWake.wait_for(lock, std::chrono::seconds(30), [&] { return over; })) {
      fprintf(stderr, "deadlock: passes and handles on two threads are stuck\n");
      std::abort();
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread other([&] {
    while (!stop) {
      // Each round takes the connection's lock twice and drops a reference to the set at its end,
      // while this test's main thread is reading frames inside passes.
      TCPNETHandle<iTCPNETSet> s = connection_->GetSet();
      connection_->SetTimeout(false, 0);
      ++rounds;
    }
    done = true;
  });
  Bytes frames;
  // Fifty 5-byte frames (two header bytes, three payload bytes) make one batch of 250 bytes, so a
  // pass has many messages to deliver.
  for (int i = 0; i < 50; ++i) frames = testing_support::Concat(frames, Frame(1, {1, 2, 3}));
  size_t expected = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    peer_->Send(frames);
    expected += 50;
    if (!PumpUntil(
            set_.Get(), [&] { return callback_.message_count() == expected; }, 3000))
      break;
  }
  stop = true;
  // Waiting for the flag before joining keeps a stuck thread from blocking join for ever. The
  // process is aborted in that case, since a running std::thread can't simply be destroyed.
  bool finished = WaitUntil([&] { return done.load(); }, 5000);
  if (!finished) {
    ADD_FAILURE() << "the other thread is stuck";
    std::abort();
  }
  other.join();
  {
    // Set under the mutex, so the watchdog can't miss the change between testing `over` and going
    // to sleep.
    std::lock_guard<std::mutex> lock(watchMutex);
    over = true;
  }
  watchWake.notify_all();
  watchdog.join();
  EXPECT_EQ(callback_.message_count(), expected);
  // Shows that the other thread really ran; without a single round the test would have proved
  // nothing.
  EXPECT_GT(rounds.load(), 0);
}

TEST_F(ConnectionTest, LargeMessageLeavesInOrderAcrossPartialSends) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine records no FD_WRITE when a writable socket is selected again";
  Open();
  Bytes payload(4 << 20);
  // The i >> 9 term makes neighbouring 512-byte blocks differ: byte 0 is 0 and byte 512 is 1. A
  // block that was repeated, lost or swapped with its neighbour changes the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ (i >> 9));
  Bytes got;
  // The peer reads on its own thread because this one has to keep driving passes; several
  // megabytes may not fit into the socket buffers unread.
  std::thread reader([&] {
    // 4194304 is 2^22, one bit more than three varint bytes can hold, so the length takes four
    // bytes and the type one.
    Bytes header = peer_->Read(5, 20000);
    got = peer_->Read(payload.size(), 20000);
    EXPECT_EQ(header, testing_support::Concat(testing_support::Leb128(payload.size()), {0x0B}));
  });
  ASSERT_TRUE(connection_->Send(Payload(payload), 11));
  // Queued behind the large message, this one must not overtake it or slip in between its parts.
  ASSERT_TRUE(connection_->Send(Payload({0xAA}), 12));
  bool drained = PumpUntil(
      set_.Get(), [&] { return connection_->GetOutboundQueueCount() == 0; }, 20000);
  // After the join `got` can be read here without a lock.
  reader.join();
  ASSERT_TRUE(drained);
  EXPECT_TRUE(got == payload);
  EXPECT_EQ(peer_->Read(3), (Bytes{0x01, 0x0C, 0xAA}));
}

TEST_F(ConnectionTest, RejectedConnectIsClosed) {
  callback_.set_accept(false);
  // Open must not wait for IsConnected here: the flag is set and cleared again within one pass, so
  // the wait might not see it.
  Open(false);
  ASSERT_TRUE(PumpUntil(set_.Get(), [&] { return callback_.closed_count() == 1; }));
  EXPECT_TRUE(logger_.Contains("application rejection of connect notification", 3));
  EXPECT_TRUE(peer_->WaitClosed());
}

TEST(ConnectionFailureTest, FailedConnectClosesWithoutNewConnection) {
  testing_support::CapturingLogger logger(8);
  RecordingTcpnetCallback callback;
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  TCPNETHandle<iTCPNETConnection> c =
      set->ConnectClientSocket("127.0.0.1", testing_support::UnusedPort(), &callback);
  // A refused port still yields a connection, because the failure is reported only by a later
  // pass.
  ASSERT_TRUE(c);
  c->SetLogger(&logger);
  EXPECT_TRUE(c->IsConnecting());
  ASSERT_TRUE(PumpUntil(set.Get(), [&] { return callback.closed_count() == 1; }));
  EXPECT_EQ(callback.new_count(), 0);
  EXPECT_TRUE(logger.Contains(
      "TCPNETConnection::OnConnect closing connection due to error on connect.", 3));
  EXPECT_EQ(c->GetName(), "closed");
  for (int i = 0; i < 3; ++i) set->Process(10);
  EXPECT_EQ(callback.closed_count(), 1);
  // Both handles go before the check, since the set's table may still hold the closed connection.
  // FreeUserData is then called once although no user data was set.
  c.Reset();
  set.Reset();
  EXPECT_EQ(callback.freed_count(), 1);
}

TEST(ConnectionTimeoutTest, IdleConnectionClosesAtTheFirstSweepAfterItsTime) {
  FakeTimeSource clock;
  // Installed before the set and the connection exist, so the connection's first activity time
  // already comes from the fake clock.
  ScopedTimeSource installed(&clock);
  testing_support::CapturingLogger logger(8);
  RecordingTcpnetCallback callback;
  RawTcpListener listener;
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  TCPNETHandle<iTCPNETConnection> c =
      set->ConnectClientSocket("127.0.0.1", listener.port(), &callback);
  ASSERT_TRUE(c);
  c->SetLogger(&logger);
  auto peer = listener.Accept();
  ASSERT_TRUE(PumpUntil(set.Get(), [&] { return c->IsConnected(); }));
  c->SetTimeout(true, 30);
  // A delivered message counts as activity.
  clock.Advance(20000);
  peer->Send(Frame(1, {}));
  ASSERT_TRUE(PumpUntil(set.Get(), [&] { return callback.message_count() == 1; }));
  // This makes 49 seconds since the connect but only 29 since the message, so the connection stays
  // open only if the message restarted the idle time.
  clock.Advance(29000);
  for (int i = 0; i < 3; ++i) set->Process(10);
  EXPECT_TRUE(c->IsConnected());
  // The sweep runs every five seconds: the next one is the first to see
  // thirty idle seconds.
  clock.Advance(6000);
  for (int i = 0; i < 3; ++i) set->Process(10);
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(logger.Contains(
      "TCPNETConnection::ProcessTimeout closing connection due to timeout (30 secs)", 3));
  c.Reset();
  callback.Clear();
  set.Reset();
}

}  // namespace
