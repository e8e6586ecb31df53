// POSIX HTTP client: sessions, connections with one keep-alive socket each,
// and requests whose answers Beast's response parser reads from our own
// buffer; redirects and Digest rounds are followed here as WinHTTP does.
#include "platform/http.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/posix/http_auth.h"
#include "platform/posix/http_socket.h"
#include "platform/posix/http_text.h"
#include "platform/posix/http_url.h"

namespace platform {
namespace {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

// Each thread sees the error of its own last failed call. Success does not reset it, so the value
// means something only after a call has reported failure.
thread_local uint32_t t_lastError = 0;

// The constant false result lets bool methods write "return Fail(x)"; methods that return a
// pointer call it and then return nullptr themselves.
bool Fail(uint32_t error) {
  t_lastError = error;
  return false;
}

// Below the input buffer's size, so an endless header ends in an error.
constexpr uint32_t kHeaderLimit = 32 * 1024;
static_assert(kHeaderLimit < kHttpInputCapacity, "header must fit the buffer");
// The check runs before a redirect is followed, so the tenth is still followed and the eleventh
// fails.
constexpr int kMaxRedirects = 10;
// A server that sends interim answers without end must not hold the
// request forever; a real one sends one or two.
constexpr int kMaxInterimAnswers = 100;
// Bodies of answers we pass over (redirects, challenges) are read to keep
// the socket; a larger one costs the socket instead.
constexpr uint64_t kDrainLimit = 256 * 1024;

class PosixSession;
class PosixConnect;

// ---- request ------------------------------------------------------------

class PosixRequest : public HttpRequest {
 public:
  PosixRequest(PosixConnect* connect, std::string verb, std::string target, std::string accept,
               bool refresh)
      : connect_(connect),
        verb_(std::move(verb)),
        target_(std::move(target)),
        accept_(std::move(accept)),
        refresh_(refresh) {}
  ~PosixRequest() override;

  bool SetCredentials(uint32_t target, uint32_t scheme, const char16_t* user,
                      const char16_t* password) override;
  bool SendRequest() override;
  bool ReceiveResponse() override;
  bool QueryHeaders(uint32_t info, uint32_t* number) override;
  bool QueryAuthSchemes(uint32_t* supported, uint32_t* first, uint32_t* target) override;
  bool ReadData(void* buffer, uint32_t size, uint32_t* read) override;
  void SetAbortCheck(HttpAbortCheck* check) override { check_ = check; }

  // The connection gives its socket to another request.
  void LoseSocket() {
    // kIdle and kDone stay as they are, since such a request needs nothing more from the socket.
    // In the other states the unread answer is lost, and later reads fail with
    // kHttpErrorIncorrectHandleState.
    if (state_ == State::kSent || state_ == State::kBody) state_ = State::kBroken;
  }

 private:
  // Transmit leads to kSent, ReadHeaders to kBody, and the end of the body to kDone, where reads
  // succeed with zero bytes. kBroken refuses reads until SendRequest starts over.
  enum class State { kIdle, kSent, kBody, kDone, kBroken };
  // kNone means the parser was finished with the header alone, kLength counts bytes down without
  // the parser, and kParser covers chunked bodies and those that end when the server closes.
  enum class Framing { kNone, kLength, kParser };

  HttpSocket* ActiveSocket();
  bool OnConnectionHost() const { return !offHost_; }
  uint32_t Transmit();
  uint32_t ReadHeaders();
  uint32_t ReadBody(char* dst, size_t size, size_t* got);
  uint32_t Drain();
  void BodyEnded();
  void Abandon();
  bool ParseLocation(const std::string& location, bool* sameScheme);

  // Not owned. Abandon reads it from the destructor, so the connection has to outlive its
  // requests.
  PosixConnect* connect_;
  std::string verb_, target_, accept_;
  bool refresh_;
  HttpAbortCheck* check_ = nullptr;

