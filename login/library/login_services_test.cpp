// The login services end to end against the login server stand-in: set-up
// results, a full authentication, the authentication state, the mapping of
// server errors to result codes, token authentication, answers made at once
// and the threaded mode.
#include "login/library/login_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/data_serializer.h"
#include "login/library/request_processor.h"
#include "platform/thread.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/login_config_text.h"
#include "tests/support/login_test_server.h"
#include "tests/support/raw_tcp_peer.h"

namespace {

using testing_support::LoginConfigXml;
using testing_support::LoginTestAccount;
using testing_support::LoginTestReply;
using testing_support::LoginTestRequest;
using testing_support::LoginTestServer;

// Turns each callback into one line of text, so a test can check which answers came, in what order
// and with what codes, by comparing strings. Everything worth checking is copied into the text,
// because names, tokens and lists are valid only during the call.
class RecordingCallback : public ILoginServicesCallback {
 public:
  void OnAuthenticate(const char* accountName, const char* token) override {
    events.push_back("auth " + std::string(accountName) + " " + std::string(token));
  }
  void OnFailure(int code) override { events.push_back("failure " + std::to_string(code)); }
  void OnReauthenticate() override { events.push_back("reauth"); }
  void OnServerList(int code, IServerList* list) override {
    // Only the presence of a list is recorded, which separates an answer with data from a failure
    // that passes null.
    events.push_back("servers " + std::to_string(code) + (list != nullptr ? " list" : " null"));
  }
  void OnCharacterSummaries(int code, ICharacterSummaryList*) override {
    events.push_back("characters " + std::to_string(code));
  }
  void OnLoginClearance(int code) override {
    events.push_back("clearance " + std::to_string(code));
  }
  void OnRefreshAuthentication(int code) override {
    events.push_back("refresh " + std::to_string(code));
  }
  // Appends each property as id=value after the code, as in "properties 0 7=1 300=2147483648". A
  // null list leaves just the code.
  void OnProductAccountPropertyList(int code, IProductAccountPropertyList* list) override {
    std::string text = "properties " + std::to_string(code);
    for (uint32_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
      text += " " + std::to_string(list->GetProperty(i)->GetId()) + "=" +
              std::to_string(list->GetProperty(i)->GetValue());
    }
    events.push_back(text);
  }
  std::vector<std::string> events;
};

// Builds the credential blob by hand instead of through CreateCredentials, so the authentication
// tests do not depend on the library's own encoder. "player" and "secret" give 4 + 6 + 4 + 6 = 20
// bytes.
std::vector<uint8_t> Credentials(const std::string& name, const std::string& password) {
  std::vector<uint8_t> out;
  for (const std::string* text : {&name, &password}) {
    const uint32_t n = static_cast<uint32_t>(text->size());
    // The low byte goes first: a length of 6 becomes 6, 0, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text->begin(), text->end());
  }
  return out;
}

// Runs the services in non-threaded mode against a local server that knows one account, "player".
// Nothing moves unless a test calls Update, so each test decides when answers can arrive.
class LoginServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch is process-wide and is read during InitializeXml, so it is set again here
    // whatever an earlier test left behind.
    LoginService::SetThreaded(false);
    services_.reset(LoginService::CreateLoginServices(&callback_, &logger_));
    ASSERT_NE(services_, nullptr);
    LoginTestAccount account;
    account.password = "secret";
    account.accountName = "Player One";
    account.token = "tok-123";
    server_.AddAccount("player", account);
    // 2147483648 is one more than a signed 32-bit integer can hold, so a signed conversion on the
    // way would show up in the recorded text.
    server_.SetProperties({{7, 1}, {300, 2147483648u}});
  }
  // Shutdown has to come before the services are deleted, and the unique_ptr deletes them only
  // after TearDown.
  void TearDown() override {
    if (services_ != nullptr) services_->Shutdown();
  }
  void Init() {
    ASSERT_EQ(services_->InitializeXml(LoginConfigXml({{server_.port()}}).c_str()), 0);
  }
  // Pumps the services until `count` events exist in total, not `count` new ones, so a test that
  // waits twice asks for 1 and then 2. The loop is needed because one Update processes at most one
  // response, while an authentication takes several. It gives up after five seconds and returns
  // false.
  bool UpdateUntil(size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (callback_.events.size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      services_->Update(5);
    }
    return true;
  }
  // Returns the immediate result of the call; the answer itself comes through the callback. The
  // blob lives only until this helper returns, so its bytes must not be needed after that.
  int Authenticate(const std::string& name, const std::string& password) {
    const std::vector<uint8_t> blob = Credentials(name, password);
    return services_->Authenticate(blob.data(), static_cast<uint16_t>(blob.size()));
  }

  // The services use the logger and the callback without owning them. Members are destroyed in
  // reverse order, so services_ must stay declared after both.
  testing_support::CapturingLogger logger_{8};
  RecordingCallback callback_;
  LoginTestServer server_;
  std::unique_ptr<ILoginServices> services_;
};

