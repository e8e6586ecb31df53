// A login server stand-in on 127.0.0.1 (a port the system chooses) for
// end-to-end tests of the login library. It reads frames and requests and
// writes its replies with its own hand-written big-endian code, never the
// project's serialiser, so a fault shared by both sides cannot hide.
// It serves one connection at a time on a thread of its own; every
// operation may be called from any thread, and every wait is bounded.
#ifndef TRELVAN_TESTS_SUPPORT_LOGIN_TEST_SERVER_H_
#define TRELVAN_TESTS_SUPPORT_LOGIN_TEST_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct LoginTestRequest {
  uint16_t messageId = 0;
  // 0 when the payload is shorter than a sequence number.
  uint32_t sequence = 0;
  // The payload after the sequence number.
  std::vector<uint8_t> body;
  // Which accepted connection it came on, counting from 1.
  int connection = 0;
};

struct LoginTestReply {
  uint16_t messageId;
  std::vector<uint8_t> payload;
};

struct LoginTestAccount {
  std::string password;
  // The reply's error (0: accepted).
  uint16_t error = 0;
  // Name and token sent back with the reply.
  std::string accountName;
  std::string token;
};

class LoginTestServer {
 public:
  // Answers a request itself: fills `replies` and returns true; false lets
  // the built-in behaviour answer.
  using Handler =
      std::function<bool(const LoginTestRequest&, std::vector<LoginTestReply>* replies)>;

  LoginTestServer();
  ~LoginTestServer();
  LoginTestServer(const LoginTestServer&) = delete;
  LoginTestServer& operator=(const LoginTestServer&) = delete;

  uint16_t port() const { return port_; }

  // Built-in behaviour: CONNECT answered with this error (default 0).
  void SetConnectError(uint16_t error);
  // AUTHENTICATE with a name and password blob: the account's answer;
  // unknown names or wrong passwords get error 9 and empty texts.
  void AddAccount(const std::string& name, const LoginTestAccount& account);
  // The properties of GETPRODUCTACCOUNTPROPERTYLIST, in order.
  void SetProperties(const std::vector<std::pair<uint16_t, uint32_t>>& properties);
  // Requests of this message id get no answer at all.
  void SetSilent(uint16_t messageId, bool silent);
  void SetHandler(Handler handler);
  // Accepted connections are closed at once.
  void SetRefuseConnections(bool refuse);
  // The connection is closed right after an AUTHENTICATE reply with an
  // error has been written.
  void SetCloseAfterRejection(bool close);

  // Closes the connection being served (the client sees it end).
  void DropConnection();
  // Writes raw bytes on the connection being served (false without one).
  bool SendRaw(const std::vector<uint8_t>& bytes);

  std::vector<LoginTestRequest> Requests();
  // Requests of one message id, in order.
  std::vector<LoginTestRequest> Requests(uint16_t messageId);
  int ConnectionCount();
  // True once `count` requests of `messageId` (0: of any id) have come in.
  bool WaitForRequests(size_t count, uint16_t messageId = 0, int timeoutMs = 10000);

  // Payload helpers, big-endian, written by hand.
  static std::vector<uint8_t> Reply(uint32_t sequence, uint16_t error,
                                    const std::vector<uint8_t>& body = {});
  static std::vector<uint8_t> Frame(uint16_t messageId, const std::vector<uint8_t>& payload);
  // The two texts of a name and password blob (32-bit little-endian
  // lengths); false when it does not hold exactly that.
  static bool SplitCredentials(const std::vector<uint8_t>& blob, std::string* name,
                               std::string* password);

 private:
  void Serve();
  void HandleFrame(uint16_t messageId, const std::vector<uint8_t>& payload);
  void BuiltIn(const LoginTestRequest& request, std::vector<LoginTestReply>* replies);
  bool WriteAll(int fd, const std::vector<uint8_t>& bytes);
  void CloseClient();

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  std::mutex mutex_;
  int clientFd_ = -1;
  int connections_ = 0;
  bool dropRequested_ = false;
  bool refuse_ = false;
  bool closeAfterRejection_ = false;
  uint16_t connectError_ = 0;
  std::map<std::string, LoginTestAccount> accounts_;
  std::vector<std::pair<uint16_t, uint32_t>> properties_;
  std::map<uint16_t, bool> silent_;
  Handler handler_;
  std::vector<LoginTestRequest> requests_;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_LOGIN_TEST_SERVER_H_
