/*
 * Accepts loopback connections on one thread and gives each its own thread, which parses a request
 * head, records it, looks up a handler and sends the reply as its fields direct. One mutex guards
 * the connections, records, handlers and counters; one condition variable wakes waiting tests,
 * paused replies and stalled replies. Handlers and socket transfers run without that mutex, so a
 * slow reply does not hold up the others. Request bodies are not parsed: bytes after the blank
 * line count as the next request.
 */
#include "tests/support/scripted_http_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tests/support/test_socket_os.h"

namespace testing_support {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Also drops a trailing carriage return: " x \r" gives "x", and a string of blanks gives an empty
// one.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Codes not listed share one phrase, so 204 is sent as "204 Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Digest hashes are compared as lowercase hex text, two digits per byte: 10 becomes "0a", and a
// 16-byte MD5 gives 32 characters.
std::string Md5Hex(const std::string& in) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. For "TWE=", T and W (19,
// 22) make 1238, whose top eight of twelve bits are 77, "M"; E then completes "a", and the two
// bits left over are dropped at "=".
std::string DecodeBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    // This marker has no colon, so it can never equal the user:password text it is compared with.
    if (v < 0) return std::string("\x01invalid");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Parameters of a Digest authorization: name=value or name="value".
std::map<std::string, std::string> DigestParams(const std::string& v) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    size_t eq = v.find('=', i);
    // Text without a further "=" ends the parse and keeps the parameters found so far.
    if (eq == std::string::npos) break;
    std::string name = Trim(v.substr(i, eq - i));
    // Callers look names up in lowercase, whatever case the client sent.
    for (char& c : name) c = Lower(c);
    i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i++]);
      }
      // Steps over the closing quote; if it was missing, i passes the end and the outer loop
      // stops.
      ++i;
    } else {
      while (i < v.size() && v[i] != ',') value.push_back(v[i++]);
      value = Trim(value);
    }
    out[name] = value;
  }
  return out;
}

}  // namespace

std::string HttpRecord::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (SameNoCase(h.first, name)) return h.second;
  return std::string();
}

// Tells a header sent with an empty value from an absent one; Header returns an empty string for
// both.
bool HttpRecord::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (SameNoCase(h.first, name)) return true;
  return false;
}

HttpReply HttpReply::Ok(std::string body) {
  HttpReply r;
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::Status(int status) {
  HttpReply r;
  r.status = status;
  r.body = std::string(Reason(status)) + "\n";
  return r;
}

// Any failure leaves listenFd_ at -1 and starts no thread, so ok() must be checked before using
// the server.
ScriptedHttpServer::ScriptedHttpServer() {
  int fd = OpenTcpSocket();
  if (fd < 0) return;
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseTcpSocket(fd);
    return;
  }
  // Set before the thread starts, because AcceptLoop reads it without the lock.
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that a thread about to wait in Pause or a stall either sees the flag
    // or gets the notification.
    stopping_ = true;
    if (listenFd_ >= 0) WakeAcceptor(&listenFd_);
    for (auto& c : conns_)
      if (c->fd >= 0) CloseTowardsPeer(&c->fd);
    cv_.notify_all();
  }
  // Joined before the connections are collected: once it has ended, nothing more is added to
  // conns_.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The connection threads need mu_ to finish, so they are joined from a local list with the
    // lock released.
    conns.swap(conns_);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  if (listenFd_ >= 0) CloseTcpSocket(listenFd_);
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttpServer::On(const std::string& path, HttpHandlerFn handler) {
  std::lock_guard<std::mutex> lock(mu_);
  exact_[path] = std::move(handler);
}

void ScriptedHttpServer::OnPrefix(const std::string& prefix, HttpHandlerFn handler) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_[prefix] = std::move(handler);
}

// The handler keeps its own copy of the reply and returns a copy for each request.
void ScriptedHttpServer::Serve(const std::string& path, std::string body) {
  HttpReply reply = HttpReply::Ok(std::move(body));
  On(path, [reply](const HttpRecord&) { return reply; });
}

