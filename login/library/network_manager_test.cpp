// The network manager against login server stand-ins: server selection and
// failover, CONNECT acknowledgement, time-outs on the wall clock, lost
// connections, and replies that answer nothing we asked.
#include "login/library/network_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "login/library/login_services.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/login_config_text.h"
#include "tests/support/login_test_server.h"
#include "tests/support/raw_tcp_peer.h"

namespace {

using testing_support::FakeTimeSource;
using testing_support::LoginConfigXml;
using testing_support::LoginTestReply;
using testing_support::LoginTestRequest;
using testing_support::LoginTestServer;
using testing_support::ScopedTimeSource;

// The three header fields of one response, copied when it is delivered, so that a test can check
// order and content afterwards without keeping the response.
struct Answer {
  uint32_t type;
  uint32_t sequence;
  uint32_t error;
};

class RecordingProcessor : public IResponseProcessor {
 public:
  // Runs inside the manager's own calls: in Update, or in ConnectClient and SendClientRequest when
  // they answer at once. The vector therefore holds the answers in the order of delivery.
  bool ProcessResponse(const LoginServerResponsePtr& response) override {
    answers.push_back({response->GetType(), response->GetSequence(), response->GetError()});
    return true;
  }
  std::vector<Answer> answers;
};

// Scripted random starts for the server choice.
std::vector<int> g_randoms;
size_t g_randomNext = 0;
// Hands out the scripted numbers in order and then 0, so a test lists just the draws that matter
// to it. It works on globals because SetRandom takes a plain function pointer, which cannot carry
// state.
int ScriptedRandom() { return g_randomNext < g_randoms.size() ? g_randoms[g_randomNext++] : 0; }

class NetworkManagerTest : public ::testing::Test {
 protected:
  // In non-threaded mode Update runs the network pump itself, so the tests drive the traffic by
  // calling it.
  void SetUp() override { LoginService::SetThreaded(false); }
  void TearDown() override {
    // Null when Start never created a manager or the test has already deleted it. Shutdown comes
    // first because the destructor expects a network client that has been shut down.
    if (manager_ != nullptr) {
      manager_->Shutdown();
      delete manager_;
    }
  }
  // Each inner vector holds the server ports of one region. The script is rewound here because the
  // globals outlive a single test, and the processor and authentication manager are set before
  // Initialize, which fails without them.
  void Start(const std::vector<std::vector<uint16_t>>& regions, std::vector<int> randoms = {0}) {
    ASSERT_TRUE(config_.ParseXml(LoginConfigXml(regions, 30).c_str()));
    g_randoms = std::move(randoms);
    g_randomNext = 0;
    manager_ = new NetworkManager(&logger_);
    manager_->SetResponseProcessor(&processor_);
    manager_->SetAuthenticationManager(&auth_);
    manager_->SetRandom(&ScriptedRandom);
    ASSERT_TRUE(manager_->Initialize(&config_));
  }
  // Updates until the processor holds `count` answers (at most 5 s).
  bool UpdateUntil(size_t count) {
    // The limit is read from steady_clock and not from the library's time source, so it still runs
    // out in a test that installs a fake clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for at least `count` answers. A test that needs an exact number checks the size itself
    // afterwards.
    while (processor_.answers.size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      manager_->Update(5);
    }
    return true;
  }
  // Updates until `server` has seen `count` requests of `id` (0: any).
  bool UpdateUntilServer(LoginTestServer* server, size_t count, uint16_t id = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Requests go out through the Update calls on this thread, so the server is polled between
    // them.
    while (!server->WaitForRequests(count, id, 0)) {
      if (std::chrono::steady_clock::now() > end) return false;
      manager_->Update(5);
    }
    return true;
  }
  // Must come before any other request of a test, since it checks answers[0]. The CONNECT answer
  // stays there, so the test's own answers begin at index 1.
  void Acknowledge() {
    ASSERT_TRUE(manager_->ConnectClient());
    ASSERT_TRUE(UpdateUntil(1));
    ASSERT_EQ(processor_.answers[0].type, kLoginResponseConnect);
    ASSERT_EQ(processor_.answers[0].error, 0u);
    ASSERT_TRUE(manager_->IsConnectionAcknowledged());
  }
  // Recovers the order of the server choices from the log. The port is the number after the last
  // '[' of a line, so one ending in "[4001]" gives 4001; rewording that log message would leave
  // the list empty.
  std::vector<uint16_t> SelectedPorts() {
    std::vector<uint16_t> ports;
    for (const std::string& line : logger_.Texts()) {
      const size_t at = line.find("selecting server");
      if (at == std::string::npos) continue;
      const size_t open = line.rfind('[');
      ports.push_back(static_cast<uint16_t>(std::stoi(line.substr(open + 1))));
    }
    return ports;
  }

