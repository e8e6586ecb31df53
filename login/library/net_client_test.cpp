// The network client against the login server stand-in: connection events
// and replies become responses, requests wait in the queue until the
// connection is up, unexpected frames are dropped and secrets stay out of
// the log.
#include "login/library/net_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "login/library/login_services.h"
#include "platform/thread.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/login_test_server.h"
#include "tests/support/raw_tcp_peer.h"

namespace {

using testing_support::LoginTestReply;
using testing_support::LoginTestRequest;
using testing_support::LoginTestServer;

// The parts of a response that the tests compare, copied out as plain numbers so that the checks
// need no lock and no handle.
struct Seen {
  uint32_t type;
  uint32_t sequence;
  uint32_t error;
};

// Stands in for the network manager and keeps the responses in order of arrival. It has a mutex of
// its own because in threaded mode the worker appends while the test thread counts.
class RecordingManager : public INetClientCallback {
 public:
  bool QueueResponse(const LoginServerResponsePtr& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.push_back(response);
    return true;
  }
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const LoginServerResponsePtr& r : responses_)
      out.push_back({r->GetType(), r->GetSequence(), r->GetError()});
    return out;
  }
  // Gives a null handle while nothing has arrived, so a caller must test the result before using
  // it.
  LoginServerResponsePtr Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_.empty() ? LoginServerResponsePtr() : responses_.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<LoginServerResponsePtr> responses_;
};

// Runs the client unthreaded: nothing moves unless the test pumps, which makes the order of the
// responses predictable.
class NetClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before Init, which decides from the mode whether to start a worker or to create
    // the set on this thread.
    LoginService::SetThreaded(false);
    ASSERT_TRUE(client_.Init(&config_, &manager_));
  }
  void TearDown() override {
    // Closing the queue first stops new requests. The connection goes next, and the requests left
    // over are cleared last, once nothing can take them any more.
    client_.CloseRequestQueue();
    client_.ShutdownConnection();
    client_.ClearRequestQueue();
  }
  // Pumps until `count` responses have come, at most five seconds.
  bool PumpFor(size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // `count` is the total since the test began, not the number still to come: after PumpFor(1), a
    // wait for two more responses is PumpFor(3).
    while (manager_.Count() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      client_.WorkerThreadUpdate(5);
    }
    return true;
  }
  LoginLibrarySmartPtr<OpenConnectionRequest> Open(uint16_t port) {
    // The pending request is null because the client does not send CONNECT by itself; a test that
    // wants one queues it.
    LoginLibrarySmartPtr<OpenConnectionRequest> open(
        new OpenConnectionRequest("127.0.0.1", port, LoginServerRequestPtr()));
    EXPECT_TRUE(client_.QueueRequest(open));
    return open;
  }

  // Members are destroyed in reverse order, so the client goes before the manager, config and
  // logger it points to. Keep it declared after them.
  testing_support::CapturingLogger logger_{8};
  LoginLibraryConfig config_;
  RecordingManager manager_;
  NetClient client_{&logger_};
  LoginTestServer server_;
};

TEST_F(NetClientTest, ConnectsSendsAndTurnsTheReplyIntoAResponse) {
  // Queued before the connection exists: it cycles through the queue until
  // the connection is up and then goes out once.
  LoginServerRequestPtr connect(new ConnectRequest());
  ASSERT_TRUE(client_.QueueRequest(connect));
  auto open = Open(server_.port());
  ASSERT_TRUE(PumpFor(1));
  EXPECT_EQ(manager_.Seen_()[0].type, kLoginResponseOpenConnection);
  EXPECT_EQ(manager_.Seen_()[0].sequence, open->GetSequence());
  EXPECT_EQ(manager_.Seen_()[0].error, 0u);
  EXPECT_TRUE(client_.IsConnected());
  ASSERT_TRUE(PumpFor(2));
  const Seen reply = manager_.Seen_()[1];
  EXPECT_EQ(reply.type, kLoginResponseConnect);
  EXPECT_EQ(reply.sequence, connect->GetSequence());
  EXPECT_EQ(reply.error, 0u);
  auto requests = server_.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sequence, connect->GetSequence());
  EXPECT_EQ(requests[0].body, (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x00, 0x00, 0x04}));
  // Proves that CONNECT really was taken too early and put back. Without this line the test would
  // also pass if the connection had come up first.
  EXPECT_TRUE(logger_.Contains("Readding to queue."));
}

// A connection that never opened is reported as a close, not as an open with an error, and carries
// the number of the open request. The manager relies on that to move on to its next server.
TEST_F(NetClientTest, FailedConnectIsAnsweredByACloseResponse) {
  auto open = Open(testing_support::UnusedPort());
  ASSERT_TRUE(PumpFor(1));
  const Seen seen = manager_.Seen_()[0];
  EXPECT_EQ(seen.type, kLoginResponseCloseConnection);
  EXPECT_EQ(seen.sequence, open->GetSequence());
  EXPECT_FALSE(client_.IsConnected());
}

TEST_F(NetClientTest, SecondOpenClosesTheFirstConnectionFirst) {
  auto first = Open(server_.port());
  ASSERT_TRUE(PumpFor(1));
  auto second = Open(server_.port());
  // Three responses in all: the first open, the close of the first connection, then the second
  // open. The close carries the first request's number, which is how the manager tells the two
  // connections apart.
  ASSERT_TRUE(PumpFor(3));
  auto seen = manager_.Seen_();
  EXPECT_EQ(seen[1].type, kLoginResponseCloseConnection);
  EXPECT_EQ(seen[1].sequence, first->GetSequence());
  EXPECT_EQ(seen[2].type, kLoginResponseOpenConnection);
  EXPECT_EQ(seen[2].sequence, second->GetSequence());
}

