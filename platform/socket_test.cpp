// The event-select record semantics of the socket layer, against plain
// sockets on 127.0.0.1.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/thread.h"
#include "tests/support/raw_tcp_peer.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/test_socket_os.h"

namespace {

using testing_support::Bytes;
using testing_support::RawTcpListener;
using testing_support::RawTcpPeer;

constexpr uint32_t kLoopback = 0x7F000001;

// A connected pair: our socket (blocking connect) and the raw peer.
struct Pair {
  platform::SocketHandle socket = platform::kInvalidSocket;
  platform::SocketEvent* event = nullptr;
  std::unique_ptr<RawTcpPeer> peer;
  // Also runs when a failed ASSERT leaves the test early. The defaults above mark what was never
  // opened, so a half-built pair closes only what it has. The body runs before the members are
  // destroyed, so our socket is closed before the peer object goes.
  ~Pair() {
    if (socket != platform::kInvalidSocket) platform::CloseSocket(socket);
    if (event != nullptr) platform::CloseSocketEvent(event);
  }
};

// Fills *p rather than returning a pair because gtest's ASSERT macros need a function returning
// void. The event is created but not selected, so the socket stays blocking until each test
// chooses its own mask.
void Connect(Pair* p) {
  RawTcpListener listener;
  p->socket = platform::CreateStreamSocket();
  ASSERT_NE(p->socket, platform::kInvalidSocket);
  platform::SocketAddressV4 to;
  to.address = kLoopback;
  to.port = listener.port();
  // Connecting before Accept on one thread does not deadlock: the system completes the handshake
  // for a listening socket by itself.
  ASSERT_TRUE(platform::ConnectSocket(p->socket, to));
  p->peer = listener.Accept();
  ASSERT_TRUE(p->peer);
  p->event = platform::CreateSocketEvent();
  ASSERT_NE(p->event, nullptr);
}

// Waits on the one event and hands out the record; 0 on a time-out.
uint32_t Next(platform::SocketHandle s, platform::SocketEvent* e, uint32_t ms,
              platform::NetworkEvents* out = nullptr) {
  platform::NetworkEvents events;
  // With a single event the only successful index is 0, so a time-out (0x102) and a failed wait
  // (0xFFFFFFFF) both end here.
  if (platform::WaitForSocketEvents(1, &e, ms) != 0) return 0;
  // Passing the event resets it together with the record. It is a manual-reset event, so otherwise
  // the next wait would return at once and the tests for "nothing more" would prove nothing.
  EXPECT_TRUE(platform::EnumNetworkEvents(s, e, &events));
  if (out != nullptr) *out = events;
  return events.events;
}

TEST(SocketTest, SelectRecordsDataAlreadyThereAndReadReenables) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(p.peer->Send(Bytes{1, 2, 3, 4}));
  // Gives the bytes time to arrive first, so that the record must come from the select's own check
  // and not from a later arrival.
  platform::Sleep(50);
  ASSERT_TRUE(
      platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead | platform::kFdClose));
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdRead);
  // Recorded once: more data does not record again before a recv.
  ASSERT_TRUE(p.peer->Send(Bytes{5}));
  EXPECT_EQ(Next(p.socket, p.event, 100), 0u);
  uint8_t b[2];
  // Five bytes are queued by now; taking two leaves three, and a recv that leaves data behind
  // records FD_READ again.
  EXPECT_EQ(platform::ReceiveSocket(p.socket, b, 2), 2);
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdRead);
  uint8_t rest[8];
  // Asks for eight and gets the remaining three. The queue is then empty, so no further record
  // follows.
  EXPECT_EQ(platform::ReceiveSocket(p.socket, rest, 8), 3);
  EXPECT_EQ(Next(p.socket, p.event, 100), 0u);
  // The select made the socket non-blocking, so an empty queue gives -1 at once instead of
  // waiting.
  EXPECT_EQ(platform::ReceiveSocket(p.socket, rest, 8), -1);
  EXPECT_EQ(platform::SocketLastError(), platform::kWsaEWouldBlock);
}

TEST(SocketTest, WriteIsRecordedOnSelectAndNotRepeated) {
  Pair p;
  Connect(&p);
  // FD_READ is selected too, but the peer sends nothing, so the exact comparison also shows that
  // unmet conditions stay out of the record.
  ASSERT_TRUE(
      platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead | platform::kFdWrite));
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdWrite);
  EXPECT_EQ(Next(p.socket, p.event, 100), 0u);
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine records no FD_WRITE when a writable socket is selected again";
  // Selecting again while writable records it again.
  ASSERT_TRUE(
      platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead | platform::kFdWrite));
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdWrite);
}