  // The manager keeps plain pointers to this member and the next three and owns none of them.
  // TearDown deletes it before the fixture's members are destroyed.
  testing_support::CapturingLogger logger_{8};
  LoginLibraryConfig config_;
  RecordingProcessor processor_;
  AuthenticationManager auth_{nullptr};
  NetworkManager* manager_ = nullptr;
};

TEST_F(NetworkManagerTest, TriesEveryServerOfEveryRegionOnceThenAnswersTimeout) {
  const uint16_t a0 = testing_support::UnusedPort();
  const uint16_t a1 = testing_support::UnusedPort();
  const uint16_t b0 = testing_support::UnusedPort();
  const uint16_t b1 = testing_support::UnusedPort();
  // The scripted 1 starts the first region at its second server, a1, after which a0 is tried; the
  // 0 starts the second region at b0, followed by b1. The four failures lead to a single answer,
  // after the last of them.
  Start({{a0, a1}, {b0, b1}}, {1, 0});
  ASSERT_TRUE(manager_->ConnectClient());
  ASSERT_TRUE(UpdateUntil(1));
  EXPECT_EQ(SelectedPorts(), (std::vector<uint16_t>{a1, a0, b0, b1}));
  EXPECT_EQ(processor_.answers[0].type, kLoginResponseConnect);
  EXPECT_EQ(processor_.answers[0].error, static_cast<uint32_t>(kLoginErrorTimeout));
  EXPECT_TRUE(logger_.Contains("all regions [2] have been tried"));
}

TEST_F(NetworkManagerTest, RefusedConnectMovesOnWithTheSameConnectRequest) {
  LoginTestServer refusing;
  refusing.SetConnectError(12);
  LoginTestServer accepting;
  Start({{refusing.port(), accepting.port()}}, {0});
  ASSERT_TRUE(manager_->ConnectClient());
  ASSERT_TRUE(UpdateUntil(1));
  // The refusal with error 12 is not passed on: the first answer the processor sees is already the
  // second server's success.
  EXPECT_EQ(processor_.answers[0].error, 0u);
  auto first = refusing.Requests(1);
  auto second = accepting.Requests(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The request made by ConnectClient is sent again under its old number, so the final answer
  // matches it whichever server accepts.
  EXPECT_EQ(first[0].sequence, second[0].sequence);
  EXPECT_EQ(processor_.answers[0].sequence, second[0].sequence);
  EXPECT_TRUE(manager_->IsConnectionAcknowledged());
}

TEST_F(NetworkManagerTest, AcknowledgedConnectionAnswersConnectAtOnceWithoutAMessage) {
  LoginTestServer server;
  Start({{server.port()}});
  Acknowledge();
  ASSERT_TRUE(manager_->ConnectClient());
  // Checked before any further Update, which shows that the answer came from inside ConnectClient.
  ASSERT_EQ(processor_.answers.size(), 2u);
  EXPECT_EQ(processor_.answers[1].type, kLoginResponseConnect);
  EXPECT_EQ(processor_.answers[1].error, 0u);
  // Gives a second CONNECT, if one had been queued, the turns it needs to reach the server before
  // the count is checked.
  for (int i = 0; i < 10; ++i) manager_->Update(2);
  EXPECT_EQ(server.Requests(1).size(), 1u);
}

TEST_F(NetworkManagerTest, RequestsWithoutAcknowledgedConnectionAreAnsweredAtOnce) {
  LoginTestServer server;
  Start({{server.port()}});
  // No connection has been asked for yet, so the request is answered inside the call; the result
  // is still true, because an answer was given.
  ASSERT_TRUE(manager_->SendClientRequest(LoginServerRequestPtr(new GetServerListRequest())));
  ASSERT_EQ(processor_.answers.size(), 1u);
  EXPECT_EQ(processor_.answers[0].type, kLoginResponseGetServerList);
  EXPECT_EQ(processor_.answers[0].error, static_cast<uint32_t>(kLoginErrorConnectionLost));
  // While the first attempt is still opening, a second one is refused.
  ASSERT_TRUE(manager_->ConnectClient());
  EXPECT_FALSE(manager_->ConnectClient());
  EXPECT_TRUE(server.Requests(7).empty());
}

TEST_F(NetworkManagerTest, ExpiredRequestsAreAnsweredOnePerUpdateLowestFirst) {
  // Installed before the manager and its requests are made, so that their ages are measured on the
  // clock this test moves.
  FakeTimeSource clock;
  ScopedTimeSource installed(&clock);
  LoginTestServer server;
  server.SetSilent(7, true);
  server.SetSilent(9, true);
  Start({{server.port()}});
  Acknowledge();
  // Sequence numbers are given out at construction, so `first` has the lower one although it is
  // sent last. This separates expiry by number from expiry by sending order.
  LoginServerRequestPtr first(new GetServerListRequest());
  LoginServerRequestPtr second(new GetCharacterSummariesRequest());
  ASSERT_TRUE(manager_->SendClientRequest(second));
  ASSERT_TRUE(manager_->SendClientRequest(first));
  // Both requests must be at the server before the clock moves, so that what expires is a missing
  // reply and not an unsent request.
  ASSERT_TRUE(UpdateUntilServer(&server, 1, 7));
  ASSERT_TRUE(UpdateUntilServer(&server, 1, 9));
  // Within the time-out nothing is answered.
  clock.SetWallSeconds(clock.WallSeconds() + 30);
  manager_->Update(1);
  EXPECT_EQ(processor_.answers.size(), 1u);
  // Now 30 + 2 = 32 seconds have passed and both requests are overdue, yet one Update may answer
  // only one of them.
  clock.SetWallSeconds(clock.WallSeconds() + 2);
  manager_->Update(1);
  ASSERT_EQ(processor_.answers.size(), 2u);
  // Sent second, numbered first.
  EXPECT_EQ(processor_.answers[1].sequence, first->GetSequence());
  EXPECT_EQ(processor_.answers[1].type, kLoginResponseGetServerList);
  EXPECT_EQ(processor_.answers[1].error, static_cast<uint32_t>(kLoginErrorTimeout));
  manager_->Update(1);
  ASSERT_EQ(processor_.answers.size(), 3u);
  EXPECT_EQ(processor_.answers[2].sequence, second->GetSequence());
  EXPECT_EQ(processor_.answers[2].error, static_cast<uint32_t>(kLoginErrorTimeout));
  // Everything made under the fake clock goes before the clock does.
  manager_->Shutdown();
  delete manager_;
  // Keeps TearDown from shutting down and deleting the manager a second time.
  manager_ = nullptr;
}

TEST_F(NetworkManagerTest, LostConnectionAnswersEveryOutstandingRequestAndResetsAuthentication) {
  LoginTestServer server;
  server.SetSilent(7, true);
  server.SetSilent(9, true);
  server.SetSilent(15, true);
  Start({{server.port()}});
  Acknowledge();
  // Leaves the idle state first, so that the idle state checked at the end can only come from the
  // lost connection.
  ASSERT_TRUE(auth_.BeginAuthentication());
  ASSERT_TRUE(auth_.SetAuthenticated());
  std::vector<LoginServerRequestPtr> sent = {
      LoginServerRequestPtr(new GetServerListRequest()),
      LoginServerRequestPtr(new GetCharacterSummariesRequest()),
      LoginServerRequestPtr(new GetProductAccountPropertyListRequest())};
  for (const auto& request : sent) ASSERT_TRUE(manager_->SendClientRequest(request));
  // The CONNECT counts as well: 1 + 3 = 4 requests, and likewise 4 answers below.
  ASSERT_TRUE(UpdateUntilServer(&server, 4));
  server.DropConnection();
  ASSERT_TRUE(UpdateUntil(4));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(processor_.answers[1 + i].sequence, sent[i]->GetSequence());
    EXPECT_EQ(processor_.answers[1 + i].error, static_cast<uint32_t>(kLoginErrorConnectionLost));
  }
  EXPECT_EQ(auth_.GetState(), kAuthenticationIdle);
  EXPECT_FALSE(manager_->IsConnectionAcknowledged());
}

TEST_F(NetworkManagerTest, RepliesThatAnswerNothingWeAskedAreDropped) {
  LoginTestServer server;
  server.SetSilent(7, true);
  Start({{server.port()}});
  Acknowledge();
  LoginServerRequestPtr list(new GetServerListRequest());
  ASSERT_TRUE(manager_->SendClientRequest(list));
  ASSERT_TRUE(UpdateUntilServer(&server, 1, 7));
  // A sequence number never sent; an AUTHENTICATE reply carrying the
  // number of the server-list request; a CONNECT reply out of nowhere.
  std::vector<uint8_t> bytes =
      LoginTestServer::Frame(8, LoginTestServer::Reply(9999, 0, {0, 0, 0, 0}));
  // This frame carries a number that is still outstanding, so only comparing its type with the
  // request can reject it. The request must survive that, or the genuine answer would find
  // nothing.
  auto forged = LoginTestServer::Frame(
      4, LoginTestServer::Reply(list->GetSequence(), 0, {0, 0, 0, 1, 'x', 0, 0, 0, 1, 't'}));
  bytes.insert(bytes.end(), forged.begin(), forged.end());
  auto stray = LoginTestServer::Frame(2, LoginTestServer::Reply(8888, 0, {0, 0, 0, 0}));
  bytes.insert(bytes.end(), stray.begin(), stray.end());
  ASSERT_TRUE(server.SendRaw(bytes));
  // The genuine answer still finds its request afterwards.
  auto genuine =
      LoginTestServer::Frame(8, LoginTestServer::Reply(list->GetSequence(), 0, {0, 0, 0, 0}));
  ASSERT_TRUE(server.SendRaw(genuine));
  ASSERT_TRUE(UpdateUntil(2));
  // One Update processes at most one response, so these extra turns would bring out a stray reply
  // still waiting in the queue.
  for (int i = 0; i < 20; ++i) manager_->Update(2);
  ASSERT_EQ(processor_.answers.size(), 2u) << logger_.Dump();
  EXPECT_EQ(processor_.answers[1].type, kLoginResponseGetServerList);
  EXPECT_EQ(processor_.answers[1].sequence, list->GetSequence());
  EXPECT_TRUE(logger_.Contains("seq [9999] has no request--dropping"));
  EXPECT_TRUE(logger_.Contains("seq [8888] has no request--dropping"));
  EXPECT_TRUE(logger_.Contains("does not answer request id [6]--dropping"));
}

}  // namespace
