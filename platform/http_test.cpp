/*
 * Checks the HTTP client against servers on the loopback address. HttpLayerTest drives a
 * ScriptedHttpServer, which answers by path and records requests and connections, so a test can
 * judge both what the client returned and what it put on the wire. RawHttpServer sends fixed bytes
 * for answers that break the protocol. Requests follow one order: open, send, receive, then query
 * headers or read the body; they must be gone before their connection, and the connection before
 * its session. Table rows that Wine cannot show are collected in WineGaps and end as a skip
 * message.
 */
#include "platform/http.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/test_socket_os.h"

namespace {

// What Wine's WinHTTP lacks: rows of a table it cannot show are left out
// and named in the test's skip message; off Wine nothing is left out.
class WineGaps {
 public:
  // Meant to stand last in a condition that picks a table row, so that a gap is noted only when
  // its row comes up. Two gaps "a" and "b" read "Wine: a; b"; off Wine it returns false and notes
  // nothing.
  bool Skip(const std::string& gap) {
    if (!testing_support::RunningUnderWine()) return false;
    gaps_ += (gaps_.empty() ? "Wine: " : "; ") + gap;
    return true;
  }
  // GTEST_SKIP returns from this method alone, not from the test, so callers put it last or return
  // right after it. Failures recorded before it still count.
  void Report() {
    if (!gaps_.empty()) GTEST_SKIP() << gaps_;
  }

 private:
  std::string gaps_;
};

using namespace platform;
using testing_support::HttpAuthScript;
using testing_support::HttpRecord;
using testing_support::HttpReply;
using testing_support::ScriptedHttpServer;

// Ends with the null that OpenRequest needs to find the end of the list.
const char16_t* const kAccept[] = {u"text/*", u"application/*", u"image/*", u"audio/*", nullptr};

// Widens byte by byte, which is right for ASCII alone; the callers pass plain ASCII paths.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// After a failure only `ok` and `error` mean something; the other fields stay zero or empty.
struct Cracked {
  bool ok;
  uint32_t error;
  int32_t scheme;
  std::u16string host, path, extra;
  uint16_t port;
};

// `hostRoom` is the capacity reported for the host buffer and must not exceed its real 1024
// characters. Smaller values provoke the insufficient-buffer error.
Cracked Crack(const std::u16string& url, uint32_t hostRoom = 1024) {
  char16_t host[1024], path[1024], extra[1024];
  HttpUrlComponents c;
  c.hostName = host;
  c.hostNameLength = hostRoom;
  c.urlPath = path;
  c.urlPathLength = 1024;
  c.extraInfo = extra;
  c.extraInfoLength = 1024;
  Cracked r{};
  r.ok = HttpCrackUrl(url.c_str(), 0, &c);
  // Fetched right after the failing call, since the thread's error belongs to the last call that
  // failed.
  r.error = r.ok ? 0 : HttpLastError();
  if (r.ok) {
    r.scheme = c.scheme;
    // The length fields have changed meaning by now: they went in as capacities and came back as
    // characters written, without the terminator.
    r.host.assign(host, c.hostNameLength);
    r.path.assign(path, c.urlPathLength);
    r.extra.assign(extra, c.extraInfoLength);
    r.port = c.port;
  }
  return r;
}

TEST(HttpCrackUrl, SplitsAndRefuses) {
  // The good rows fix the details of the split: the scheme matches in either case while the host
  // keeps its spelling, a user and password are dropped, and IPv6 brackets stay in the host.
  // Without a port in the URL, http gives 80 and https 443. An empty host is accepted here,
  // although Connect refuses one.
  struct Case {
    std::u16string url;
    bool ok;
    uint32_t error;
    int32_t scheme;
    std::u16string host;
    uint16_t port;
    std::u16string path, extra;
  } cases[] = {
      {u"http://Patch.Example.com/a/b.txt?x=1#f", true, 0, kHttpSchemeHttp, u"Patch.Example.com",
       80, u"/a/b.txt", u"?x=1#f"},
      {u"HTTP://host:8080", true, 0, kHttpSchemeHttp, u"host", 8080, u"", u""},
      {u"https://user:pw@host/p", true, 0, kHttpSchemeHttps, u"host", 443, u"/p", u""},
      {u"http://[::1]:81/x", true, 0, kHttpSchemeHttp, u"[::1]", 81, u"/x", u""},
      {u"http:///nohost", true, 0, kHttpSchemeHttp, u"", 80, u"/nohost", u""},
      {u"ftp://host/x", false, kHttpErrorUnrecognizedScheme, 0, u"", 0, u"", u""},
      {u"no scheme", false, kHttpErrorUnrecognizedScheme, 0, u"", 0, u"", u""},
      {u"http:/host/x", false, kHttpErrorInvalidUrl, 0, u"", 0, u"", u""},
      {u"http://host:99999/x", false, kHttpErrorInvalidUrl, 0, u"", 0, u"", u""},
      {u"http://host:8o/x", false, kHttpErrorInvalidUrl, 0, u"", 0, u"", u""},
  };
  WineGaps wine;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
    if (c.url == u"http://[::1]:81/x" && wine.Skip("WinHttpCrackUrl cuts a bracketed host"))
      continue;
    if (c.url == u"http://host:8o/x" && wine.Skip("WinHttpCrackUrl takes a port with letters"))
      continue;
    Cracked r = Crack(c.url);
    ASSERT_EQ(r.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error, c.error);
      // The parts are unspecified after a failure, so there is nothing more to compare.
      continue;
    }
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.extra, c.extra);
  }
  // The capacity has to cover the terminator: "abcdef" has 6 characters, so room for 6 fails and
  // room for 7 succeeds.
  Cracked small = Crack(u"http://abcdef/", 6);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.error, kHttpErrorInsufficientBuffer);
  EXPECT_TRUE(Crack(u"http://abcdef/", 7).ok);
  wine.Report();
}