  uint32_t authScheme_ = 0;
  std::string user_, password_;
  // Tells a first 401 from a refusal: if the last head already carried a Digest answer, another
  // 401 is answered again only when the server calls the nonce stale.
  bool sentDigest_ = false;

  // Where the current exchange goes: the connection's server, or another
  // one a redirect named (with a socket of this request's own).
  bool offHost_ = false;
  std::string host_, hostHeader_;
  uint16_t port_ = 0;
  std::string path_;
  HttpSocket own_;

  State state_ = State::kIdle;
  std::unique_ptr<Parser> parser_;
  Framing framing_ = Framing::kNone;
  // Body bytes not yet handed out; it has a meaning only with Framing::kLength.
  uint64_t remaining_ = 0;
  bool keepAlive_ = false;
  bool answered_ = false;  // a complete header has arrived
};

// ---- connection ---------------------------------------------------------

class PosixConnect : public HttpConnect {
 public:
  PosixConnect(PosixSession* session, std::string host, uint16_t port)
      : session_(session), host_(std::move(host)), port_(port) {
    hostHeader_ = host_;
    // The default port is left out of the Host header, while port 8080 gives "name:8080".
    if (port_ != 80) hostHeader_ += ":" + std::to_string(port_);
  }
  ~PosixConnect() override {
    if (owner_) owner_->LoseSocket();
  }

  HttpRequest* OpenRequest(const char16_t* verb, const char16_t* objectName,
                           const char16_t* const* acceptTypes, uint32_t flags) override {
    // A null or empty verb means GET. The comparison ignores case, but the request line carries
    // the upper-case form passed below.
    std::string v = verb && *verb ? Utf8(verb) : std::string("GET");
    if (!EqualNoCase(v, "GET")) {
      Fail(kHttpErrorInvalidParameter);
      return nullptr;
    }
    std::string object = EscapeObjectName(Utf8(objectName));
    // The request line needs an absolute path, so "index.html" becomes "/index.html" and an empty
    // name asks for "/".
    if (object.empty() || object[0] != '/') object.insert(object.begin(), '/');
    std::string accept;
    // The array ends with a null pointer, and a null array means no Accept header. "text/html" and
    // "image/png" are joined as "text/html, image/png".
    for (const char16_t* const* a = acceptTypes; a && *a; ++a) {
      if (!accept.empty()) accept += ", ";
      accept += Utf8(*a);
    }
    // The caller owns the result. The connection learns of the request only when Transmit makes it
    // the owner of the socket.
    PosixRequest* r = new (std::nothrow)
        PosixRequest(this, "GET", object, accept, (flags & kHttpFlagRefresh) != 0);
    if (!r) Fail(kHttpErrorInvalidParameter);
    return r;
  }

  // Not owned: requests read the agent string and the timeouts through it during every exchange,
  // so the session must outlive the connection.
  PosixSession* session_;
  std::string host_, hostHeader_;
  uint16_t port_;
  HttpSocket socket_;
  PosixRequest* owner_ = nullptr;  // the request whose exchange is on the socket
  // Kept per connection, so that a later request with Digest credentials can send its answer at
  // once, without being challenged first.
  DigestState digest_;
};

// Settings shared by the connections opened from it. Requests read the timeouts at the time of
// use, so a change also reaches connections that already exist. The atomics allow this from
// another thread, though a reader may see some new values beside old ones.
class PosixSession : public HttpSession {
 public:
  explicit PosixSession(std::string agent) : agent_(std::move(agent)) {}

  bool SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs) override {
    // Checked before anything is stored, so a refused call leaves the earlier timeouts in place.
    if (resolveMs < 0 || connectMs < 0 || sendMs < 0 || receiveMs < 0)
      return Fail(kHttpErrorInvalidParameter);
    connectMs_ = connectMs;
    sendMs_ = sendMs;
    receiveMs_ = receiveMs;
    return true;
  }