void ScriptedHttpServer::Status(const std::string& path, int status) {
  On(path, [status](const HttpRecord&) { return HttpReply::Status(status); });
}

// Returns a copy of the handler, so that Serve can call it after the lock is gone. An exact path
// beats any prefix; with prefixes "/a" and "/a/b", "/a/b/c" gets the handler of the second. An
// empty function means no match.
HttpHandlerFn ScriptedHttpServer::Find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto e = exact_.find(path);
  if (e != exact_.end()) return e->second;
  size_t best = 0;
  HttpHandlerFn found;
  // The size test uses >= so that an empty prefix, of length 0, can still match as a catch-all.
  for (const auto& p : prefix_)
    if (path.compare(0, p.first.size(), p.first) == 0 && p.first.size() >= best) {
      best = p.first.size();
      found = p.second;
    }
  return found;
}

HttpHandlerFn ScriptedHttpServer::Authenticated(HttpAuthScript script, HttpReply reply) {
  struct State {
    std::mutex mu;
    int nonces = 0;
    std::vector<std::string> issued;
    bool staleSent = false;
  };
  // Copies of the returned handler share this state, so a nonce issued on one connection is
  // accepted on another; its mutex covers calls from several connection threads.
  auto state = std::make_shared<State>();
  return [script, reply, state](const HttpRecord& req) {
    std::string auth = req.Header("Authorization");
    bool basicOffered = false, digestOffered = false;
    for (const auto& s : script.offers) {
      basicOffered |= SameNoCase(s, "Basic");
      digestOffered |= SameNoCase(s, "Digest");
    }
    bool stale = false;
    if (basicOffered && auth.compare(0, 6, "Basic ") == 0) {
      if (DecodeBase64(Trim(auth.substr(6))) == script.user + ":" + script.password) return reply;
    } else if (digestOffered && auth.compare(0, 7, "Digest ") == 0) {
      auto p = DigestParams(auth.substr(7));
      // Held only within this branch: the Digest offer below locks the same non-recursive mutex
      // again.
      std::lock_guard<std::mutex> lock(state->mu);
      bool known = false;
      for (const auto& n : state->issued) known |= n == p["nonce"];
      // Recomputes the response from the known password, as HTTP Digest with MD5 defines it: one
      // hash over user, realm and password, one over method and uri, then both joined with the
      // nonce.
      std::string ha1 = Md5Hex(script.user + ":" + script.realm + ":" + script.password);
      std::string ha2 = Md5Hex(req.method + ":" + p["uri"]);
      // Clients that send qop also mix in nc, cnonce and qop. The count must come before p["qop"],
      // since operator[] would create the entry.
      std::string expected = p.count("qop") ? Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" +
                                                     p["cnonce"] + ":" + p["qop"] + ":" + ha2)
                                            : Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
      // The uri has to match the whole request target, query included, and opaque has to come back
      // unchanged.
      bool good = known && p["username"] == script.user && p["realm"] == script.realm &&
                  p["uri"] == req.target && p["response"] == expected && p["opaque"] == "0pq";
      // The first correct answer is refused once: all nonces are withdrawn and the flow falls
      // through to a 401 with stale=true and a new nonce, which the client can answer with the
      // same password.
      if (good && script.staleOnce && !state->staleSent) {
        state->staleSent = true;
        state->issued.clear();
        stale = true;
      } else if (good) {
        return reply;
      }
    }
    // Reached by missing, wrong and stale credentials alike.
    HttpReply r = HttpReply::Status(401);
    for (const auto& s : script.offers) {
      if (SameNoCase(s, "Basic")) {
        r.headers.push_back("WWW-Authenticate: Basic realm=\"" + script.realm + "\"");
      } else if (SameNoCase(s, "Digest")) {
        std::lock_guard<std::mutex> lock(state->mu);
        // The counter is not reset when nonces are withdrawn, so an old value such as "n0nce1" is
        // not issued twice.
        std::string nonce = "n0nce" + std::to_string(++state->nonces);
        state->issued.push_back(nonce);
        r.headers.push_back("WWW-Authenticate: Digest realm=\"" + script.realm +
                            "\", qop=\"auth\", nonce=\"" + nonce + "\", opaque=\"0pq\"" +
                            (stale ? ", stale=true" : ""));
      } else {
        r.headers.push_back("WWW-Authenticate: " + s);
      }
    }
    return r;
  };
}