// One server and one session per test; requests are driven by hand.
class HttpLayerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use the three members
  // without checking them.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    session_.reset(OpenHttpSession(u"BraskOstrel Patch Client"));
    ASSERT_TRUE(session_);
    connect_.reset(session_->Connect(u"127.0.0.1", server_.port()));
    ASSERT_TRUE(connect_);
  }

  // The caller must drop the request before `connect_` is replaced or destroyed. The refresh flag
  // is what brings the no-cache headers.
  std::unique_ptr<HttpRequest> Open(const std::u16string& object) {
    return std::unique_ptr<HttpRequest>(
        connect_->OpenRequest(u"GET", object.c_str(), kAccept, kHttpFlagRefresh));
  }

  // Valid only after ReceiveResponse has succeeded; otherwise the query fails, which is recorded,
  // and 0 comes back.
  static uint32_t Status(HttpRequest* r) {
    uint32_t status = 0;
    EXPECT_TRUE(r->QueryHeaders(kHttpQueryStatusCode | kHttpQueryFlagNumber, &status));
    return status;
  }

  // Reads the whole body; false with the error when a read fails.
  static bool ReadAll(HttpRequest* r, std::string* body, uint32_t* error = nullptr) {
    char buf[1000];
    for (;;) {
      uint32_t got = 0;
      if (!r->ReadData(buf, sizeof buf, &got)) {
        // Bytes read before the failure stay in `body`, which lets a test check how much of a
        // broken answer was delivered.
        if (error) *error = HttpLastError();
        return false;
      }
      // Only a read of 0 bytes is the end; a short read just means that no more had come yet.
      if (got == 0) return true;
      body->append(buf, got);
    }
  }

  // Sends, receives and reads one request; the status, or 0 on failure.
  uint32_t Get(const std::u16string& object, std::string* body) {
    // The answer is added to `body`, not put in its place, so a caller that reuses the string must
    // clear it or expect the texts joined.
    auto r = Open(object);
    if (!r) return 0;
    if (!r->SendRequest()) {
      ADD_FAILURE() << "send failed: " << HttpLastError();
      return 0;
    }
    if (!r->ReceiveResponse()) {
      ADD_FAILURE() << "receive failed: " << HttpLastError();
      return 0;
    }
    uint32_t status = Status(r.get());
    uint32_t error = 0;
    if (!ReadAll(r.get(), body, &error)) {
      ADD_FAILURE() << "read failed: " << error;
      return 0;
    }
    return status;
  }

  // Members are destroyed in reverse order, so this one must stay first: the connection goes
  // before its session, and the server outlives both.
  ScriptedHttpServer server_;
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<HttpConnect> connect_;
};