  HttpConnect* Connect(const char16_t* host, uint16_t port) override {
    std::string h = Utf8(host);
    if (h.empty()) {
      Fail(kHttpErrorInvalidParameter);
      return nullptr;
    }
    PosixConnect* c = new (std::nothrow) PosixConnect(this, h, port ? port : 80);
    if (!c) Fail(kHttpErrorInvalidParameter);
    return c;
  }

  const std::string agent_;
  std::atomic<int> connectMs_{kHttpDefaultConnectTimeout};
  std::atomic<int> sendMs_{kHttpDefaultSendTimeout};
  std::atomic<int> receiveMs_{kHttpDefaultReceiveTimeout};
};

// ---- request implementation -----------------------------------------------

PosixRequest::~PosixRequest() { Abandon(); }

// Ends this request's claim on sockets. After a redirect to another server the connection's owner
// is no longer this request, so the shared socket is left alone and just own_ is closed.
void PosixRequest::Abandon() {
  if (connect_->owner_ == this) {
    // An exchange cut off in the middle leaves the socket out of step.
    if (state_ != State::kDone && state_ != State::kIdle) connect_->socket_.Close();
    connect_->owner_ = nullptr;
  }
  own_.Close();
}

// The answer changes when ParseLocation changes offHost_, so a pointer taken before a redirect
// must not be used after it.
HttpSocket* PosixRequest::ActiveSocket() { return offHost_ ? &own_ : &connect_->socket_; }

// Only stores the credentials; the next Transmit uses them. Basic goes out with that request,
// while Digest needs a challenge the connection has already seen. A refused call keeps the
// previous credentials.
bool PosixRequest::SetCredentials(uint32_t target, uint32_t scheme, const char16_t* user,
                                  const char16_t* password) {
  if (target != kHttpAuthTargetServer) return Fail(kHttpErrorInvalidParameter);
  if (scheme != kHttpAuthBasic && scheme != kHttpAuthDigest)
    return Fail(kHttpErrorInvalidParameter);
  if (!user || !*user) return Fail(kHttpErrorInvalidParameter);
  authScheme_ = scheme;
  user_ = Utf8(user);
  password_ = Utf8(password);
  return true;
}

bool PosixRequest::SendRequest() {
  // Must come before Abandon, which would close a socket in state kBody. Reading the rest of the
  // old answer first lets the same request be sent again on the same socket, for instance after a
  // 401.
  if (connect_->owner_ == this && state_ == State::kBody) Drain();
  Abandon();
  // Starts again from the connection's server and the original target, forgetting where redirects
  // of the previous exchange led.
  offHost_ = false;
  host_ = connect_->host_;
  hostHeader_ = connect_->hostHeader_;
  port_ = connect_->port_;
  path_ = target_;
  // answered_ may still be true from the last exchange, so the query methods test parser_ as well.
  parser_.reset();
  state_ = State::kIdle;
  uint32_t e = Transmit();
  if (e) return Fail(e);
  return true;
}

// Sends the request for path_ to the current server, reconnecting once when
// a kept socket turns out dead while sending.
uint32_t PosixRequest::Transmit() {
  PosixSession* session = connect_->session_;
  HttpSocket* s = ActiveSocket();
  if (!offHost_) {
    // The other request's unread bytes would be taken for our answer, so its exchange is broken
    // off and the socket closed.
    if (connect_->owner_ && connect_->owner_ != this) {
      connect_->owner_->LoseSocket();
      connect_->socket_.Close();
    }
    connect_->owner_ = this;
  }
  // Built anew on every call, because path, host and credentials can change between redirects and
  // Digest rounds.
  std::string head = verb_ + " " + path_ + " HTTP/1.1\r\n";
  head += "Host: " + hostHeader_ + "\r\n";
  head += "User-Agent: " + session->agent_ + "\r\n";
  if (!accept_.empty()) head += "Accept: " + accept_ + "\r\n";
  if (refresh_) head += "Pragma: no-cache\r\nCache-Control: no-cache\r\n";
  sentDigest_ = false;
  // Credentials go only to the server the request was opened for.
  if (!offHost_ && authScheme_ == kHttpAuthBasic) {
    head += "Authorization: Basic " + Base64(user_ + ":" + password_) + "\r\n";
  } else if (!offHost_ && authScheme_ == kHttpAuthDigest && connect_->digest_.valid) {
    // The Digest answer covers method and path, so it gets the same verb_ and path_ as the request
    // line above.
    head += "Authorization: " +
            DigestAuthorization(&connect_->digest_, user_, password_, verb_, path_) + "\r\n";
    sentDigest_ = true;
  }
  head += "Connection: Keep-Alive\r\n\r\n";

  for (int attempt = 0;; ++attempt) {
    // A kept socket is tested before any byte is written; one that fails after this test is caught
    // by the retry below.
    if (s->fd >= 0 && !StillUsable(*s)) s->Close();
    if (s->fd < 0) {
      uint32_t e =
          OpenHttpSocket(offHost_ ? host_ : connect_->host_, port_, session->connectMs_, check_, s);
      if (e) return e;
    }
    uint32_t e = SendAll(s, head, session->sendMs_, check_);
    if (e == 0) break;
    bool wasReused = s->reused;
    s->Close();
    // Only a lost connection on a kept socket earns a second try, and only once: there the server
    // may simply have dropped an idle connection. Timeouts, aborts and failures on a new socket go
    // to the caller.
    if (e != kHttpErrorConnectionError || !wasReused || attempt > 0) return e;
  }
  // Reached only when the whole head is sent. On failure state_ is left alone, so SendRequest
  // stays at kIdle and ReceiveResponse sets kBroken itself.
  answered_ = false;
  state_ = State::kSent;
  return 0;
}

uint32_t PosixRequest::ReadHeaders() {
  HttpSocket* s = ActiveSocket();
  const int receiveMs = connect_->session_->receiveMs_;
  // Declared outside the loop, so it stays true after an interim answer: a close after a 100
  // counts as a broken answer, not as a dead kept socket.
  bool anyByte = false;
  for (int interim = 0;; ++interim) {
    // One hundred interim answers followed by a final one still pass; the 101st ends the request.
    if (interim > kMaxInterimAnswers) {
      s->Close();
      return kHttpErrorInvalidServerResponse;
    }
    // A parser handles one message, so each interim answer needs a new one. Bytes behind it stay
    // in s->in and start the next header.
    parser_.reset(new (std::nothrow) Parser);
    if (!parser_) return kHttpErrorConnectionError;
    // Not boost::none: Boost 1.74 compares a Content-Length against an empty
    // limit as if it were exceeded.
    parser_->body_limit(UINT64_MAX);
    parser_->header_limit(kHeaderLimit);
    while (!parser_->is_header_done()) {
      if (s->Buffered()) {
        anyByte = true;
        boost::system::error_code ec;
        size_t used =
            parser_->put(boost::asio::const_buffer(s->in.data() + s->begin, s->Buffered()), ec);
        s->begin += used;
        // The header is just not complete yet, which is no failure.
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          s->Close();
          return kHttpErrorInvalidServerResponse;
        }
        if (parser_->is_header_done()) break;
        // The parser took something, so it is offered the rest of the buffer before we wait on the
        // socket.
        if (used != 0) continue;
      }
      bool closed = false;
      uint32_t e = Fill(s, receiveMs, check_, &closed);
      if (e) {
        s->Close();
        return e;
      }
      if (closed) {
        bool wasReused = s->reused;
        s->Close();
        // A kept socket that closes without a single byte was probably dropped by the server. The
        // caller is told to send again; nothing is repeated here.
        if (!anyByte && wasReused) return kHttpErrorResendRequest;
        return anyByte ? kHttpErrorInvalidServerResponse : kHttpErrorConnectionError;
      }
    }
    unsigned status = parser_->get().result_int();
    // 101 is final, because no further HTTP answer follows it.
    if (status / 100 == 1 && status != 101) continue;  // interim answer
    break;
  }
  // From now on a sudden close can be an expired keep-alive, which Transmit and ReadHeaders treat
  // more mildly.
  s->reused = true;
  answered_ = true;
  keepAlive_ = parser_->keep_alive();
  // A 204, a 304 or "Content-Length: 0" is done with its header. "Content-Length: 500" gives
  // kLength with 500 remaining; chunked answers and those without a length go through the parser.
  if (parser_->is_done()) {
    framing_ = Framing::kNone;
  } else if (!parser_->chunked() && parser_->content_length()) {
    framing_ = Framing::kLength;
    remaining_ = *parser_->content_length();
  } else {
    framing_ = Framing::kParser;
    // Set only now: during the header the parser has to stop at its end, so that the body stays in
    // s->in for the kLength copy.
    parser_->eager(true);
  }
  state_ = State::kBody;
  if (framing_ == Framing::kNone || (framing_ == Framing::kLength && remaining_ == 0)) BodyEnded();
  return 0;
}