TEST(SocketTest, WouldBlockArmsWriteUntilThePeerReads) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(platform::SelectSocketEvents(p.socket, p.event, platform::kFdWrite));
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdWrite);
  std::vector<uint8_t> block(65536, 7);
  size_t sent = 0;
  // The peer reads nothing, so the buffers on both sides fill until a send fails. The bound of
  // 10000 blocks, about 655 MB, only keeps the loop finite.
  for (int i = 0; i < 10000; ++i) {
    int32_t n = platform::SendSocket(p.socket, block.data(), static_cast<int32_t>(block.size()));
    if (n < 0) {
      EXPECT_EQ(platform::SocketLastError(), platform::kWsaEWouldBlock);
      break;
    }
    // A send may take part of a block, so the count adds what was accepted, not the block size.
    sent += static_cast<size_t>(n);
  }
  // The first FD_WRITE was already handed out, and the failed send only arms the next one; it must
  // not be recorded while the buffers are still full.
  EXPECT_EQ(Next(p.socket, p.event, 100), 0u);
  EXPECT_EQ(p.peer->Read(sent, 10000).size(), sent);
  EXPECT_EQ(Next(p.socket, p.event, 5000), platform::kFdWrite);
}

TEST(SocketTest, FailedConnectFiresOnceWithItsErrorAndNoClose) {
  platform::SocketHandle s = platform::CreateStreamSocket();
  platform::SocketEvent* e = platform::CreateSocketEvent();
  // Selecting before connecting makes the socket non-blocking, which is why the connect below
  // reports would-block and its real outcome arrives as an event.
  ASSERT_TRUE(platform::SelectSocketEvents(
      s, e, platform::kFdConnect | platform::kFdClose | platform::kFdRead));
  platform::SocketAddressV4 to;
  to.address = kLoopback;
  to.port = testing_support::UnusedPort();
  EXPECT_FALSE(platform::ConnectSocket(s, to));
  EXPECT_EQ(platform::SocketLastError(), platform::kWsaEWouldBlock);
  platform::NetworkEvents events;
  EXPECT_EQ(Next(s, e, 5000, &events), platform::kFdConnect);
  EXPECT_EQ(events.errorCodes[platform::kFdConnectBit], platform::kWsaEConnRefused);
  // FD_CLOSE is in the mask, so a close wrongly recorded after the refusal would show up here.
  EXPECT_EQ(Next(s, e, 200), 0u);
  platform::CloseSocket(s);
  platform::CloseSocketEvent(e);
}

TEST(SocketTest, CloseComesOnceAfterThePendingDataIsRead) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(
      platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead | platform::kFdClose));
  ASSERT_TRUE(p.peer->Send(Bytes{1, 2, 3}));
  p.peer->ShutdownWrite();
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdRead);
  uint8_t b[8];
  // Reads one byte of three: the two left must bring another FD_READ and hold the close back,
  // although the peer has already finished sending.
  EXPECT_EQ(platform::ReceiveSocket(p.socket, b, 1), 1);
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdRead);
  EXPECT_EQ(platform::ReceiveSocket(p.socket, b, 8), 2);
  platform::NetworkEvents events;
  EXPECT_EQ(Next(p.socket, p.event, 2000, &events), platform::kFdClose);
  EXPECT_EQ(events.errorCodes[platform::kFdCloseBit], 0);
  EXPECT_EQ(Next(p.socket, p.event, 100), 0u);
  EXPECT_EQ(platform::ReceiveSocket(p.socket, b, 8), 0);
}

// Selecting again (another thread queueing output) between the record and
// its enumeration must not lose a close or a connect.
TEST(SocketTest, ReselectKeepsARecordedCloseAndConnect) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(
      platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead | platform::kFdClose));
  p.peer->ShutdownWrite();
  // Waits directly instead of through Next, which would enumerate and clear the record before the
  // second select.
  ASSERT_EQ(platform::WaitForSocketEvents(1, &p.event, 2000), 0u);
  ASSERT_TRUE(platform::SelectSocketEvents(
      p.socket, p.event, platform::kFdRead | platform::kFdClose | platform::kFdWrite));
  // The second select clears the record and rebuilds it from conditions that still hold. FD_WRITE
  // joins the close because the peer shut down only its sending side.
  EXPECT_EQ(Next(p.socket, p.event, 2000), platform::kFdClose | platform::kFdWrite);

  RawTcpListener listener;
  platform::SocketHandle s = platform::CreateStreamSocket();
  platform::SocketEvent* e = platform::CreateSocketEvent();
  ASSERT_TRUE(platform::SelectSocketEvents(s, e, platform::kFdConnect | platform::kFdClose));
  platform::SocketAddressV4 to;
  to.address = kLoopback;
  to.port = listener.port();
  EXPECT_FALSE(platform::ConnectSocket(s, to));
  ASSERT_EQ(platform::WaitForSocketEvents(1, &e, 2000), 0u);
  ASSERT_TRUE(platform::SelectSocketEvents(
      s, e, platform::kFdConnect | platform::kFdClose | platform::kFdRead | platform::kFdWrite));
  platform::NetworkEvents events;
  // The connect had completed but was not yet enumerated, so it must survive the new mask;
  // FD_WRITE comes with it as the connected socket is writable.
  EXPECT_EQ(Next(s, e, 2000, &events), platform::kFdConnect | platform::kFdWrite);
  EXPECT_EQ(events.errorCodes[platform::kFdConnectBit], 0);
  platform::CloseSocket(s);
  platform::CloseSocketEvent(e);
}