TEST_F(HttpLayerTest, SendsWinHttpHeadersAndEscapesThePath) {
  // Answers whatever target arrives, so that the escaping is judged from the record and not by
  // whether a route matched.
  server_.OnPrefix("/", [](const HttpRecord&) { return HttpReply::Ok("x"); });
  std::string body;
  ASSERT_EQ(Get(u"/dir name/f\u00e9<\"|>%41.txt?q=a b", &body), 200u);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRecord& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  // Unsafe characters become the escapes of their UTF-8 bytes: U+00E9 is C3 A9 and gives %C3%A9, a
  // space gives %20. The "%41" already there stays and does not turn into "%2541".
  EXPECT_EQ(r.target, "/dir%20name/f%C3%A9%3C%22%7C%3E%41.txt?q=a%20b");
  // The port belongs in Host because it is not the default one of the scheme.
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(r.Header("User-Agent"), "BraskOstrel Patch Client");
  EXPECT_EQ(r.Header("Accept"), "text/*, application/*, image/*, audio/*");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(HttpLayerTest, BodiesOfEveryFraming) {
  std::string big(100000, '\0');
  // The pattern repeats every 23 letters, which divides neither the 777-byte chunks nor the
  // 1000-byte reads, so a piece lost or doubled shifts the text and shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  // The close-delimited row must stay last. Its answer ends by closing the socket, and a row after
  // it would need a second connection and break the count below.
  struct Case {
    const char* path;
    HttpReply::Framing framing;
    std::string body;
  } cases[] = {
      {"/length", HttpReply::Framing::kLength, big},
      {"/empty", HttpReply::Framing::kLength, ""},
      {"/chunked", HttpReply::Framing::kChunked, big},
      {"/chunked-empty", HttpReply::Framing::kChunked, ""},
      {"/close", HttpReply::Framing::kNone, big},
  };
  for (const Case& c : cases) {
    HttpReply reply = HttpReply::Ok(c.body);
    reply.framing = c.framing;
    // Chunks of 777 bytes do not line up with the 1000-byte reads of ReadAll, so chunk borders
    // fall inside its buffer.
    reply.chunkSize = 777;
    server_.On(c.path, [reply](const HttpRecord&) { return reply; });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body;
    EXPECT_EQ(Get(Wide(c.path), &body), 200u);
    EXPECT_EQ(body, c.body);
  }
  // The close-delimited body costs its socket; the others kept one.
  EXPECT_EQ(server_.Connections(), 1);
  std::string again;
  // The next request must notice that its socket is gone and open another, without an error
  // reaching the caller.
  EXPECT_EQ(Get(u"/empty", &again), 200u);
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(HttpLayerTest, ContentLengthQueries) {
  HttpReply none = HttpReply::Ok("abc");
  none.framing = HttpReply::Framing::kNone;
  server_.On("/none", [none](const HttpRecord&) { return none; });
  HttpReply huge;
  huge.framing = HttpReply::Framing::kAnnounce;
  // More than the 4294967295 that fits in 32 bits, so the header is present but cannot be given as
  // a number. kAnnounce states a length without a body to match.
  huge.announced = 5000000000ull;
  server_.On("/huge", [huge](const HttpRecord&) { return huge; });
  server_.Serve("/three", "abc");

  struct Case {
    const char16_t* path;
    bool ok;
    uint32_t value, error;
  } cases[] = {
      {u"/three", true, 3, 0},
      {u"/none", false, 0, kHttpErrorHeaderNotFound},
      {u"/huge", false, 0, kHttpErrorInvalidServerResponse},
  };
  WineGaps wine;
  for (const Case& c : cases) {
    // Wrapped in a string because `path` is a pointer, and comparing two pointers would not
    // compare the text.
    if (c.path == std::u16string(u"/huge") &&
        wine.Skip("WinHTTP reads a Content-Length beyond 32 bits as a number"))
      continue;
    auto r = Open(c.path);
    ASSERT_TRUE(r->SendRequest());
    ASSERT_TRUE(r->ReceiveResponse());
    uint32_t length = 0;
    EXPECT_EQ(r->QueryHeaders(kHttpQueryContentLength | kHttpQueryFlagNumber, &length), c.ok);
    if (c.ok)
      EXPECT_EQ(length, c.value);
    else
      EXPECT_EQ(HttpLastError(), c.error);
  }
  wine.Report();
}

TEST_F(HttpLayerTest, ShortBodyEndsEarly) {
  HttpReply reply = HttpReply::Ok(std::string(40, 'z'));
  reply.framing = HttpReply::Framing::kAnnounce;
  // Announces 100 bytes and sends 40.
  reply.announced = 100;
  server_.On("/short", [reply](const HttpRecord&) { return reply; });
  auto r = Open(u"/short");
  ASSERT_TRUE(r->SendRequest());
  ASSERT_TRUE(r->ReceiveResponse());
  std::string body;
  // Success here does not mean a complete body: a caller has to hold the bytes it got against
  // Content-Length, here 40 against 100.
  EXPECT_TRUE(ReadAll(r.get(), &body));
  EXPECT_EQ(body, std::string(40, 'z'));

  // A chunked body broken off is an error.
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP ends a broken-off chunked body without an error";
  // The chunk size is hexadecimal: 28 promises 40 bytes, and only 20 follow before the socket
  // closes.
  HttpReply broken = HttpReply::Ok("28\r\n" + std::string(20, 'c'));
  broken.framing = HttpReply::Framing::kNone;  // raw bytes, then close
  broken.headers.push_back("Transfer-Encoding: chunked");
  server_.On("/chunk", [broken](const HttpRecord&) { return broken; });
  auto c = Open(u"/chunk");
  ASSERT_TRUE(c->SendRequest());
  ASSERT_TRUE(c->ReceiveResponse());
  body.clear();
  uint32_t error = 0;
  EXPECT_FALSE(ReadAll(c.get(), &body, &error));
  // What arrived before the break is still handed over; the error comes with the read after it.
  EXPECT_EQ(body, std::string(20, 'c'));
  EXPECT_EQ(error, kHttpErrorConnectionError);
}

TEST_F(HttpLayerTest, KeepAliveSocketReusedAndRenewed) {
  server_.Serve("/a", "first");
  server_.Serve("/b", "second");
  std::string body;
  ASSERT_EQ(Get(u"/a", &body), 200u);
  ASSERT_EQ(Get(u"/b", &body), 200u);
  // Both answers stand in one string because Get appends.
  EXPECT_EQ(body, "firstsecond");
  EXPECT_EQ(server_.Connections(), 1);

  // An idle socket the server closed is noticed before sending.
  server_.CloseIdle();
  // Waits until the close has happened. Otherwise the next request could still go out on the old
  // socket and fail with the resend error instead of opening a new one.
  ASSERT_TRUE(server_.WaitForClosed(1, 5000));
  body.clear();
  ASSERT_EQ(Get(u"/a", &body), 200u);
  EXPECT_EQ(body, "first");
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(HttpLayerTest, ReusedSocketDroppedBeforeAnswerAsksForResend) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP reports a socket dropped before the answer as 12152";
  server_.On("/drop", [](const HttpRecord& r) {
    HttpReply reply = HttpReply::Ok("fine");
    // The first request on a socket is answered and later ones are dropped, so the failure strikes
    // a reused socket and the resend on a new one succeeds.
    reply.drop = r.indexOnConnection > 0;
    return reply;
  });
  std::string body;
  ASSERT_EQ(Get(u"/drop", &body), 200u);
  auto r = Open(u"/drop");
  // Sending still succeeds; the dropped socket shows only while waiting for the answer.
  ASSERT_TRUE(r->SendRequest());
  EXPECT_FALSE(r->ReceiveResponse());
  EXPECT_EQ(HttpLastError(), kHttpErrorResendRequest);
  // The same request goes again, on a new socket.
  ASSERT_TRUE(r->SendRequest());
  ASSERT_TRUE(r->ReceiveResponse());
  body.clear();
  EXPECT_TRUE(ReadAll(r.get(), &body));
  EXPECT_EQ(body, "fine");
  EXPECT_EQ(server_.Connections(), 2);
  // The request has to go before its connection, which is replaced below.
  r.reset();

  // A fresh socket closed without an answer is a plain connection error.
  server_.On("/always", [](const HttpRecord&) {
    HttpReply reply;
    reply.drop = true;
    return reply;
  });
  // A new connection brings an unused socket. On a reused one the same drop would ask for a
  // resend.
  connect_.reset(session_->Connect(u"127.0.0.1", server_.port()));
  auto fresh = Open(u"/always");
  ASSERT_TRUE(fresh->SendRequest());
  EXPECT_FALSE(fresh->ReceiveResponse());
  EXPECT_EQ(HttpLastError(), kHttpErrorConnectionError);
}

// The flag is atomic because the test's thread sets it while the client asks for it from another
// thread.
class FlagCheck : public HttpAbortCheck {
 public:
  bool IsAborted() override { return flag.load(); }
  std::atomic<bool> flag{false};
};

TEST_F(HttpLayerTest, AbortEndsAStalledReadPromptly) {
  const bool wine = testing_support::RunningUnderWine();
  // Bounds the read where an abort cannot end it.
  if (wine) {
    ASSERT_TRUE(session_->SetTimeouts(0, 60000, 30000, 2000));
  }
  HttpReply reply = HttpReply::Ok("never");
  // The headers go out and the body is held back until ReleaseStalls, so ReceiveResponse succeeds
  // and the read is what waits.
  reply.stallAfterHeaders = true;
  server_.On("/stall", [reply](const HttpRecord&) { return reply; });
  auto r = Open(u"/stall");
  FlagCheck check;
  r->SetAbortCheck(&check);
  ASSERT_TRUE(r->SendRequest());
  ASSERT_TRUE(r->ReceiveResponse());
  ASSERT_TRUE(server_.WaitForStalls(1, 5000));

  // The -1 marks a read that has not ended, which the check for at least 0 would catch.
  std::atomic<int64_t> endedAfterMs{-1};
  std::chrono::steady_clock::time_point abortedAt;
  std::thread reader([&] {
    char buf[100];
    uint32_t got = 0;
    bool ok = r->ReadData(buf, sizeof buf, &got);
    EXPECT_FALSE(ok);
    // The error is kept per thread, so it has to be asked for on the thread whose read failed.
    EXPECT_EQ(HttpLastError(), kHttpErrorOperationCancelled);
    endedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - abortedAt)
                       .count();
  });
  // Stored before the flag is set, since the reader subtracts it as soon as the flag has ended its
  // read; in the other order it could use a time not yet set.
  abortedAt = std::chrono::steady_clock::now();
  check.flag = true;
  reader.join();
  // Released only after the join: if the body came earlier, the read could succeed instead of
  // being cancelled.
  server_.ReleaseStalls();
  EXPECT_GE(endedAfterMs.load(), 0);
  if (wine && endedAfterMs.load() >= 200) {
    // Allows the 2000 ms receive time-out set above plus half a second.
    EXPECT_LT(endedAfterMs.load(), 2500);
    GTEST_SKIP() << "Wine's WinHTTP does not end a blocked read when its request handle is "
                    "closed; the read ended at the receive time-out after "
                 << endedAfterMs.load() << " ms";
  }
  // The check is asked at least every 100 ms, so 200 ms leaves one more interval for a slow
  // machine.
  EXPECT_LT(endedAfterMs.load(), 200);
}

// The abort comes while the read is already blocked, not before it starts.
TEST_F(HttpLayerTest, AbortEndsAReadAlreadyBlocked) {
  // Bounds the read where an abort cannot end it.
  ASSERT_TRUE(session_->SetTimeouts(0, 60000, 30000, 2000));
  HttpReply reply = HttpReply::Ok("never");
  reply.stallAfterHeaders = true;
  server_.On("/stall", [reply](const HttpRecord&) { return reply; });
  auto r = Open(u"/stall");
  FlagCheck check;
  r->SetAbortCheck(&check);
  ASSERT_TRUE(r->SendRequest());
  ASSERT_TRUE(r->ReceiveResponse());
  ASSERT_TRUE(server_.WaitForStalls(1, 5000));

  std::atomic<int64_t> endedAfterMs{-1};
  // Atomic, as the reader thread loads it; `sinceStart` gives both threads the same zero point, so
  // the two times can be subtracted.
  std::atomic<int64_t> abortedAtMs{0};
  const auto start = std::chrono::steady_clock::now();
  auto sinceStart = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  std::thread reader([&] {
    char buf[100];
    uint32_t got = 0;
    EXPECT_FALSE(r->ReadData(buf, sizeof buf, &got));
    EXPECT_EQ(HttpLastError(), kHttpErrorOperationCancelled);
    endedAfterMs = sinceStart() - abortedAtMs.load();
  });
  // Gives the reader time to enter its read and block there before the abort comes.
  platform::Sleep(300);
  abortedAtMs = sinceStart();
  check.flag = true;
  reader.join();
  server_.ReleaseStalls();
  EXPECT_GE(endedAfterMs.load(), 0);
  if (testing_support::RunningUnderWine()) {
    EXPECT_LT(endedAfterMs.load(), 2500);
    GTEST_SKIP() << "Wine's WinHTTP does not end a blocked read when its request handle is "
                    "closed; the read ended at the receive time-out after "
                 << endedAfterMs.load() << " ms";
  }
  EXPECT_LT(endedAfterMs.load(), 200);
}

TEST_F(HttpLayerTest, ReceiveTimeoutEndsAStall) {
  // Set before the send, because time-outs apply to requests sent from then on. The 300 ms limit
  // ends the stalled read quickly.
  ASSERT_TRUE(session_->SetTimeouts(0, 60000, 30000, 300));
  HttpReply reply = HttpReply::Ok("never");
  reply.stallAfterHeaders = true;
  server_.On("/stall", [reply](const HttpRecord&) { return reply; });
  auto r = Open(u"/stall");
  ASSERT_TRUE(r->SendRequest());
  ASSERT_TRUE(r->ReceiveResponse());
  char buf[10];
  uint32_t got = 0;
  EXPECT_FALSE(r->ReadData(buf, sizeof buf, &got));
  EXPECT_EQ(HttpLastError(), kHttpErrorTimeout);
  server_.ReleaseStalls();
  // A negative value is refused whichever place it stands in; here it is the connect time-out.
  EXPECT_FALSE(session_->SetTimeouts(0, -1, 0, 0));
}

TEST_F(HttpLayerTest, DelayedHeadersAndDrippedBodyArrive) {
  HttpReply reply = HttpReply::Ok("dripping slowly");
  reply.delayMs = 150;
  // The 15 characters come as 4, 4, 4 and 3 with pauses between them, so the reading loop must go
  // on after short reads.
  reply.dripBytes = 4;
  reply.dripMs = 20;
  server_.On("/slow", [reply](const HttpRecord&) { return reply; });
  std::string body;
  EXPECT_EQ(Get(u"/slow", &body), 200u);
  EXPECT_EQ(body, "dripping slowly");
}

TEST_F(HttpLayerTest, RedirectsFollowedWithinLimits) {
  // The same address on another port is a different server, so following a redirect there needs a
  // connection of its own.
  ScriptedHttpServer other;
  other.Serve("/elsewhere", "over there");
  server_.Serve("/target", "landed");
  auto redirect = [](std::string location, int status = 302) {
    // Captured by value, since the handler runs long after `redirect` has returned.
    return [location, status](const HttpRecord&) {
      HttpReply r = HttpReply::Status(status);
      r.headers.push_back("Location: " + location);
      return r;
    };
  };
  server_.On("/relative", redirect("target", 301));
  server_.On("/absolute", redirect(server_.Url("/target"), 307));
  server_.On("/other", redirect(other.Url("/elsewhere")));
  // A redirect from http to https is not followed: the caller gets the 302 itself, as the
  // "/secure" row expects.
  server_.On("/secure", redirect("https://127.0.0.1/x"));
  server_.On("/loop", redirect("/loop"));

  struct Case {
    const char16_t* path;
    uint32_t status;
    const char* body;
  } cases[] = {
      {u"/relative", 200, "landed"},
      {u"/absolute", 200, "landed"},
      {u"/other", 200, "over there"},
      {u"/secure", 302, ""},
  };
  WineGaps wine;
  for (const Case& c : cases) {
    const std::u16string path = c.path;
    if (path == u"/relative" && wine.Skip("WinHTTP resolves a relative Location wrongly")) continue;
    if (path == u"/secure" && wine.Skip("WinHTTP follows a redirect from http to https")) continue;
    std::string body;
    EXPECT_EQ(Get(c.path, &body), c.status);
    EXPECT_EQ(body, c.body);
  }
  // The redirects and their targets on this server all went over the one keep-alive socket, even
  // after the detour to the other server.
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(other.Connections(), 1);
  // The Host header must name the new server after a redirect, not the one first asked.
  EXPECT_EQ(other.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(other.port()));

  if (wine.Skip("WinHTTP ends a redirect loop without the redirect error")) {
    // Report does not leave the test, so the return is needed to skip the loop check.
    wine.Report();
    return;
  }
  // Counted from here so that the requests of the rows above stay out of the sum.
  size_t before = server_.Requests().size();
  auto r = Open(u"/loop");
  ASSERT_TRUE(r->SendRequest());
  EXPECT_FALSE(r->ReceiveResponse());
  EXPECT_EQ(HttpLastError(), kHttpErrorRedirectFailed);
  // The first request and ten followed redirects make 11; the next redirect is refused.
  EXPECT_EQ(server_.Requests().size() - before, 11u);
  wine.Report();
}

TEST_F(HttpLayerTest, AuthSchemesOfferedOnlyWhenUsable) {
  // `supported` is a set of bits, while `first` follows the server's order among the usable
  // schemes. On POSIX the offers NTLM, Digest, Basic give Digest as `first`, because NTLM is
  // passed over. If none of the offers is usable, the query still succeeds with 0 for both.
  struct Case {
    std::vector<std::string> offers;
    uint32_t supported, first;
  } cases[] = {
#ifdef _WIN32
      // WinHTTP answers NTLM and Negotiate too.
      {{"Negotiate", "Basic"}, kHttpAuthNegotiate | kHttpAuthBasic, kHttpAuthNegotiate},
      {{"NTLM", "Digest", "Basic"},
       kHttpAuthNtlm | kHttpAuthBasic | kHttpAuthDigest,
       kHttpAuthNtlm},
      {{"Basic", "Digest"}, kHttpAuthBasic | kHttpAuthDigest, kHttpAuthBasic},
      {{"Negotiate", "NTLM"}, kHttpAuthNegotiate | kHttpAuthNtlm, kHttpAuthNegotiate},
#else
      {{"Negotiate", "Basic"}, kHttpAuthBasic, kHttpAuthBasic},
      {{"NTLM", "Digest", "Basic"}, kHttpAuthBasic | kHttpAuthDigest, kHttpAuthDigest},
      {{"Basic", "Digest"}, kHttpAuthBasic | kHttpAuthDigest, kHttpAuthBasic},
      {{"Negotiate", "NTLM"}, 0, 0},
#endif
  };
  for (const Case& c : cases) {
    HttpAuthScript script;
    script.user = "u";
    script.password = "p";
    script.offers = c.offers;
    // Installed anew for each row, as the offers are part of the handler.
    server_.On("/auth", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("in")));
    auto r = Open(u"/auth");
    ASSERT_TRUE(r->SendRequest());
    ASSERT_TRUE(r->ReceiveResponse());
    EXPECT_EQ(Status(r.get()), 401u);
    // The 99 is none of the expected values, so an output left unwritten shows even where 0 is
    // expected.
    uint32_t supported = 99, first = 99, target = 99;
    ASSERT_TRUE(r->QueryAuthSchemes(&supported, &first, &target));
    EXPECT_EQ(supported, c.supported);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(target, kHttpAuthTargetServer);
  }
  server_.Serve("/open", "x");
  auto r = Open(u"/open");
  ASSERT_TRUE(r->SendRequest());
  ASSERT_TRUE(r->ReceiveResponse());
  uint32_t s, f, t;
  // An answer without a challenge is a failure, unlike a challenge that offers only unusable
  // schemes.
  EXPECT_FALSE(r->QueryAuthSchemes(&s, &f, &t));
  EXPECT_FALSE(r->SetCredentials(kHttpAuthTargetServer, kHttpAuthBasic, u"", u"p"));
  EXPECT_EQ(HttpLastError(), kHttpErrorInvalidParameter);
#ifndef _WIN32
  EXPECT_FALSE(r->SetCredentials(kHttpAuthTargetServer, kHttpAuthNegotiate, u"u", u"p"));
  EXPECT_EQ(HttpLastError(), kHttpErrorInvalidParameter);
#endif
}