// Gives the connection's socket back as soon as the body is complete, so another request can use
// it without breaking this one.
void PosixRequest::BodyEnded() {
  state_ = State::kDone;
  HttpSocket* s = ActiveSocket();
  if (!keepAlive_) s->Close();
  if (!offHost_ && connect_->owner_ == this) connect_->owner_ = nullptr;
}

// Hands out at most one piece per call. For a nonzero size, success with zero bytes means the body
// has ended.
uint32_t PosixRequest::ReadBody(char* dst, size_t size, size_t* got) {
  *got = 0;
  if (state_ == State::kDone || size == 0) return 0;
  if (state_ != State::kBody) return kHttpErrorIncorrectHandleState;
  HttpSocket* s = ActiveSocket();
  const int receiveMs = connect_->session_->receiveMs_;

  if (framing_ == Framing::kLength) {
    // Compared in 64 bits, so a large remaining_ is not cut. Never asking for more than remaining_
    // keeps bytes behind the body out of it: 10 left with a size of 4 gives 4, 4 and 2.
    size_t want = size_t(std::min<uint64_t>(size, remaining_));
    // Body bytes that arrived together with the header go first; the socket is read only when the
    // buffer is empty.
    size_t n = std::min(want, s->Buffered());
    if (n) {
      std::memcpy(dst, s->in.data() + s->begin, n);
      s->begin += n;
    } else {
      // Straight into the caller's buffer: the body needs no parsing.
      uint32_t e = ReceiveSome(s->fd, dst, want, receiveMs, check_, &n);
      if (e) {
        s->Close();
        state_ = State::kBroken;
        return e;
      }
      if (n == 0) {
        // Cut short: the body ends here, as WinHTTP has it; the caller
        // knows the announced length.
        s->Close();
        state_ = State::kDone;
        if (!offHost_ && connect_->owner_ == this) connect_->owner_ = nullptr;
        return 0;
      }
    }
    remaining_ -= n;
    *got = n;
    // Done with the last byte itself, so the socket is free without one more read by the caller.
    if (remaining_ == 0) BodyEnded();
    return 0;
  }

  http::buffer_body::value_type& body = parser_->get().body();
  for (;;) {
    // The parser moves data and lowers size as it writes, so the window is set again on each pass,
    // and size - body.size is what it delivered.
    body.data = dst;
    body.size = size;
    body.more = true;
    if (s->Buffered()) {
      boost::system::error_code ec;
      size_t used =
          parser_->put(boost::asio::const_buffer(s->in.data() + s->begin, s->Buffered()), ec);
      s->begin += used;
      *got = size - body.size;
      // Either the caller's buffer is full or the input ran out; both are normal stops.
      if (ec == http::error::need_buffer || ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        s->Close();
        state_ = State::kBroken;
        return kHttpErrorInvalidServerResponse;
      }
      if (parser_->is_done()) {
        BodyEnded();
        return 0;
      }
      if (*got) return 0;
      // Input was used without giving body bytes, such as a chunk header, so the rest is parsed
      // before waiting for more.
      if (used && s->Buffered()) continue;
    }
    bool closed = false;
    uint32_t e = Fill(s, receiveMs, check_, &closed);
    if (e) {
      s->Close();
      state_ = State::kBroken;
      return e;
    }
    if (closed) {
      boost::system::error_code ec;
      // A close is the proper end only for a body with neither length nor chunks. For a chunked
      // body it means the answer was cut short, and the read fails.
      if (parser_->need_eof()) parser_->put_eof(ec);
      s->Close();
      if (!parser_->need_eof() || ec || !parser_->is_done()) {
        state_ = State::kBroken;
        return kHttpErrorConnectionError;
      }
      state_ = State::kDone;
      if (connect_->owner_ == this) connect_->owner_ = nullptr;
      return 0;
    }
  }
}