TEST(SocketTest, ResetClosesWithItsError) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(
      platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead | platform::kFdClose));
  p.peer->Abort();
  platform::NetworkEvents events;
  EXPECT_EQ(Next(p.socket, p.event, 2000, &events), platform::kFdClose);
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine reports a reset as FD_CLOSE with error 0, not WSAECONNRESET";
  EXPECT_EQ(events.errorCodes[platform::kFdCloseBit], platform::kWsaEConnReset);
}

struct WaitArgs {
  platform::SocketEvent* event;
  // Starts at a value that is no result of a one-event wait, so a 0 at the end must have been
  // stored by the thread.
  std::atomic<uint32_t> result{1234};
};

void WaitRoutine(void* arg) {
  auto* a = static_cast<WaitArgs*>(arg);
  a->result = platform::WaitForSocketEvents(1, &a->event, 10000);
}

TEST(SocketTest, SelectOnAnotherThreadWakesTheWait) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead));
  WaitArgs args;
  args.event = p.event;
  auto start = std::chrono::steady_clock::now();
  platform::Thread* t = platform::StartThread(WaitRoutine, &args);
  ASSERT_NE(t, nullptr);
  // Lets the other thread enter its wait while the event is unsignalled, as only FD_READ is
  // selected and no data has come.
  platform::Sleep(100);
  ASSERT_TRUE(
      platform::SelectSocketEvents(p.socket, p.event, platform::kFdRead | platform::kFdWrite));
  // The routine uses args on this stack, so the thread must have ended before the test returns.
  ASSERT_TRUE(t->Join());
  delete t;
  EXPECT_EQ(args.result.load(), 0u);
  // The wait itself may last 10 seconds; finishing within 5 shows that the select woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SocketTest, AcceptReenablesWhilePeersWait) {
  platform::SocketHandle l = platform::CreateStreamSocket();
  platform::SocketAddressV4 at;
  // The port stays 0, so the system picks a free one, which GetSocketName then reads back into the
  // same variable.
  at.address = kLoopback;
  ASSERT_TRUE(platform::BindSocket(l, at));
  ASSERT_TRUE(platform::ListenSocket(l, 16));
  ASSERT_TRUE(platform::GetSocketName(l, &at));
  platform::SocketEvent* e = platform::CreateSocketEvent();
  ASSERT_TRUE(platform::SelectSocketEvents(l, e, platform::kFdAccept));
  // Both peers connect before the first accept, so one is still queued after it and FD_ACCEPT must
  // be recorded again.
  auto a = RawTcpPeer::Connect(at.port);
  auto b = RawTcpPeer::Connect(at.port);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Next(l, e, 2000), platform::kFdAccept);
  platform::SocketAddressV4 peer;
  platform::SocketHandle s1 = platform::AcceptSocket(l, &peer);
  ASSERT_NE(s1, platform::kInvalidSocket);
  EXPECT_EQ(peer.address, kLoopback);
  EXPECT_EQ(Next(l, e, 2000), platform::kFdAccept);
  platform::SocketHandle s2 = platform::AcceptSocket(l, &peer);
  ASSERT_NE(s2, platform::kInvalidSocket);
  // The queue is empty now, and the selection made the listening socket non-blocking, so accept
  // fails instead of waiting.
  EXPECT_EQ(platform::AcceptSocket(l, &peer), platform::kInvalidSocket);
  EXPECT_EQ(platform::SocketLastError(), platform::kWsaEWouldBlock);
  EXPECT_EQ(Next(l, e, 100), 0u);
  for (auto s : {s1, s2, l}) platform::CloseSocket(s);
  platform::CloseSocketEvent(e);
}

TEST(SocketTest, WaitRefusesMoreThan64Events) {
  std::vector<platform::SocketEvent*> events;
  for (int i = 0; i < 65; ++i) events.push_back(platform::CreateSocketEvent());
  EXPECT_EQ(platform::WaitForSocketEvents(65, events.data(), 10), platform::kWaitFailed);
  // Exactly 64 is still accepted: with no event signalled the wait runs its 10 ms and times out
  // rather than failing.
  EXPECT_EQ(platform::WaitForSocketEvents(64, events.data(), 10), platform::kWaitTimeout);
  for (auto* e : events) platform::CloseSocketEvent(e);
}

TEST(SocketTest, AddressParsing) {
  EXPECT_EQ(platform::ParseIPv4Address("127.0.0.1"), kLoopback);
  EXPECT_EQ(platform::ParseIPv4Address("10.1.2.3"), 0x0A010203u);
  // This valid address has the same value as kAddressNone, so the result cannot tell it from text
  // that is no address.
  EXPECT_EQ(platform::ParseIPv4Address("255.255.255.255"), platform::kAddressNone);
  EXPECT_EQ(platform::ParseIPv4Address("no.such.name"), platform::kAddressNone);
  uint32_t a = 0;
  EXPECT_TRUE(platform::LookupHostIPv4("localhost", &a));
  // Checks only the top byte, since the whole of 127.x.x.x is loopback.
  EXPECT_EQ(a >> 24, 127u);
}

}  // namespace