// The caller's flow: send, 401, credentials for the chosen scheme, send again.
TEST_F(HttpLayerTest, BasicAndDigestCredentials) {
  struct Case {
    const char* offer;
    uint32_t scheme;
    const char16_t* password;
    // A Digest server may reject a nonce as stale and send a fresh one. That row still expects 200
    // after a single send with credentials, so the extra round has to be handled inside
    // ReceiveResponse.
    bool staleOnce;
    uint32_t status;
  } cases[] = {
      {"Basic", kHttpAuthBasic, u"s\u00e9same", false, 200},
      {"Basic", kHttpAuthBasic, u"wrong", false, 401},
      {"Digest", kHttpAuthDigest, u"s\u00e9same", false, 200},
      {"Digest", kHttpAuthDigest, u"wrong", false, 401},
      {"Digest", kHttpAuthDigest, u"s\u00e9same", true, 200},
  };
  WineGaps wine;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offer) + (c.staleOnce ? " stale" : ""));
    if (c.scheme == kHttpAuthDigest && wine.Skip("WinHTTP offers Digest but never answers it"))
      continue;
    HttpAuthScript script;
    script.user = "player";
    // The UTF-8 bytes of the password that the good rows give as UTF-16, so the client has to
    // convert it before it encodes or hashes it.
    script.password = "s\xC3\xA9same";
    script.offers = {c.offer};
    script.staleOnce = c.staleOnce;
    // A new connection for each row, so that a challenge learned in an earlier row cannot help
    // this one.
    connect_.reset(session_->Connect(u"127.0.0.1", server_.port()));
    server_.On("/auth", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("in")));
    // The query string is part of the request target that a Digest answer covers, so the client
    // must hash it as sent.
    auto r = Open(u"/auth?v=1");
    ASSERT_TRUE(r->SendRequest());
    ASSERT_TRUE(r->ReceiveResponse());
    ASSERT_EQ(Status(r.get()), 401u);
    uint32_t supported, first, target;
    ASSERT_TRUE(r->QueryAuthSchemes(&supported, &first, &target));
    ASSERT_EQ(first, c.scheme);
    ASSERT_TRUE(r->SetCredentials(target, first, u"player", c.password));
    ASSERT_TRUE(r->SendRequest());
    ASSERT_TRUE(r->ReceiveResponse());
    EXPECT_EQ(Status(r.get()), c.status);
    // With the wrong password the second 401 is the final result, and there is no body or later
    // request to check.
    if (c.status != 200) continue;
    std::string body;
    EXPECT_TRUE(ReadAll(r.get(), &body));
    EXPECT_EQ(body, "in");

    // A later request on the connection authenticates at once.
    size_t before = server_.Requests().size();
    auto again = Open(u"/auth");
    ASSERT_TRUE(again->SetCredentials(target, first, u"player", c.password));
    ASSERT_TRUE(again->SendRequest());
    ASSERT_TRUE(again->ReceiveResponse());
    EXPECT_EQ(Status(again.get()), 200u);
    // One request means no 401 came in between: for Digest the connection has kept the earlier
    // challenge and answers it in advance.
    EXPECT_EQ(server_.Requests().size() - before, 1u);
  }
  wine.Report();
}

