// An HTTP/1.1 server on 127.0.0.1 that answers each path as a test scripts
// it, one thread per connection, and records every request. Handlers run on
// the connection threads; everything else may be called from any thread.
#ifndef TRELVAN_TESTS_SUPPORT_SCRIPTED_HTTP_SERVER_H_
#define TRELVAN_TESTS_SUPPORT_SCRIPTED_HTTP_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRecord {
  int connection = 0;                       // 1 for the first connection accepted
  int indexOnConnection = 0;                // 0 for the first request on its connection
  std::string method, target, path, query;  // target is path plus "?query"
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any letter case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpReply {
  enum class Framing {
    kLength,    // Content-Length of the body
    kNone,      // no Content-Length; the body ends when the socket closes
    kChunked,   // chunked transfer coding, chunks of chunkSize
    kAnnounce,  // Content-Length: announced, then the body, then close
  };

  int status = 200;
  std::string body;
  std::shared_ptr<const std::string> sharedBody;  // used instead of body when set
  std::vector<std::string> headers;               // extra "Name: value" lines, in order
  Framing framing = Framing::kLength;
  uint64_t announced = 0;
  size_t chunkSize = 8192;
  bool close = false;              // close the socket after answering
  int delayMs = 0;                 // wait before the headers
  size_t dripBytes = 0;            // send the body in pieces of this size ...
  int dripMs = 0;                  // ... with this pause between them
  bool stallAfterHeaders = false;  // hold after the headers until released
  bool drop = false;               // close without answering at all

  static HttpReply Ok(std::string body);
  static HttpReply Status(int status);
};

using HttpHandlerFn = std::function<HttpReply(const HttpRecord&)>;

// What an authenticating handler offers and accepts.
struct HttpAuthScript {
  std::string user, password;
  std::string realm = "trelvan";
  // Schemes offered, one WWW-Authenticate header each, in this order:
  // "Basic", "Digest" (MD5, qop auth) or any other name (sent bare).
  std::vector<std::string> offers;
  bool staleOnce = false;  // the first good Digest answer is told its nonce is stale
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();   // listening at once on an ephemeral port
  ~ScriptedHttpServer();  // stops every thread, stalled ones included
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path = "") const;

  // Handlers by exact path, or by prefix (the longest prefix wins).
  // Paths nobody handles get 404.
  void On(const std::string& path, HttpHandlerFn handler);
  void OnPrefix(const std::string& prefix, HttpHandlerFn handler);
  void Serve(const std::string& path, std::string body);
  void Status(const std::string& path, int status);

  // A handler that answers 401 with the offered schemes until the
  // request carries a good Basic or Digest authorization, then `reply`.
  static HttpHandlerFn Authenticated(HttpAuthScript script, HttpReply reply);

  std::vector<HttpRecord> Requests() const;
  int Connections() const;
  int ClosedConnections() const;

  // Bounded waits; false on time-out.
  bool WaitForRequests(size_t count, int timeoutMs) const;
  bool WaitForStalls(int count, int timeoutMs) const;
  bool WaitForClosed(int count, int timeoutMs) const;

  // Lets every stalled reply go on (its socket is then closed).
  void ReleaseStalls();
  // Closes every connection that waits for its next request; one still
  // sending its reply closes as soon as it waits again.
  void CloseIdle();

 private:
  struct Conn {
    int fd = -1;
    bool idle = false;
    bool closeWhenIdle = false;
    std::thread thread;
  };
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn, int number);
  HttpHandlerFn Find(const std::string& path) const;
  bool SendAll(int fd, const char* data, size_t size);
  bool Pause(int ms);  // false when stopping

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t releases_ = 0;
  int stalled_ = 0;
  int connections_ = 0;
  int closed_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<HttpRecord> requests_;
  std::map<std::string, HttpHandlerFn> exact_;
  std::map<std::string, HttpHandlerFn> prefix_;
};

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_SCRIPTED_HTTP_SERVER_H_