// Walks through the interface before any successful InitializeXml: the working calls give 1, while
// Shutdown still gives 0. The factory's refusal of null arguments is checked at the end.
TEST_F(LoginServicesTest, EverythingButSetUpNeedsASuccessfulInitialization) {
  // A valid pointer and length make sure that the 1 from Authenticate comes from the missing
  // initialization and not from an argument check, which would give 2.
  uint8_t byte = 1;
  EXPECT_EQ(services_->Update(10), 1);
  EXPECT_EQ(services_->Shutdown(), 0);
  EXPECT_FALSE(services_->IsConnected());
  EXPECT_EQ(services_->Authenticate(&byte, 1), 1);
  EXPECT_EQ(services_->AuthenticateWithToken("a", "b"), 1);
  EXPECT_EQ(services_->GetServerList(), 1);
  EXPECT_EQ(services_->GetCharacterSummaries(), 1);
  EXPECT_EQ(services_->RequestLoginClearance(3), 1);
  EXPECT_EQ(services_->RefreshAuthentication(), 1);
  EXPECT_EQ(services_->GetProductAccountPropertyList(), 1);
  EXPECT_EQ(services_->SendEventNotification(1, u"x"), 1);
  EXPECT_EQ(services_->InitializeXml(nullptr), 2);
  // This text is well-formed XML without usable content, the next is not XML at all; both must end
  // in 3.
  EXPECT_EQ(services_->InitializeXml("<VeskLoginServiceConfig/>"), 3);
  EXPECT_EQ(services_->InitializeXml("not xml <"), 3);
  // The failed attempts must not leave the services half initialized, so Update still answers 1.
  EXPECT_EQ(services_->Update(10), 1);
  EXPECT_EQ(LoginService::CreateLoginServices(nullptr, &logger_), nullptr);
  EXPECT_EQ(LoginService::CreateLoginServices(&callback_, nullptr), nullptr);
}

// An empty text still takes its four length bytes, so "ab" and "" give 4 + 2 + 4 + 0 = 10 bytes.
// Init is not called, since the blob can be made without a configuration.
TEST_F(LoginServicesTest, CredentialsHoldTwoLittleEndianCountedTexts) {
  std::unique_ptr<DataIO::DataSerializerBuffer> blob(services_->CreateCredentials("ab", ""));
  ASSERT_NE(blob, nullptr);
  const std::vector<uint8_t> bytes(blob->GetData(), blob->GetData() + blob->GetSize());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0}));
}