TEST_F(HttpLayerTest, DigestWithoutAChallengeYetIsAnsweredInside) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP offers Digest but never answers it";
  HttpAuthScript script;
  script.user = "player";
  script.password = "pw";
  script.offers = {"Digest"};
  server_.On("/auth", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("in")));
  auto r = Open(u"/auth");
  // Credentials are set before the server has sent a nonce, so the client has nothing to compute a
  // Digest answer from yet.
  ASSERT_TRUE(r->SetCredentials(kHttpAuthTargetServer, kHttpAuthDigest, u"player", u"pw"));
  ASSERT_TRUE(r->SendRequest());
  ASSERT_TRUE(r->ReceiveResponse());
  EXPECT_EQ(Status(r.get()), 200u);
  auto reqs = server_.Requests();
  // The first request goes without Authorization and draws the challenge, the second answers it.
  // The caller sees only the final 200.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].Header("Authorization").compare(0, 7, "Digest "), 0);
}

TEST_F(HttpLayerTest, ServerRefusingToConnect) {
  uint16_t port;
  {
    // Lives just long enough to lend its port number. Once it is destroyed nothing listens there,
    // and the connection is refused.
    ScriptedHttpServer gone;
    port = gone.port();
  }
  std::unique_ptr<HttpConnect> c(session_->Connect(u"127.0.0.1", port));
  std::unique_ptr<HttpRequest> r(c->OpenRequest(u"GET", u"/x", kAccept, 0));
  EXPECT_FALSE(r->SendRequest());
  EXPECT_EQ(HttpLastError(), kHttpErrorCannotConnect);
  char buf[4];
  uint32_t got;
  // No answer was received, so reading is a call in the wrong state and not a connection error.
  EXPECT_FALSE(r->ReadData(buf, sizeof buf, &got));
  EXPECT_EQ(HttpLastError(), kHttpErrorIncorrectHandleState);
}