// Reads a body nobody wants, to keep the socket for the next exchange.
uint32_t PosixRequest::Drain() {
  // A length of 300000 is above the limit of 262144, so the socket is closed without reading.
  // Bodies of unknown length are counted in the loop instead.
  if (framing_ == Framing::kLength && remaining_ > kDrainLimit) {
    ActiveSocket()->Close();
    state_ = State::kDone;
    return 0;
  }
  char scratch[16384];
  uint64_t total = 0;
  while (state_ == State::kBody) {
    size_t got = 0;
    uint32_t e = ReadBody(scratch, sizeof scratch, &got);
    if (e) return e;
    total += got;
    if (total > kDrainLimit) {
      ActiveSocket()->Close();
      state_ = State::kDone;
    }
  }
  return 0;
}

// Resolves a redirect target against the current host_ and path_. False means a malformed target;
// true with *sameScheme false means another scheme, with nothing changed.
bool PosixRequest::ParseLocation(const std::string& location, bool* sameScheme) {
  *sameScheme = true;
  size_t colon = location.find(':');
  size_t slash = location.find('/');
  bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
  std::string rest;
  if (hasScheme) {
    if (!EqualNoCase(location.substr(0, colon), "http")) {
      *sameScheme = false;
      return true;
    }
    rest = location.substr(colon + 1);
  } else {
    rest = location;
  }
  std::string newHost = host_, newPath;
  uint16_t newPort = port_;
  if (rest.compare(0, 2, "//") == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    size_t at = authority.rfind('@');
    // User information is dropped, so "user@host" becomes "host".
    if (at != std::string::npos) authority.erase(0, at + 1);
    // A target that names a server without a port means port 80, not the port of the current
    // exchange.
    newPort = 80;
    size_t portColon = authority.rfind(':');
    // A "]" behind the last colon means the colon belongs to an IPv6 address: "[::1]" has no port,
    // "[::1]:81" has 81.
    if (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos) {
      std::string digits = authority.substr(portColon + 1);
      authority.erase(portColon);
      if (!digits.empty()) {
        unsigned long p = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') return false;
          p = p * 10 + unsigned(c - '0');
          // Tested after each digit, so a long run of digits cannot overflow p.
          if (p > 65535) return false;
        }
        if (p == 0) return false;
        newPort = uint16_t(p);
      }
    }
    if (authority.empty()) return false;
    newHost = authority;
    newPath = end == std::string::npos ? std::string("/") : rest.substr(end);
  } else if (!rest.empty() && rest[0] == '/') {
    newPath = rest;
  } else {
    // The query is cut first, since it may contain slashes. With path_ "/a/b?q", the target "c"
    // becomes "/a/c".
    std::string base = path_.substr(0, path_.find_first_of("?#"));
    base.erase(base.rfind('/') + 1);
    newPath = base + rest;
  }
  size_t hash = newPath.find('#');
  if (hash != std::string::npos) newPath.erase(hash);
  if (newPath.empty() || newPath[0] != '/') newPath.insert(newPath.begin(), '/');
  // Locations should arrive escaped; what is not is escaped here.
  path_ = EscapeObjectName(newPath);
  // EscapeObjectName leaves "%" alone, so escaped input stays as it was.
  bool toConnectionHost = EqualNoCase(newHost, connect_->host_) && newPort == connect_->port_;
  // Back at the connection's own server the shared socket is used again, and credentials may be
  // sent again.
  if (toConnectionHost) {
    if (offHost_) own_.Close();
    offHost_ = false;
    host_ = connect_->host_;
    hostHeader_ = connect_->hostHeader_;
    port_ = connect_->port_;
  } else {
    // own_ survives only a redirect to the same host and port; otherwise it is connected to the
    // wrong server.
    if (!offHost_ || !EqualNoCase(newHost, host_) || newPort != port_) own_.Close();
    // ReceiveResponse has drained the redirect's body by now, so other requests may have the
    // shared socket.
    if (!offHost_ && connect_->owner_ == this) connect_->owner_ = nullptr;
    offHost_ = true;
    host_ = newHost;
    port_ = newPort;
    hostHeader_ = newHost + (newPort != 80 ? ":" + std::to_string(newPort) : "");
  }
  return true;
}