// Follows one session from the first call through authentication to a second request on the same
// connection, and checks the exact bytes the server received.
TEST_F(LoginServicesTest, AuthenticatesThenFetchesProperties) {
  Init();
  EXPECT_EQ(Authenticate("player", "secret"), 0);
  ASSERT_TRUE(UpdateUntil(1));
  EXPECT_EQ(callback_.events[0], "auth Player One tok-123");
  EXPECT_TRUE(services_->IsConnected());
  // The blob goes out unchanged, after CONNECT.
  auto sent = server_.Requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].messageId, 1);
  EXPECT_EQ(sent[1].messageId, 3);
  // The message puts its own count before the blob with the high byte first: 20 is 0, 0, 0, 20.
  // The two lengths inside the blob stay low byte first.
  std::vector<uint8_t> expected = {0, 0, 0, 20};
  const auto blob = Credentials("player", "secret");
  expected.insert(expected.end(), blob.begin(), blob.end());
  EXPECT_EQ(sent[1].body, expected);
  // A completed authentication also blocks a new one. The refused call adds no event, so the next
  // answer is the second event.
  EXPECT_EQ(Authenticate("player", "secret"), 15);
  EXPECT_EQ(services_->GetProductAccountPropertyList(), 0);
  ASSERT_TRUE(UpdateUntil(2));
  EXPECT_EQ(callback_.events[1], "properties 0 7=1 300=2147483648");
  // Neither the password nor the token may reach the log, at whatever level this logger captures.
  EXPECT_FALSE(logger_.Contains("secret")) << logger_.Dump();
  EXPECT_FALSE(logger_.Contains("tok-123")) << logger_.Dump();
}

// One set of services goes through five rejected attempts in a row, so the test covers both the
// code for each server error and the return to idle after it. Error 42 stands for values without a
// mapping of their own, which become 15 and are logged.
TEST_F(LoginServicesTest, ServerErrorsOfAuthenticationMapToResultCodes) {
  const struct {
    uint16_t serverError;
    std::string expected;
  } cases[] = {{7, "failure 14"},
               {14, "failure 12"},
               {15, "failure 13"},
               {9, "failure 16"},
               {42, "failure 15"}};
  Init();
  for (const auto& c : cases) {
    LoginTestAccount account;
    account.password = "pw";
    account.error = c.serverError;
    server_.AddAccount("someone", account);
    // With the list emptied, UpdateUntil(1) waits for the answer of this round and events[0]
    // cannot be an older one.
    callback_.events.clear();
    ASSERT_EQ(Authenticate("someone", "pw"), 0) << c.serverError;
    ASSERT_TRUE(UpdateUntil(1)) << c.serverError;
    EXPECT_EQ(callback_.events[0], c.expected) << c.serverError;
  }
  EXPECT_TRUE(logger_.Contains("unexpected server error [42]"));
  // The state went back to idle every time: a new attempt is accepted.
  callback_.events.clear();
  EXPECT_EQ(Authenticate("player", "secret"), 0);
  ASSERT_TRUE(UpdateUntil(1));
  EXPECT_EQ(callback_.events[0], "auth Player One tok-123");
}

// Each refused call gives 2 before the authentication state changes. The last call proves it: had
// one of them left an attempt under way, it would return 15 instead of 0.
TEST_F(LoginServicesTest, BadCredentialsLeaveTheStateIdle) {
  Init();
  uint8_t byte = 0;
  EXPECT_EQ(services_->Authenticate(nullptr, 4), 2);
  EXPECT_EQ(services_->Authenticate(&byte, 0), 2);
  EXPECT_EQ(services_->AuthenticateWithToken(nullptr, "t"), 2);
  EXPECT_EQ(Authenticate("player", "secret"), 0);
}

