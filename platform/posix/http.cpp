// POSIX HTTP client: own sockets, Beast's response parser fed from our own
// buffer, Basic and Digest authentication.
#include "platform/http.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <tomcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace Platform {
namespace {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

thread_local uint32_t t_lastError = 0;

bool Fail(uint32_t error) {
  t_lastError = error;
  return false;
}

constexpr size_t kInputCapacity = 64 * 1024;
// Below the input buffer's size, so an endless header ends in an error.
constexpr uint32_t kHeaderLimit = 32 * 1024;
constexpr int kPollSliceMs = 100;
constexpr int kMaxRedirects = 10;
// A server that sends interim answers without end must not hold the
// request forever; a real one sends one or two.
constexpr int kMaxInterimAnswers = 100;
// Bodies of answers we pass over (redirects, challenges) are read to keep
// the socket; a larger one costs the socket instead.
constexpr uint64_t kDrainLimit = 256 * 1024;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- text -------------------------------------------------------------

size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

void AppendUtf8(std::string* out, const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out->push_back(char(c));
    } else if (c < 0x800) {
      out->push_back(char(0xC0 | (c >> 6)));
      out->push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(char(0xE0 | (c >> 12)));
      out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(char(0x80 | (c & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (c >> 18)));
      out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(char(0x80 | (c & 0x3F)));
    }
  }
}