// Each pass reads one answer. The first that is neither a Digest challenge answered here nor a
// redirect followed here goes to the caller, with its body still to be read through ReadData.
bool PosixRequest::ReceiveResponse() {
  if (state_ != State::kSent) return Fail(kHttpErrorIncorrectHandleState);
  int redirects = 0;
  int digestRounds = 0;
  for (;;) {
    uint32_t e = ReadHeaders();
    if (e) {
      state_ = State::kBroken;
      if (!offHost_ && connect_->owner_ == this) connect_->owner_ = nullptr;
      return Fail(e);
    }
    // Refers into *parser_, which the next ReadHeaders replaces, so it must not be used after
    // another pass begins.
    const auto& res = parser_->get();
    unsigned status = res.result_int();

    // A 401 from a server reached by redirect goes straight to the caller, because credentials are
    // not sent there.
    if (status == 401 && !offHost_) {
      bool retry = false;
      std::vector<Challenge> challenges;
      for (const auto& f : res)
        if (f.name() == http::field::www_authenticate)
          ParseChallenges(std::string_view(f.value().data(), f.value().size()), &challenges);
      // Only the first usable Digest challenge counts. It is stored even without Digest
      // credentials, so if the caller sets them after this 401, the next SendRequest can already
      // use it.
      for (const Challenge& c : challenges) {
        if (!IsMd5Digest(c)) continue;
        bool stale = EqualNoCase(c.Param("stale"), "true");
        TakeDigest(c, &connect_->digest_);
        // A first challenge, or a stale nonce, is answered here: the
        // caller's credentials are not what the server refused.
        if (authScheme_ == kHttpAuthDigest && (!sentDigest_ || stale) && digestRounds < 2)
          retry = true;
        break;
      }
      if (retry) {
        ++digestRounds;
        // A failure can be ignored: ReadBody has then closed the socket, and Transmit opens a new
        // one.
        Drain();
        path_ = target_;
        e = Transmit();
        if (e) {
          state_ = State::kBroken;
          return Fail(e);
        }
        continue;
      }
    }

    // verb_ is GET throughout, so the five codes need no separate handling. A redirect without a
    // Location header is returned as an ordinary answer.
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto loc = res.find(http::field::location);
    if (redirect && loc != res.end()) {
      std::string location(loc->value().data(), loc->value().size());
      if (redirects >= kMaxRedirects) {
        Drain();
        state_ = State::kBroken;
        return Fail(kHttpErrorRedirectFailed);
      }
      // Must precede ParseLocation, which may change offHost_ and with it the socket that
      // ActiveSocket returns.
      Drain();
      bool sameScheme = true;
      if (!ParseLocation(location, &sameScheme)) {
        state_ = State::kBroken;
        return Fail(kHttpErrorRedirectFailed);
      }
      if (!sameScheme) {
        // Only plain http is spoken: the caller gets the redirect itself.
        // Its body is gone, so it reads as empty.
        state_ = State::kDone;
        return true;
      }
      ++redirects;
      e = Transmit();
      if (e) {
        state_ = State::kBroken;
        return Fail(e);
      }
      continue;
    }
    return true;
  }
}