// Authentication with a name and token is answered through OnReauthenticate, which passes no new
// token, and goes out as message 5 instead of 3.
TEST_F(LoginServicesTest, TokenAuthenticationSendsReauthenticate) {
  Init();
  EXPECT_EQ(services_->AuthenticateWithToken("Player One", "tok-123"), 0);
  ASSERT_TRUE(UpdateUntil(1));
  EXPECT_EQ(callback_.events[0], "reauth");
  auto sent = server_.Requests(5);
  ASSERT_EQ(sent.size(), 1u);
  // Both texts are counted with the high byte first, unlike the lengths in a credential blob: 10
  // for "Player One" and 7 for "tok-123", 4 + 10 + 4 + 7 = 25 bytes in all.
  const std::vector<uint8_t> expected = {0,   0, 0, 10, 'P', 'l', 'a', 'y', 'e', 'r', ' ', 'O', 'n',
                                         'e', 0, 0, 0,  7,   't', 'o', 'k', '-', '1', '2', '3'};
  EXPECT_EQ(sent[0].body, expected);
}

// The return value 0 means only that an answer will come. Here it has already come, with no Update
// in between: code 5 and a null list.
TEST_F(LoginServicesTest, RequestsWithoutConnectionAreAnsweredBeforeTheCallReturns) {
  Init();
  EXPECT_EQ(services_->GetServerList(), 0);
  ASSERT_EQ(callback_.events.size(), 1u);
  EXPECT_EQ(callback_.events[0], "servers 5 null");
  // A request refused with 4 gets no callback, so the event count stays at 1.
  EXPECT_EQ(services_->RequestLoginClearance(0), 4);
  EXPECT_EQ(callback_.events.size(), 1u);
}

// The only configured server is a port where nobody listens. The attempt must end in code 5 and
// leave the state idle, so that a second attempt is accepted.
TEST_F(LoginServicesTest, UnreachableServersEndInFailureFive) {
  ASSERT_EQ(services_->InitializeXml(LoginConfigXml({{testing_support::UnusedPort()}}).c_str()), 0);
  EXPECT_EQ(Authenticate("player", "secret"), 0);
  ASSERT_TRUE(UpdateUntil(1));
  EXPECT_EQ(callback_.events[0], "failure 5");
  EXPECT_EQ(Authenticate("player", "secret"), 0);
}

// The server answers a wrong password and closes the connection. The next
// answer goes to a connection of its own, whether the client has not yet
// seen the close, sees it together with the rejection, or has handled it.
TEST_F(LoginServicesTest, ACloseAfterARejectionLeavesTheNextAttemptToAFreshConnection) {
  enum Timing { kBeforeTheClose, kDuringTheClose, kAfterTheClose };
  const struct {
    const char* name;
    Timing timing;
  } cases[] = {{"answered before the close is seen", kBeforeTheClose},
               {"answered during the close", kDuringTheClose},
               {"answered after the close", kAfterTheClose}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginTestServer server;
    LoginTestAccount account;
    account.password = "secret";
    account.accountName = "Player One";
    account.token = "tok-123";
    server.AddAccount("player", account);
    if (c.timing == kBeforeTheClose) {
      // The close comes only when the client writes on the old connection
      // again, so the rejection alone cannot tell it.
      server.SetHandler([&server](const LoginTestRequest& request, std::vector<LoginTestReply>*) {
        // Message 3 is the authentication. The first one on connection 1 finds fewer than two
        // recorded and gets the ordinary answer; a second one on that connection drops it.
        // Requests on connection 2 are left to the ordinary handling.
        if (request.connection != 1 || server.Requests(3).size() < 2) return false;
        server.DropConnection();
        return true;
      });
    } else {
      server.SetCloseAfterRejection(true);
    }
    callback_.events.clear();
    // Each round gets its own services and server, so connection counts start from nothing and no
    // state carries over from the round before.
    services_->Shutdown();
    services_.reset(LoginService::CreateLoginServices(&callback_, &logger_));
    ASSERT_EQ(services_->InitializeXml(LoginConfigXml({{server.port()}}).c_str()), 0);
    // The wait below looks for a log line, and one left by an earlier round would end it too soon.
    logger_.Clear();
    ASSERT_EQ(Authenticate("player", "wrong"), 0);
    ASSERT_TRUE(UpdateUntil(1));
    EXPECT_EQ(callback_.events[0], "failure 16");
    // The close of a connection is not reported through the callback, so the log is the only sign
    // that it has been handled.
    if (c.timing == kAfterTheClose) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!logger_.Contains("HandleCloseConnectionResponse: ") &&
             std::chrono::steady_clock::now() < end) {
        services_->Update(5);
      }
    }
    const int sent = Authenticate("player", "secret");
    EXPECT_EQ(sent, 0);
    // A failure is recorded without leaving the test, so the Shutdown below still runs before this
    // round's server is destroyed.
    if (sent == 0 && UpdateUntil(2)) {
      EXPECT_EQ(callback_.events[1], "auth Player One tok-123");
      // One connection for the rejected attempt and one for the retry; a third would mean a
      // needless reconnect.
      EXPECT_EQ(server.ConnectionCount(), 2);
    } else {
      ADD_FAILURE() << "no answer to the second attempt";
    }
    services_->Shutdown();
  }
}