// Answers one connection with fixed bytes, however malformed: reads the
// request head, sends `script` `repeat` times (stopping when the client has
// gone), then closes.
class RawHttpServer {
 public:
  // The port is left at 0 so that the system picks a free one, which getsockname then reads back.
  // If a step fails, port() stays 0 and no thread runs; the test checks for that.
  RawHttpServer(std::string script, int repeat) : script_(std::move(script)), repeat_(repeat) {
    listenFd_ = testing_support::OpenTcpSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 1) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawHttpServer() {
    // Wakes a thread still waiting for a client, or the join would hang. The socket is closed only
    // after the join, so that Run never uses a descriptor that is closed or already reused.
    testing_support::WakeAcceptor(&listenFd_);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) testing_support::CloseTcpSocket(listenFd_);
  }
  uint16_t port() const { return port_; }
  // Whether every repetition went out before the client closed.
  bool SentAll() const { return sentAll_.load(); }

 private:
  void Run() {
    int fd = testing_support::AcceptTcp(listenFd_);
    if (fd < 0) return;
    std::string head;
    char c;
    // Reads one byte at a time up to the blank line, and stops as well when the client closes or
    // the read fails.
    while (head.find("\r\n\r\n") == std::string::npos &&
           testing_support::ReceiveSome(fd, &c, 1) == 1)
      head += c;
    bool ok = true;
    for (int i = 0; ok && i < repeat_; ++i) {
      for (size_t done = 0; ok && done < script_.size();) {
        // A send may take only part of the data, so `done` moves on by what was accepted. A result
        // of 0 or less means the client is gone and ends both loops.
        long n = testing_support::SendSome(fd, script_.data() + done, script_.size() - done);
        ok = n > 0;
        if (ok) done += size_t(n);
      }
    }
    // Stored once the sending is over, so SentAll is false while the thread is still at work.
    sentAll_ = ok;
    testing_support::CloseTcpSocket(fd);
  }

  std::string script_;
  int repeat_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> sentAll_{false};
};