bool PosixRequest::QueryHeaders(uint32_t info, uint32_t* number) {
  if (!(info & kHttpQueryFlagNumber) || !number) return Fail(kHttpErrorInvalidParameter);
  if (!answered_ || !parser_) return Fail(kHttpErrorIncorrectHandleState);
  const auto& res = parser_->get();
  switch (info & ~kHttpQueryFlagNumber) {
    case kHttpQueryStatusCode: *number = res.result_int(); return true;
    case kHttpQueryContentLength: {
      // Read from the header, so the announced length stays the same while the body is consumed.
      auto it = res.find(http::field::content_length);
      if (it == res.end()) return Fail(kHttpErrorHeaderNotFound);
      // The parser has checked the value; it must also fit 32 bits.
      uint64_t v = 0;
      for (char c : it->value()) {
        if (c < '0' || c > '9') return Fail(kHttpErrorInvalidServerResponse);
        v = v * 10 + unsigned(c - '0');
        if (v > 0xFFFFFFFFull) return Fail(kHttpErrorInvalidServerResponse);
      }
      *number = uint32_t(v);
      return true;
    }
    default: return Fail(kHttpErrorInvalidParameter);
  }
}

bool PosixRequest::QueryAuthSchemes(uint32_t* supported, uint32_t* first, uint32_t* target) {
  if (!answered_ || !parser_) return Fail(kHttpErrorIncorrectHandleState);
  const auto& res = parser_->get();
  unsigned status = res.result_int();
  http::field field =
      status == 407 ? http::field::proxy_authenticate : http::field::www_authenticate;
  if (status != 401 && status != 407) return Fail(kHttpErrorHeaderNotFound);
  std::vector<Challenge> challenges;
  // A missing header is an error, but a header with no usable scheme succeeds with both results
  // zero.
  bool any = false;
  for (const auto& f : res) {
    if (f.name() != field) continue;
    any = true;
    ParseChallenges(std::string_view(f.value().data(), f.value().size()), &challenges);
  }
  if (!any) return Fail(kHttpErrorHeaderNotFound);
  uint32_t mask = 0, firstUsable = 0;
  for (const Challenge& c : challenges) {
    uint32_t bit = UsableScheme(c);
    // The order is the server's: the first usable scheme it listed, not the strongest.
    if (bit && !firstUsable) firstUsable = bit;
    mask |= bit;
  }
  *supported = mask;
  *first = firstUsable;
  if (target) *target = status == 407 ? kHttpAuthTargetProxy : kHttpAuthTargetServer;
  return true;
}

bool PosixRequest::ReadData(void* buffer, uint32_t size, uint32_t* read) {
  if (!read || (!buffer && size)) return Fail(kHttpErrorInvalidParameter);
  *read = 0;
  // Leaves kBody and kDone, so reading on after the end succeeds with *read at zero.
  if (state_ == State::kBroken || state_ == State::kIdle || state_ == State::kSent)
    return Fail(kHttpErrorIncorrectHandleState);
  size_t got = 0;
  uint32_t e = ReadBody(static_cast<char*>(buffer), size, &got);
  if (e) {
    if (!offHost_ && connect_->owner_ == this) connect_->owner_ = nullptr;
    return Fail(e);
  }
  *read = uint32_t(got);
  return true;
}

}  // namespace

uint32_t HttpLastError() { return t_lastError; }

void SetHttpLastError(uint32_t error) { t_lastError = error; }

// The caller owns the session and gets nullptr if it cannot be allocated.
HttpSession* OpenHttpSession(const char16_t* userAgent) {
  return new (std::nothrow) PosixSession(Utf8(userAgent));
}

}  // namespace platform