std::vector<HttpRecord> ScriptedHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int ScriptedHttpServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

int ScriptedHttpServer::ClosedConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// Requests that arrived before the call count too. A request is recorded before its handler runs,
// so true does not mean it has been answered.
bool ScriptedHttpServer::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return requests_.size() >= count; });
}

// Counts stalls begun since the server started; the number does not drop when they are released.
bool ScriptedHttpServer::WaitForStalls(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return stalled_ >= count; });
}

bool ScriptedHttpServer::WaitForClosed(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_ >= count; });
}

void ScriptedHttpServer::ReleaseStalls() {
  std::lock_guard<std::mutex> lock(mu_);
  // A counter rather than a flag, so one call frees the replies stalled now while later ones wait
  // for the next call.
  ++releases_;
  cv_.notify_all();
}

void ScriptedHttpServer::CloseIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_) {
    if (c->fd < 0) continue;
    // A connection still finishing its reply closes as soon as it waits
    // again, so the client may have the whole body before the thread gets
    // back to its wait.
    if (c->idle)
      CloseTowardsPeer(&c->fd);
    else
      c->closeWhenIdle = true;
  }
}

// Returns true once the full time has passed, and false as soon as the server stops, so a long
// delay does not hold up the destructor.
bool ScriptedHttpServer::Pause(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// A send may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. Interrupted calls are repeated; any other failure returns false.
bool ScriptedHttpServer::SendAll(int fd, const char* data, size_t size) {
  while (size) {
    long r = SendSome(fd, data, size);
    if (r < 0 && LastCallInterrupted()) continue;
    if (r <= 0) return false;
    data += r;
    size -= size_t(r);
  }
  return true;
}

void ScriptedHttpServer::AcceptLoop() {
  for (;;) {
    int fd = AcceptTcp(listenFd_);
    if (fd < 0) return;
    // Sends small pieces at once, so that chunks and drips are not held back to be merged.
    SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // Held until the thread is stored, so the destructor finds either a complete entry in conns_
    // or a connection refused here because of stopping_.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      CloseTcpSocket(fd);
      return;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    int number = ++connections_;
    conns_.push_back(conn);
    conn->thread = std::thread([this, conn, number] { Serve(conn, number); });
  }
}

// Answers requests one after another until a break. Bytes read past one head stay in the buffer,
// so pipelined requests are served in order.
void ScriptedHttpServer::Serve(std::shared_ptr<Conn> conn, int number) {
  const int fd = conn->fd;
  std::string in;
  int index = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Leftover bytes belong to a next request, so such a connection counts as busy and CloseIdle
      // does not cut it off.
      conn->idle = in.empty();
      // Carries out a CloseIdle call that came while the previous reply was still being sent.
      if (conn->idle && conn->closeWhenIdle && conn->fd >= 0) CloseTowardsPeer(&conn->fd);
    }
    size_t end;
    bool eof = false;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      long r = ReceiveSome(fd, buf, sizeof buf);
      if (r < 0 && LastCallInterrupted()) continue;
      if (r <= 0) {
        eof = true;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // From the first received byte on, CloseIdle only marks the connection instead of closing
        // it.
        conn->idle = false;
      }
      in.append(buf, size_t(r));
    }
    // A head cut short by the end of the connection is not recorded.
    if (eof) break;

    HttpRecord rec;
    rec.connection = number;
    rec.indexOnConnection = index++;
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // For "GET /a?x=1 HTTP/1.1" the first and last blanks enclose the target "/a?x=1", which
    // splits into path "/a" and query "x=1". A line with fewer than two blanks closes the
    // connection unrecorded and unanswered.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    rec.method = line.substr(0, sp1);
    rec.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header has no line end of its own, because the head was cut just before the blank
      // line.
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos)
        rec.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
      pos = e + 2;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so tests can see a request whose reply is delayed,
      // stalled or dropped.
      requests_.push_back(rec);
      cv_.notify_all();
    }

    HttpHandlerFn handler = Find(rec.path);
    HttpReply reply = handler ? handler(rec) : HttpReply::Status(404);
    if (reply.drop) break;
    if (reply.delayMs && !Pause(reply.delayMs)) break;

    // A reference avoids copying a large shared body; reply keeps it alive for this round.
    const std::string& body = reply.sharedBody ? *reply.sharedBody : reply.body;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& h : reply.headers) out += h + "\r\n";
    bool closeAfter = reply.close;
    // Without a length, only closing marks the end of the body. An announced length may differ
    // from the real one, as with 100 announced and 40 sent, so that connection cannot be reused
    // either.
    switch (reply.framing) {
      case HttpReply::Framing::kLength:
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        break;
      case HttpReply::Framing::kNone: closeAfter = true; break;
      case HttpReply::Framing::kChunked: out += "Transfer-Encoding: chunked\r\n"; break;
      case HttpReply::Framing::kAnnounce:
        out += "Content-Length: " + std::to_string(reply.announced) + "\r\n";
        closeAfter = true;
        break;
    }
    out += "\r\n";
    if (!SendAll(fd, out.data(), out.size())) break;

    if (reply.stallAfterHeaders) {
      std::unique_lock<std::mutex> lock(mu_);
      // Read under the same lock that raises stalled_, so a release made after WaitForStalls
      // succeeds is sure to end this wait.
      uint64_t seen = releases_;
      ++stalled_;
      cv_.notify_all();
      // Bounded, so a test that forgets to release cannot hang its end.
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_ || releases_ != seen; });
      // The socket closes with no body sent, whether released, stopped or timed out.
      break;
    }

    bool sent = true;
    if (reply.framing == HttpReply::Framing::kChunked) {
      // With chunkSize 8192, a 20000-byte body goes out as chunks of 8192, 8192 and 3616 bytes,
      // sized "2000", "2000" and "e20" in hex. An empty body skips the loop, and the zero chunk
      // after it ends the reply. chunkSize must not be 0, or the offset would never move.
      for (size_t off = 0; sent && off < body.size(); off += reply.chunkSize) {
        size_t n = std::min(reply.chunkSize, body.size() - off);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        sent = SendAll(fd, size, std::strlen(size)) && SendAll(fd, body.data() + off, n) &&
               SendAll(fd, "\r\n", 2);
      }
      sent = sent && SendAll(fd, "0\r\n\r\n", 5);
    } else if (reply.dripBytes) {
      for (size_t off = 0; sent && off < body.size(); off += reply.dripBytes) {
        // No pause before the first piece: 10 bytes in pieces of 4 go out as 4, 4 and 2 with two
        // pauses.
        if (off && !Pause(reply.dripMs)) sent = false;
        size_t n = std::min(reply.dripBytes, body.size() - off);
        sent = sent && SendAll(fd, body.data() + off, n);
      }
    } else {
      sent = SendAll(fd, body.data(), body.size());
    }
    if (!sent || closeAfter) break;
  }
  // Each break above ends up here, so closed_ rises once per connection. Setting fd to -1 under
  // the lock makes CloseIdle and the destructor skip a descriptor number the system may reuse.
  std::lock_guard<std::mutex> lock(mu_);
  if (conn->fd >= 0) CloseTcpSocket(fd);
  conn->fd = -1;
  ++closed_;
  cv_.notify_all();
}

}  // namespace testing_support