// Hostile answers end in a clean error, never in a crash or an endless read.
TEST(HttpHostileAnswers, FailCleanly) {
  struct Case {
    const char* what;
    std::string script;
    int repeat;
    bool received;  // ReceiveResponse succeeds; the body read then fails
  };
  // The lengths do not fit: 64 bits hold at most 20 decimal or 16 hexadecimal digits. The
  // oversized chunk comes after valid headers, so it fails in the body read and not in
  // ReceiveResponse. The interim answer has 25 bytes, and a million of them make 25 MB that a
  // client waiting for the final answer must not read to the end.
  const Case cases[] = {
      {"garbage status line", "NOT HTTP AT ALL\r\n\r\n", 1, false},
      {"endless header", "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(200000, 'a'), 1, false},
      {"length beyond 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 1, false},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 1, false},
      {"chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffffff\r\nx", 1,
       true},
      {"endless interim answers", "HTTP/1.1 100 Continue\r\n\r\n", 1000000, false},
  };
  WineGaps wine;
  for (const Case& c : cases) {
    const std::string what = c.what;
    if ((what == "endless header" || what == "length beyond 64 bits" || what == "negative length" ||
         what == "chunk size beyond 64 bits") &&
        wine.Skip("WinHTTP accepts an answer with " + what))
      continue;
    // Serves a single connection, so each row needs its own.
    RawHttpServer server(c.script, c.repeat);
    ASSERT_NE(server.port(), 0) << c.what;
    std::unique_ptr<HttpSession> session(OpenHttpSession(u"BraskOstrel Patch Client"));
    std::unique_ptr<HttpConnect> connect(session->Connect(u"127.0.0.1", server.port()));
    std::unique_ptr<HttpRequest> r(connect->OpenRequest(u"GET", u"/x", kAccept, 0));
    ASSERT_TRUE(r->SendRequest()) << c.what;
    const bool received = r->ReceiveResponse();
    EXPECT_EQ(received, c.received) << c.what;
    if (received) {
      char buf[100];
      uint32_t got = 0;
      EXPECT_FALSE(r->ReadData(buf, sizeof buf, &got)) << c.what;
    } else {
      EXPECT_EQ(HttpLastError(), kHttpErrorInvalidServerResponse) << c.what;
    }
    // Closing the client's socket makes a server still sending fail, so that its thread ends and
    // can be joined.
    r.reset();
    connect.reset();
    if (c.repeat > 1) {
      // The client gave up on its own, long before the server ran out.
      EXPECT_FALSE(server.SentAll()) << c.what;
    }
  }
  wine.Report();
}

}  // namespace