// The same server error can mean different codes depending on the request it answers: 2 becomes 17
// for the server list but 18 for character summaries, and 7 becomes 14 for a reauthentication but
// 15 for CONNECT.
TEST(LoginResultTest, ErrorsMapPerResponseType) {
  const struct {
    uint32_t type;
    uint32_t error;
    int code;
  } cases[] = {
      {kLoginResponseConnect, 0, 0},
      {kLoginResponseConnect, 3, 5},
      {kLoginResponseConnect, 12, 8},
      {kLoginResponseConnect, 13, 9},
      {kLoginResponseConnect, 7, 15},
      {kLoginResponseAuthenticate, 4, 5},
      {kLoginResponseReauthenticate, 7, 14},
      {kLoginResponseGetServerList, 9, 15},
      {kLoginResponseGetServerList, 2, 17},
      {kLoginResponseGetCharacterSummaries, 2, 18},
      {kLoginResponseGetCharacterSummaries, 9, 15},
      {kLoginResponseRefreshAuthentication, 4, 5},
      {kLoginResponseRefreshAuthentication, 7, 15},
      {kLoginResponseServerLoginClearance, 9, 15},
      {kLoginResponseGetProductAccountPropertyList, 9, 15},
      {kLoginResponseGetProductAccountPropertyList, 5, 19},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginResultForError(c.type, c.error), c.code) << c.type << "/" << c.error;
  }
}

// Stands outside the fixture because the switch must be on before InitializeXml. The worker moves
// the bytes, but callbacks are still delivered by Update, so the test has to keep calling it.
TEST(LoginServicesThreadedTest, AuthenticatesWithTheNetworkOnItsOwnWorker) {
  LoginService::SetThreaded(true);
  testing_support::CapturingLogger logger(5);
  RecordingCallback callback;
  LoginTestServer server;
  LoginTestAccount account;
  account.password = "pw";
  account.accountName = "Name";
  account.token = "T";
  server.AddAccount("n", account);
  {
    // The inner block deletes the services before the switch is turned off again, since it must
    // not change while services exist.
    std::unique_ptr<ILoginServices> services(LoginService::CreateLoginServices(&callback, &logger));
    ASSERT_EQ(services->InitializeXml(LoginConfigXml({{server.port()}}).c_str()), 0);
    const std::vector<uint8_t> blob = Credentials("n", "pw");
    ASSERT_EQ(services->Authenticate(blob.data(), static_cast<uint16_t>(blob.size())), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (callback.events.empty() && std::chrono::steady_clock::now() < end) {
      services->Update(10);
      platform::Sleep(2);
    }
    ASSERT_EQ(callback.events.size(), 1u);
    EXPECT_EQ(callback.events[0], "auth Name T");
    EXPECT_EQ(services->Shutdown(), 0);
    EXPECT_FALSE(services->IsConnected());
  }
  LoginService::SetThreaded(false);
}

}  // namespace