std::string Utf8(const char16_t* s) {
  std::string out;
  if (s) AppendUtf8(&out, s, Length16(s));
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// WinHTTP's escaping of an object name: the unsafe characters of RFC 1738
// except "%", controls, space and every non-ASCII byte of the UTF-8 form.
std::string EscapeObjectName(const std::string& raw) {
  static const char kUnsafe[] = " \"#<>[\\]^`{|}~";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7F || std::strchr(kUnsafe, c) != nullptr) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

std::string Base64(const std::string& in) {
  static const char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) |
                 uint8_t(in[i + 2]);
    out.push_back(kTable[v >> 18]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(kTable[(v >> 6) & 63]);
    out.push_back(kTable[v & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kTable[v >> 18]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Md5Hex(const std::string& in) {
  hash_state md;
  unsigned char digest[16];
  md5_init(&md);
  md5_process(&md, reinterpret_cast<const unsigned char*>(in.data()),
              static_cast<unsigned long>(in.size()));
  md5_done(&md, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---- authentication challenges ------------------------------------------

struct Challenge {
  std::string scheme;  // lower case
  std::vector<std::pair<std::string, std::string>> params;

  std::string Param(std::string_view name) const {
    for (const auto& p : params)
      if (EqualNoCase(p.first, name)) return p.second;
    return std::string();
  }
};

void ParseChallenges(std::string_view v, std::vector<Challenge>* out) {
  size_t i = 0;
  const size_t n = v.size();
  auto skipSpace = [&] {
    while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  while (i < n) {
    while (i < n && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    if (i >= n) break;
    size_t start = i;
    while (i < n && v[i] != ' ' && v[i] != '\t' && v[i] != ',' && v[i] != '=')
      ++i;
    std::string token(v.substr(start, i - start));
    skipSpace();
    if (i < n && v[i] == '=') {
      ++i;
      skipSpace();
      std::string value;
      if (i < n && v[i] == '"') {
        ++i;
        while (i < n && v[i] != '"') {
          if (v[i] == '\\' && i + 1 < n) ++i;
          value.push_back(v[i++]);
        }
        if (i < n) ++i;
      } else {
        while (i < n && v[i] != ',' && v[i] != ' ' && v[i] != '\t')
          value.push_back(v[i++]);
      }
      if (!out->empty()) out->back().params.emplace_back(token, value);
    } else if (!token.empty()) {
      Challenge c;
      for (char ch : token) c.scheme.push_back(Lower(ch));
      out->push_back(std::move(c));
    }
  }
}

bool IsMd5Digest(const Challenge& c) {
  if (c.scheme != "digest") return false;
  std::string alg = c.Param("algorithm");
  return alg.empty() || EqualNoCase(alg, "MD5") || EqualNoCase(alg, "MD5-sess");
}

// The scheme bit this layer can answer, or 0.
uint32_t UsableScheme(const Challenge& c) {
  if (c.scheme == "basic") return kHttpAuthBasic;
  if (IsMd5Digest(c)) return kHttpAuthDigest;
  return 0;  // NTLM, Negotiate and Passport are not offered here
}

struct DigestState {
  bool valid = false;
  std::string realm, nonce, opaque, algorithm;
  bool qopAuth = false;
  uint32_t count = 0;
};

void TakeDigest(const Challenge& c, DigestState* d) {
  d->valid = true;
  d->realm = c.Param("realm");
  std::string nonce = c.Param("nonce");
  if (nonce != d->nonce) d->count = 0;
  d->nonce = nonce;
  d->opaque = c.Param("opaque");
  d->algorithm = c.Param("algorithm");
  d->qopAuth = false;
  std::string qop = c.Param("qop");
  size_t pos = 0;
  while (pos <= qop.size()) {
    size_t end = qop.find(',', pos);
    if (end == std::string::npos) end = qop.size();
    std::string item = qop.substr(pos, end - pos);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (EqualNoCase(item, "auth")) d->qopAuth = true;
    pos = end + 1;
  }
}

std::string RandomHex(size_t bytes) {
  unsigned char buf[32];
  bytes = std::min(bytes, sizeof buf);
  size_t got = 0;
  while (got < bytes) {
    ssize_t r = getrandom(buf + got, bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Only the client nonce depends on this; the clock will do.
      uint64_t t = uint64_t(NowMs()) ^ uint64_t(reinterpret_cast<uintptr_t>(buf));
      for (; got < bytes; ++got) buf[got] = uint8_t(t >> ((got % 8) * 8));
      break;
    }
    got += size_t(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

std::string DigestAuthorization(DigestState* d, const std::string& user,
                                const std::string& password,
                                const std::string& method,
                                const std::string& uri) {
  std::string cnonce = RandomHex(8);
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", ++d->count);
  std::string ha1 = Md5Hex(user + ":" + d->realm + ":" + password);
  if (EqualNoCase(d->algorithm, "MD5-sess"))
    ha1 = Md5Hex(ha1 + ":" + d->nonce + ":" + cnonce);
  std::string ha2 = Md5Hex(method + ":" + uri);
  std::string response =
      d->qopAuth ? Md5Hex(ha1 + ":" + d->nonce + ":" + nc + ":" + cnonce +
                          ":auth:" + ha2)
                 : Md5Hex(ha1 + ":" + d->nonce + ":" + ha2);
  std::string h = "Digest username=" + Quote(user) + ", realm=" +
                  Quote(d->realm) + ", nonce=" + Quote(d->nonce) +
                  ", uri=" + Quote(uri) + ", response=\"" + response + "\"";
  if (!d->algorithm.empty()) h += ", algorithm=" + d->algorithm;
  if (d->qopAuth) h += std::string(", qop=auth, nc=") + nc + ", cnonce=\"" + cnonce + "\"";
  if (!d->opaque.empty()) h += ", opaque=" + Quote(d->opaque);
  return h;
}

// ---- sockets ------------------------------------------------------------

// Waits until `fd` is ready for `events`, in slices that ask the abort
// check. Returns 0 or a WinHTTP error.
uint32_t WaitFd(int fd, short events, int timeoutMs, HttpAbortCheck* check) {
  const int64_t deadline = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
  for (;;) {
    int slice = kPollSliceMs;
    if (deadline) {
      int64_t left = deadline - NowMs();
      if (left <= 0) return kHttpErrorTimeout;
      slice = int(std::min<int64_t>(left, kPollSliceMs));
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, slice);
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return kHttpErrorConnectionError;
    if (check && check->IsAborted()) return kHttpErrorOperationCancelled;
  }
}

struct Socket {
  int fd = -1;
  std::vector<char> in;
  size_t begin = 0, end = 0;
  bool reused = false;  // has carried a complete answer before

  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    begin = end = 0;
    reused = false;
  }
  size_t Buffered() const { return end - begin; }
};

uint32_t OpenSocket(const std::string& host, uint16_t port, int connectMs,
                    HttpAbortCheck* check, Socket* s) {
  s->Close();
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || !list) return kHttpErrorNameNotResolved;
  uint32_t result = kHttpErrorCannotConnect;
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      a->ai_protocol);
    if (fd < 0) continue;
    int r;
    do {
      r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EINPROGRESS) {
      uint32_t w = WaitFd(fd, POLLOUT, connectMs, check);
      if (w != 0) {
        ::close(fd);
        result = w == kHttpErrorOperationCancelled ? w : kHttpErrorTimeout;
        if (w == kHttpErrorOperationCancelled) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
    }
    if (r < 0) {
      ::close(fd);
      result = kHttpErrorCannotConnect;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s->fd = fd;
    if (s->in.size() != kInputCapacity) s->in.resize(kInputCapacity);
    result = 0;
    break;
  }
  freeaddrinfo(list);
  return result;
}

uint32_t SendAll(Socket* s, const std::string& data, int sendMs,
                 HttpAbortCheck* check) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::send(s->fd, data.data() + done, data.size() - done,
                       MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      uint32_t w = WaitFd(s->fd, POLLOUT, sendMs, check);
      if (w) return w;
    } else {
      return kHttpErrorConnectionError;
    }
  }
  return 0;
}

// Receives into `dst`; *got 0 means the peer closed. Returns 0 or an error.
uint32_t ReceiveSome(int fd, char* dst, size_t room, int receiveMs,
                     HttpAbortCheck* check, size_t* got) {
  for (;;) {
    ssize_t r = ::recv(fd, dst, room, 0);
    if (r >= 0) {
      *got = size_t(r);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      uint32_t w = WaitFd(fd, POLLIN, receiveMs, check);
      if (w) return w;
      continue;
    }
    if (errno == ECONNRESET) {
      *got = 0;
      return 0;
    }
    return kHttpErrorConnectionError;
  }
}

// Fills the socket's input buffer further. *closed tells an orderly or
// reset close by the peer.
uint32_t Fill(Socket* s, int receiveMs, HttpAbortCheck* check, bool* closed) {
  *closed = false;
  if (s->begin == s->end) s->begin = s->end = 0;
  if (s->end == s->in.size()) {
    std::memmove(s->in.data(), s->in.data() + s->begin, s->Buffered());
    s->end -= s->begin;
    s->begin = 0;
  }
  size_t got = 0;
  uint32_t e = ReceiveSome(s->fd, s->in.data() + s->end, s->in.size() - s->end,
                           receiveMs, check, &got);
  if (e) return e;
  if (got == 0) *closed = true;
  s->end += got;
  return 0;
}

// A kept socket the server has closed (or that has stray bytes) is no good.
bool StillUsable(const Socket& s) {
  if (s.fd < 0 || s.Buffered() != 0) return false;
  pollfd p{s.fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// ---- URLs ---------------------------------------------------------------

bool Put(char16_t* buf, uint32_t* len, const char16_t* s, size_t n) {
  if (!buf) return true;
  if (n + 1 > *len) return false;
  std::memcpy(buf, s, n * sizeof(char16_t));
  buf[n] = 0;
  *len = uint32_t(n);
  return true;
}

bool Ascii16NoCase(const char16_t* s, size_t n, const char* lit) {
  size_t m = std::strlen(lit);
  if (n != m) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s[i];
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
    if (c != char16_t(lit[i])) return false;
  }
  return true;
}

class PosixSession;
class PosixConnect;

// ---- request ------------------------------------------------------------

class PosixRequest : public HttpRequest {
 public:
  PosixRequest(PosixConnect* connect, std::string verb, std::string target,
               std::string accept, bool refresh)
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
  bool QueryAuthSchemes(uint32_t* supported, uint32_t* first,
                        uint32_t* target) override;
  bool ReadData(void* buffer, uint32_t size, uint32_t* read) override;
  void SetAbortCheck(HttpAbortCheck* check) override { check_ = check; }

  // The connection gives its socket to another request.
  void LoseSocket() {
    if (state_ == State::kSent || state_ == State::kBody) state_ = State::kBroken;
  }

 private:
  enum class State { kIdle, kSent, kBody, kDone, kBroken };
  enum class Framing { kNone, kLength, kParser };

  Socket* ActiveSocket();
  bool OnConnectionHost() const { return !offHost_; }
  uint32_t Transmit();
  uint32_t ReadHeaders();
  uint32_t ReadBody(char* dst, size_t size, size_t* got);
  uint32_t Drain();
  void BodyEnded();
  void Abandon();
  bool ParseLocation(const std::string& location, bool* sameScheme);

  PosixConnect* connect_;
  std::string verb_, target_, accept_;
  bool refresh_;
  HttpAbortCheck* check_ = nullptr;

  uint32_t authScheme_ = 0;
  std::string user_, password_;
  bool sentDigest_ = false;

  // Where the current exchange goes: the connection's server, or another
  // one a redirect named (with a socket of this request's own).
  bool offHost_ = false;
  std::string host_, hostHeader_;
  uint16_t port_ = 0;
  std::string path_;
  Socket own_;

  State state_ = State::kIdle;
  std::unique_ptr<Parser> parser_;
  Framing framing_ = Framing::kNone;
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
    if (port_ != 80) hostHeader_ += ":" + std::to_string(port_);
  }
  ~PosixConnect() override {
    if (owner_) owner_->LoseSocket();
  }

  HttpRequest* OpenRequest(const char16_t* verb, const char16_t* objectName,
                           const char16_t* const* acceptTypes,
                           uint32_t flags) override {
    std::string v = verb && *verb ? Utf8(verb) : std::string("GET");
    if (!EqualNoCase(v, "GET")) {
      Fail(kHttpErrorInvalidParameter);
      return nullptr;
    }
    std::string object = EscapeObjectName(Utf8(objectName));
    if (object.empty() || object[0] != '/') object.insert(object.begin(), '/');
    std::string accept;
    for (const char16_t* const* a = acceptTypes; a && *a; ++a) {
      if (!accept.empty()) accept += ", ";
      accept += Utf8(*a);
    }
    PosixRequest* r = new (std::nothrow)
        PosixRequest(this, "GET", object, accept, (flags & kHttpFlagRefresh) != 0);
    if (!r) Fail(kHttpErrorInvalidParameter);
    return r;
  }

  PosixSession* session_;
  std::string host_, hostHeader_;
  uint16_t port_;
  Socket socket_;
  PosixRequest* owner_ = nullptr;  // the request whose exchange is on the socket
  DigestState digest_;
};

class PosixSession : public HttpSession {
 public:
  explicit PosixSession(std::string agent) : agent_(std::move(agent)) {}

  bool SetTimeouts(int resolveMs, int connectMs, int sendMs,
                   int receiveMs) override {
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

void PosixRequest::Abandon() {
  if (connect_->owner_ == this) {
    // An exchange cut off in the middle leaves the socket out of step.
    if (state_ != State::kDone && state_ != State::kIdle)
      connect_->socket_.Close();
    connect_->owner_ = nullptr;
  }
  own_.Close();
}

Socket* PosixRequest::ActiveSocket() {
  return offHost_ ? &own_ : &connect_->socket_;
}

bool PosixRequest::SetCredentials(uint32_t target, uint32_t scheme,
                                  const char16_t* user,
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
  if (connect_->owner_ == this && state_ == State::kBody) Drain();
  Abandon();
  offHost_ = false;
  host_ = connect_->host_;
  hostHeader_ = connect_->hostHeader_;
  port_ = connect_->port_;
  path_ = target_;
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
  Socket* s = ActiveSocket();
  if (!offHost_) {
    if (connect_->owner_ && connect_->owner_ != this) {
      connect_->owner_->LoseSocket();
      connect_->socket_.Close();
    }
    connect_->owner_ = this;
  }
  std::string head = verb_ + " " + path_ + " HTTP/1.1\r\n";
  head += "Host: " + hostHeader_ + "\r\n";
  head += "User-Agent: " + session->agent_ + "\r\n";
  if (!accept_.empty()) head += "Accept: " + accept_ + "\r\n";
  if (refresh_) head += "Pragma: no-cache\r\nCache-Control: no-cache\r\n";
  sentDigest_ = false;
  // Credentials go only to the server the request was opened for.
  if (!offHost_ && authScheme_ == kHttpAuthBasic) {
    head += "Authorization: Basic " + Base64(user_ + ":" + password_) + "\r\n";
  } else if (!offHost_ && authScheme_ == kHttpAuthDigest &&
             connect_->digest_.valid) {
    head += "Authorization: " +
            DigestAuthorization(&connect_->digest_, user_, password_, verb_,
                                path_) +
            "\r\n";
    sentDigest_ = true;
  }
  head += "Connection: Keep-Alive\r\n\r\n";

  for (int attempt = 0;; ++attempt) {
    if (s->fd >= 0 && !StillUsable(*s)) s->Close();
    if (s->fd < 0) {
      uint32_t e = OpenSocket(offHost_ ? host_ : connect_->host_, port_,
                              session->connectMs_, check_, s);
      if (e) return e;
    }
    uint32_t e = SendAll(s, head, session->sendMs_, check_);
    if (e == 0) break;
    bool wasReused = s->reused;
    s->Close();
    if (e != kHttpErrorConnectionError || !wasReused || attempt > 0) return e;
  }
  answered_ = false;
  state_ = State::kSent;
  return 0;
}

uint32_t PosixRequest::ReadHeaders() {
  Socket* s = ActiveSocket();
  const int receiveMs = connect_->session_->receiveMs_;
  bool anyByte = false;
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimAnswers) {
      s->Close();
      return kHttpErrorInvalidServerResponse;
    }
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
        size_t used = parser_->put(
            boost::asio::const_buffer(s->in.data() + s->begin, s->Buffered()),
            ec);
        s->begin += used;
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          s->Close();
          return kHttpErrorInvalidServerResponse;
        }
        if (parser_->is_header_done()) break;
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
        if (!anyByte && wasReused) return kHttpErrorResendRequest;
        return anyByte ? kHttpErrorInvalidServerResponse
                       : kHttpErrorConnectionError;
      }
    }
    unsigned status = parser_->get().result_int();
    if (status / 100 == 1 && status != 101) continue;  // interim answer
    break;
  }
  s->reused = true;
  answered_ = true;
  keepAlive_ = parser_->keep_alive();
  if (parser_->is_done()) {
    framing_ = Framing::kNone;
  } else if (!parser_->chunked() && parser_->content_length()) {
    framing_ = Framing::kLength;
    remaining_ = *parser_->content_length();
  } else {
    framing_ = Framing::kParser;
    parser_->eager(true);
  }
  state_ = State::kBody;
  if (framing_ == Framing::kNone || (framing_ == Framing::kLength && remaining_ == 0))
    BodyEnded();
  return 0;
}

void PosixRequest::BodyEnded() {
  state_ = State::kDone;
  Socket* s = ActiveSocket();
  if (!keepAlive_) s->Close();
  if (!offHost_ && connect_->owner_ == this) connect_->owner_ = nullptr;
}

uint32_t PosixRequest::ReadBody(char* dst, size_t size, size_t* got) {
  *got = 0;
  if (state_ == State::kDone || size == 0) return 0;
  if (state_ != State::kBody) return kHttpErrorIncorrectHandleState;
  Socket* s = ActiveSocket();
  const int receiveMs = connect_->session_->receiveMs_;

  if (framing_ == Framing::kLength) {
    size_t want = size_t(std::min<uint64_t>(size, remaining_));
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
    if (remaining_ == 0) BodyEnded();
    return 0;
  }

  http::buffer_body::value_type& body = parser_->get().body();
  for (;;) {
    body.data = dst;
    body.size = size;
    body.more = true;
    if (s->Buffered()) {
      boost::system::error_code ec;
      size_t used = parser_->put(
          boost::asio::const_buffer(s->in.data() + s->begin, s->Buffered()), ec);
      s->begin += used;
      *got = size - body.size;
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

bool PosixRequest::ParseLocation(const std::string& location, bool* sameScheme) {
  *sameScheme = true;
  size_t colon = location.find(':');
  size_t slash = location.find('/');
  bool hasScheme = colon != std::string::npos &&
                   (slash == std::string::npos || colon < slash);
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
    if (at != std::string::npos) authority.erase(0, at + 1);
    newPort = 80;
    size_t portColon = authority.rfind(':');
    if (portColon != std::string::npos &&
        authority.find(']', portColon) == std::string::npos) {
      std::string digits = authority.substr(portColon + 1);
      authority.erase(portColon);
      if (!digits.empty()) {
        unsigned long p = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') return false;
          p = p * 10 + unsigned(c - '0');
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
  bool toConnectionHost =
      EqualNoCase(newHost, connect_->host_) && newPort == connect_->port_;
  if (toConnectionHost) {
    if (offHost_) own_.Close();
    offHost_ = false;
    host_ = connect_->host_;
    hostHeader_ = connect_->hostHeader_;
    port_ = connect_->port_;
  } else {
    if (!offHost_ || !EqualNoCase(newHost, host_) || newPort != port_) own_.Close();
    if (!offHost_ && connect_->owner_ == this) connect_->owner_ = nullptr;
    offHost_ = true;
    host_ = newHost;
    port_ = newPort;
    hostHeader_ = newHost + (newPort != 80 ? ":" + std::to_string(newPort) : "");
  }
  return true;
}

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
    const auto& res = parser_->get();
    unsigned status = res.result_int();

    if (status == 401 && !offHost_) {
      bool retry = false;
      std::vector<Challenge> challenges;
      for (const auto& f : res)
        if (f.name() == http::field::www_authenticate)
          ParseChallenges(std::string_view(f.value().data(), f.value().size()),
                          &challenges);
      for (const Challenge& c : challenges) {
        if (!IsMd5Digest(c)) continue;
        bool stale = EqualNoCase(c.Param("stale"), "true");
        TakeDigest(c, &connect_->digest_);
        // A first challenge, or a stale nonce, is answered here: the
        // caller's credentials are not what the server refused.
        if (authScheme_ == kHttpAuthDigest && (!sentDigest_ || stale) &&
            digestRounds < 2)
          retry = true;
        break;
      }
      if (retry) {
        ++digestRounds;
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

    bool redirect = status == 301 || status == 302 || status == 303 ||
                    status == 307 || status == 308;
    auto loc = res.find(http::field::location);
    if (redirect && loc != res.end()) {
      std::string location(loc->value().data(), loc->value().size());
      if (redirects >= kMaxRedirects) {
        Drain();
        state_ = State::kBroken;
        return Fail(kHttpErrorRedirectFailed);
      }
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
  if (!(info & kHttpQueryFlagNumber) || !number)
    return Fail(kHttpErrorInvalidParameter);
  if (!answered_ || !parser_) return Fail(kHttpErrorIncorrectHandleState);
  const auto& res = parser_->get();
  switch (info & ~kHttpQueryFlagNumber) {
    case kHttpQueryStatusCode:
      *number = res.result_int();
      return true;
    case kHttpQueryContentLength: {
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
    default:
      return Fail(kHttpErrorInvalidParameter);
  }
}

bool PosixRequest::QueryAuthSchemes(uint32_t* supported, uint32_t* first,
                                    uint32_t* target) {
  if (!answered_ || !parser_) return Fail(kHttpErrorIncorrectHandleState);
  const auto& res = parser_->get();
  unsigned status = res.result_int();
  http::field field = status == 407 ? http::field::proxy_authenticate
                                    : http::field::www_authenticate;
  if (status != 401 && status != 407) return Fail(kHttpErrorHeaderNotFound);
  std::vector<Challenge> challenges;
  bool any = false;
  for (const auto& f : res) {
    if (f.name() != field) continue;
    any = true;
    ParseChallenges(std::string_view(f.value().data(), f.value().size()),
                    &challenges);
  }
  if (!any) return Fail(kHttpErrorHeaderNotFound);
  uint32_t mask = 0, firstUsable = 0;
  for (const Challenge& c : challenges) {
    uint32_t bit = UsableScheme(c);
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

bool HttpCrackUrl(const char16_t* url, uint32_t length,
                  HttpUrlComponents* c) {
  if (!url || !c) return Fail(kHttpErrorInvalidParameter);
  size_t n = length ? length : Length16(url);
  size_t colon = 0;
  while (colon < n && url[colon] != ':') {
    char16_t ch = url[colon];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
              (colon > 0 && ((ch >= '0' && ch <= '9') || ch == '+' ||
                             ch == '-' || ch == '.'));
    if (!ok) return Fail(kHttpErrorUnrecognizedScheme);
    ++colon;
  }
  if (colon == 0 || colon + 2 >= n + 0 || url[colon + 1] != '/' ||
      url[colon + 2] != '/')
    return Fail(colon == n ? kHttpErrorUnrecognizedScheme : kHttpErrorInvalidUrl);
  int32_t scheme;
  uint16_t port;
  if (Ascii16NoCase(url, colon, "http")) {
    scheme = kHttpSchemeHttp;
    port = 80;
  } else if (Ascii16NoCase(url, colon, "https")) {
    scheme = kHttpSchemeHttps;
    port = 443;
  } else {
    return Fail(kHttpErrorUnrecognizedScheme);
  }
  size_t authStart = colon + 3;
  size_t authEnd = authStart;
  while (authEnd < n && url[authEnd] != '/' && url[authEnd] != '?' &&
         url[authEnd] != '#')
    ++authEnd;
  size_t hostStart = authStart;
  for (size_t i = authStart; i < authEnd; ++i)
    if (url[i] == '@') hostStart = i + 1;
  size_t hostEnd = authEnd;
  size_t portStart = authEnd;
  if (hostStart < authEnd && url[hostStart] == '[') {
    size_t close = hostStart;
    while (close < authEnd && url[close] != ']') ++close;
    if (close == authEnd) return Fail(kHttpErrorInvalidUrl);
    hostEnd = close + 1;
    if (hostEnd < authEnd) {
      if (url[hostEnd] != ':') return Fail(kHttpErrorInvalidUrl);
      portStart = hostEnd + 1;
    }
  } else {
    for (size_t i = hostStart; i < authEnd; ++i)
      if (url[i] == ':') {
        hostEnd = i;
        portStart = i + 1;
        break;
      }
  }
  if (portStart < authEnd) {
    uint32_t p = 0;
    for (size_t i = portStart; i < authEnd; ++i) {
      if (url[i] < '0' || url[i] > '9') return Fail(kHttpErrorInvalidUrl);
      p = p * 10 + uint32_t(url[i] - '0');
      if (p > 65535) return Fail(kHttpErrorInvalidUrl);
    }
    if (p == 0) return Fail(kHttpErrorInvalidUrl);
    port = uint16_t(p);
  }
  size_t pathEnd = authEnd;
  while (pathEnd < n && url[pathEnd] != '?' && url[pathEnd] != '#') ++pathEnd;
  c->scheme = scheme;
  c->port = port;
  if (!Put(c->hostName, &c->hostNameLength, url + hostStart, hostEnd - hostStart) ||
      !Put(c->urlPath, &c->urlPathLength, url + authEnd, pathEnd - authEnd) ||
      !Put(c->extraInfo, &c->extraInfoLength, url + pathEnd, n - pathEnd))
    return Fail(kHttpErrorInsufficientBuffer);
  return true;
}

HttpSession* OpenHttpSession(const char16_t* userAgent) {
  return new (std::nothrow) PosixSession(Utf8(userAgent));
}

}  // namespace Platform