TEST_F(NetClientTest, CloseRequestAnswersOnceForItsConnection) {
  auto open = Open(server_.port());
  ASSERT_TRUE(PumpFor(1));
  ASSERT_TRUE(client_.QueueRequest(LoginServerRequestPtr(new CloseConnectionRequest(open))));
  ASSERT_TRUE(PumpFor(2));
  // Keeps pumping after the expected close, so that a second close response would have time to
  // arrive and break the size check below.
  for (int i = 0; i < 20; ++i) client_.WorkerThreadUpdate(2);
  auto seen = manager_.Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].type, kLoginResponseCloseConnection);
  EXPECT_EQ(seen[1].sequence, open->GetSequence());
  EXPECT_FALSE(client_.IsConnected());
}

TEST_F(NetClientTest, UnknownFramesAreDroppedAndLeftoverBytesLogged) {
  Open(server_.port());
  ASSERT_TRUE(PumpFor(1));
  // A frame no response exists for, a request id, then a CONNECT reply with
  // two bytes too many.
  std::vector<uint8_t> bytes = LoginTestServer::Frame(18, {1, 2, 3});
  auto odd = LoginTestServer::Frame(1, LoginTestServer::Reply(5, 0, {0, 0, 0, 0}));
  bytes.insert(bytes.end(), odd.begin(), odd.end());
  auto extra = LoginTestServer::Frame(2, LoginTestServer::Reply(77, 0, {0, 0, 0, 9, 0xEE, 0xEE}));
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  ASSERT_TRUE(server_.SendRaw(bytes));
  // The client reads only once it has sent something.
  ASSERT_TRUE(client_.QueueRequest(LoginServerRequestPtr(new GetServerListRequest())));
  ASSERT_TRUE(PumpFor(2));
  auto seen = manager_.Seen_();
  // The CONNECT reply comes directly after the open response, so neither of the two frames before
  // it produced a response.
  EXPECT_EQ(seen[1].type, kLoginResponseConnect);
  // No request with number 77 was queued here. The client passes the reply on all the same;
  // matching numbers to requests is the manager's work.
  EXPECT_EQ(seen[1].sequence, 77u);
  EXPECT_TRUE(logger_.Contains("invalid message type [18]"));
  EXPECT_TRUE(logger_.Contains("invalid message type [1]"));
  EXPECT_TRUE(logger_.Contains("was not completely parsed"));
  EXPECT_TRUE(client_.IsConnected());
}

TEST_F(NetClientTest, AuthenticationTokenNeverReachesTheLog) {
  testing_support::LoginTestAccount account;
  account.password = "pw";
  account.accountName = "Player";
  account.token = "SECRET-TOKEN-1234";
  server_.AddAccount("player", account);
  Open(server_.port());
  ASSERT_TRUE(PumpFor(1));
  DataIO::DataSerializerBuffer credentials;
  credentials.WriteString32("player", 0xFFFFFFFF);
  credentials.WriteString32("pw", 0xFFFFFFFF);
  LoginServerRequestPtr authenticate(new AuthenticateRequest(&credentials));
  ASSERT_TRUE(client_.QueueRequest(authenticate));
  ASSERT_TRUE(PumpFor(2));
  auto response = LoginResponseCast<AuthenticateResponse>(manager_.Last());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->GetError(), 0u);
  // The token must arrive intact in the response; otherwise its absence from the log below would
  // prove nothing.
  EXPECT_STREQ(response->GetToken().Utf8(), "SECRET-TOKEN-1234");
  // Neither as text nor as a hex dump.
  EXPECT_FALSE(logger_.Contains("SECRET")) << logger_.Dump();
  EXPECT_FALSE(logger_.Contains("53 45 43 52 45 54")) << logger_.Dump();
}

// The same path with a worker. The test thread does not pump here, it only sleeps and counts while
// the worker opens the connection, sends CONNECT and delivers both responses.
TEST(NetClientThreadedTest, WorkerConnectsAndStopsWithinItsWait) {
  LoginService::SetThreaded(true);
  testing_support::CapturingLogger logger(5);
  LoginTestServer server;
  LoginLibraryConfig config;
  RecordingManager manager;
  {
    NetClient client(&logger);
    ASSERT_TRUE(client.Init(&config, &manager));
    EXPECT_TRUE(logger.Contains("worker thread started"));
    LoginLibrarySmartPtr<OpenConnectionRequest> open(
        new OpenConnectionRequest("127.0.0.1", server.port(), LoginServerRequestPtr()));
    ASSERT_TRUE(client.QueueRequest(open));
    ASSERT_TRUE(client.QueueRequest(LoginServerRequestPtr(new ConnectRequest())));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (manager.Count() < 2 && std::chrono::steady_clock::now() < end) {
      platform::Sleep(5);
    }
    ASSERT_EQ(manager.Count(), 2u);
    EXPECT_TRUE(client.IsConnected());
    client.CloseRequestQueue();
    client.ShutdownWorkerThread();
    EXPECT_TRUE(logger.Contains("thread exited"));
    EXPECT_FALSE(client.IsConnected());
    // Refused because CloseRequestQueue ran above; the queue stays closed after the worker has
    // ended.
    EXPECT_FALSE(client.QueueRequest(LoginServerRequestPtr(new ConnectRequest())));
  }
  LoginService::SetThreaded(false);
}

}  // namespace
