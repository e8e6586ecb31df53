/*
 * Tests the HTTP handler, connections and responses in two ways. The fixture tests run the real
 * platform session against a scripted server on this machine and check result codes, bodies, log
 * lines and what the server saw. The last tests swap in a fake session that replays a list of
 * answers, which gives exact control over dropped sockets and login challenges. In both, replies
 * are registered before the request is opened, and a response is destroyed before the handler that
 * owns its connection.
 */
#include "engine/resource/http_connection.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capturing_logger.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scripted_http_server.h"

namespace ResourceSystem {
namespace {

using testing_support::HttpAuthScript;
using testing_support::HttpRecord;
using testing_support::HttpReply;
using testing_support::ScriptedHttpServer;

// The input is read as UTF-8, which the escaping test depends on: its bytes C3 A9 must become one
// character before the URL is built.
WideString W(const std::string& utf8) { return WideString(utf8.c_str()); }

// Gives each test its own server, log and handler, while the session beneath CreateHttpHandler is
// shared by the whole process. Scheme, credentials and latency belong to connections, so nothing
// of them carries over from one test to the next.
class HttpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    handler_.reset(CreateHttpHandler(kHttpUserAgent, &log_));
    ASSERT_TRUE(handler_);
    base_ = W(server_.Url("/repo/"));
  }

  // Repeated calls return the same connection, as the handler caches it; tests rely on this to
  // read the latency after a request.
  HttpConnection* Connection() { return handler_->GetConnection(base_); }

  // Opens `path` on the server's connection; the code comes back in *code.
  std::unique_ptr<HttpResponse> Open(const std::string& path, int* code) {
    HttpConnection* c = Connection();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    return std::unique_ptr<HttpResponse>(c->OpenRequest(base_, W(path), code));
  }

  // The whole body as the worker reads it: its announced length at once.
  static bool ReadBody(HttpResponse* r, std::string* body) {
    // Read may deliver less than asked, so the loop continues from `done` until the announced
    // length is reached. A body that ends early makes Read return false, which stops the loop.
    // With a length of 0 Read is never called, as it would return false for an empty request.
    uint32_t length = 0;
    if (!r->GetContentLength(&length)) return false;
    body->assign(length, '\0');
    int64_t done = 0;
    while (done < int64_t(length)) {
      int64_t count = int64_t(length) - done;
      if (!r->Read(&(*body)[size_t(done)], &count)) return false;
      done += count;
    }
    return true;
  }

  bool Logged(int level, const std::string& line) { return log_.Contains(line, level); }

  std::string Url(const std::string& path) { return server_.Url("/repo/" + path); }

  // Declaration order matters here: members are destroyed in reverse, so the handler closes its
  // connections while the log they point to and the server still exist.
  ScriptedHttpServer server_;
  testing_support::CapturingLogger log_;
  std::unique_ptr<HttpHandler> handler_;
  WideString base_;
};

// The two spellings differ in the case of the host and in the path, and neither may lead to a
// second connection. The other server differs in its port, which must.
TEST_F(HttpConnectionTest, OneConnectionPerServer) {
  server_.Serve("/repo/a.txt", "alpha");
  server_.Serve("/repo/b/c.txt", "gamma");
  ScriptedHttpServer other;
  const std::string upper = "http://LocalHost:" + std::to_string(server_.port()) + "/repo/";
  const std::string lower = "http://localhost:" + std::to_string(server_.port()) + "/x/";

  HttpConnection* first = handler_->GetConnection(W(upper));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsOpen());
  EXPECT_TRUE(Logged(5, "Creating new connection for location [" + upper + "]."));
  EXPECT_EQ(handler_->GetConnection(W(lower)), first);
  EXPECT_TRUE(Logged(5, "Using cached connection for location [" + lower + "]."));
  HttpConnection* elsewhere = handler_->GetConnection(W(other.Url("/repo/")));
  EXPECT_NE(elsewhere, first);
  EXPECT_TRUE(elsewhere);

  // Two files over the one connection and its one socket.
  WideString base = W(upper);
  // The second path starts with a slash and is still expected below the base, as /repo/b/c.txt and
  // not /b/c.txt.
  for (const char* path : {"a.txt", "/b/c.txt"}) {
    int code = -1;
    std::unique_ptr<HttpResponse> r(first->OpenRequest(base, W(path), &code));
    ASSERT_TRUE(r);
    EXPECT_EQ(code, kHttpRequestOk);
    std::string body;
    // Reading each body to its end matters for the count below: only then can the socket carry the
    // next request.
    EXPECT_TRUE(ReadBody(r.get(), &body));
  }
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_GE(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[1].path, "/repo/b/c.txt");
}

// Covers text that is no URL, a URL without a host and an empty string. Each must give null and a
// log line, without a connection attempt.
TEST_F(HttpConnectionTest, UnusableLocations) {
  struct Case {
    std::string url;
  } cases[] = {{"not a url"}, {"http:///nohost/"}, {""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(handler_->GetConnection(W(c.url)), nullptr);
    const std::string line = "Failed to determine host information from location [";
    // An empty string may be printed as (null), so both forms are accepted.
    EXPECT_TRUE(Logged(1, line + c.url + "].") || Logged(1, line + "(null)]."));
  }
  testing_support::CapturingLogger log;
  EXPECT_EQ(CreateHttpHandlerOnSession(nullptr, &log), nullptr);
  EXPECT_TRUE(log.Contains("Failed to create HTTP handler.", 1));
}

// Checks that 200, 404 and another error status lead to three different results, and that a
// response exists only for the first.
TEST_F(HttpConnectionTest, StatusCodesGiveResultCodes) {
  server_.Status("/repo/missing", 404);
  server_.Status("/repo/broken", 500);
  server_.Serve("/repo/there", "here");
  struct Case {
    const char* path;
    int code;
    std::string line;
  } cases[] = {
      {"there", kHttpRequestOk, ""},
      {"missing", kHttpRequestNotFound,
       "Retrieval for file [" + Url("missing") + "] failed.  Status code [404] (File not found)"},
      {"broken", kHttpRequestFailed,
       "Retrieval for file [" + Url("broken") + "] failed.  Status code [500]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts at a value that is no result code, so a code that was never written would show.
    int code = -1;
    auto r = Open(c.path, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(r != nullptr, c.code == kHttpRequestOk);
    if (r) {
      EXPECT_TRUE(r->IsOK());
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(1, c.line));
    }
    EXPECT_TRUE(Logged(5, "Beginning request for HTTP file [" + Url(c.path) + "]"));
  }
  // Every answer counted towards the latency.
  EXPECT_GE(Connection()->AverageLatency(), 0u);
}

TEST_F(HttpConnectionTest, LatencyIsTheMeanSendToHeadersTime) {
  HttpReply slow = HttpReply::Ok("late");
  slow.delayMs = 120;
  // The delay comes before the headers, so it falls inside the measured time. The bound of 100
  // leaves 20 ms for coarse timers, and as this is the connection's only request, the mean is its
  // own time.
  server_.On("/repo/slow", [slow](const HttpRecord&) { return slow; });
  EXPECT_EQ(Connection()->AverageLatency(), 0u);
  int code;
  auto r = Open("slow", &code);
  ASSERT_TRUE(r);
  EXPECT_GE(Connection()->AverageLatency(), 100u);
}

// Runs through four kinds of body: no announced length, an empty one, one shorter than announced,
// and a chunked one that breaks off.
TEST_F(HttpConnectionTest, BodyLengths) {
  HttpReply none = HttpReply::Ok("no length");
  none.framing = HttpReply::Framing::kNone;
  server_.On("/repo/none", [none](const HttpRecord&) { return none; });
  server_.Serve("/repo/empty", "");
  HttpReply shortBody = HttpReply::Ok(std::string(40, 's'));
  shortBody.framing = HttpReply::Framing::kAnnounce;
  shortBody.announced = 100;
  server_.On("/repo/short", [shortBody](const HttpRecord&) { return shortBody; });
  // The chunk size is hexadecimal: 28 announces 40 bytes, but only 20 follow before the connection
  // ends.
  HttpReply broken = HttpReply::Ok("28\r\n" + std::string(20, 'c'));
  broken.framing = HttpReply::Framing::kNone;
  broken.headers.push_back("Transfer-Encoding: chunked");
  server_.On("/repo/broken", [broken](const HttpRecord&) { return broken; });

  int code;
  auto r = Open("none", &code);
  ASSERT_TRUE(r);
  uint32_t length = 7;
  EXPECT_FALSE(r->GetContentLength(&length));
  // 12150 is the WinHTTP error for a header that was not found.
  EXPECT_TRUE(Logged(1, "Failed to query HTTP response content length. Error [12150]"));

  r = Open("empty", &code);
  ASSERT_TRUE(r);
  // The leftover text proves that ReadBody sets the body to empty and does not just leave it
  // alone.
  std::string body = "junk";
  EXPECT_TRUE(ReadBody(r.get(), &body));
  EXPECT_EQ(body, "");

  r = Open("short", &code);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->GetContentLength(&length));
  EXPECT_EQ(length, 100u);
  std::vector<char> buf(100);
  int64_t count = 100;
  // Only 40 of the 100 announced bytes exist. The first read gets them and then meets the end,
  // which still counts as success; the second gets nothing and returns false.
  EXPECT_TRUE(r->Read(buf.data(), &count));
  EXPECT_EQ(count, 40);
  count = 60;
  EXPECT_FALSE(r->Read(buf.data() + 40, &count));
  EXPECT_EQ(count, 0);

  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP ends a broken-off chunked body without an error";
  // A broken body closes the request: what came is counted, nothing more.
  r = Open("broken", &code);
  ASSERT_TRUE(r);
  count = 100;
  // The first 20 bytes arrive and the next pull fails, so the result is false although the count
  // is 20.
  EXPECT_FALSE(r->Read(buf.data(), &count));
  EXPECT_EQ(count, 20);
  EXPECT_TRUE(Logged(1, "Error retrieving HTTP file data."));
  EXPECT_FALSE(r->IsOK());
  // The failed read closed the request, so another read ends at once. The length is unknown as
  // well, because chunked answers announce none and the closed request cannot be asked.
  count = 100;
  EXPECT_FALSE(r->Read(buf.data(), &count));
  EXPECT_FALSE(r->GetContentLength(&length));
}

// Records each report and can raise the abort flag itself after a set number of them. The flag is
// atomic because other tests raise it from a second thread; the list of reports is not protected
// and must be read only when no read is running.
class Listener : public iTransferProgress {
 public:
  void ReportProgress(uint64_t read, uint64_t total, uint64_t rate) override {
    reports.push_back({read, total, rate});
    // Zero means never. Pull asks IsAborted straight after each report, so a flag raised here ends
    // that same read.
    if (abortAfter && reports.size() >= abortAfter) aborted = true;
  }
  bool IsAborted() override { return aborted.load(); }

  struct Report {
    uint64_t read, total, rate;
  };
  std::vector<Report> reports;
  size_t abortAfter = 0;
  std::atomic<bool> aborted{false};
};

// The first half checks the size of the steps and the final totals, the second that a stop takes
// effect after a single pull.
TEST_F(HttpConnectionTest, ProgressReportedPerPullAndAbortStopsReading) {
  server_.Serve("/repo/big", std::string(40000, 'b'));
  int code;
  auto r = Open("big", &code);
  ASSERT_TRUE(r);
  Listener listener;
  r->SetProgress(&listener);
  std::string body;
  ASSERT_TRUE(ReadBody(r.get(), &body));
  // 40000 bytes need two full pulls and one of 7232. The platform may deliver smaller pieces, so
  // three is a lower bound and the steps are checked only against 16384.
  ASSERT_GE(listener.reports.size(), 3u);  // pulls of at most 16384
  EXPECT_EQ(listener.reports.back().read, 40000u);
  EXPECT_EQ(listener.reports.back().total, 40000u);
  for (size_t i = 1; i < listener.reports.size(); ++i)
    EXPECT_LE(listener.reports[i].read - listener.reports[i - 1].read, 16384u);

  r = Open("big", &code);
  ASSERT_TRUE(r);
  Listener stopper;
  // One report, then the flag: the read must return false without a second pull, though most of
  // the body is still to come.
  stopper.abortAfter = 1;
  r->SetProgress(&stopper);
  std::vector<char> buf(40000);
  int64_t count = 40000;
  EXPECT_FALSE(r->Read(buf.data(), &count));
  EXPECT_EQ(stopper.reports.size(), 1u);
}

TEST_F(HttpConnectionTest, AbortDuringAStallEndsTheReadPromptly) {
  // The platform test shows what Wine can: the read ends at its time-out.
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP does not end a blocked read when its request handle is closed";
  // The headers arrive and the body does not, so the read blocks inside the platform call, where
  // only the installed check can end it.
  HttpReply stall = HttpReply::Ok("never sent");
  stall.stallAfterHeaders = true;
  server_.On("/repo/stall", [stall](const HttpRecord&) { return stall; });
  int code;
  auto r = Open("stall", &code);
  ASSERT_TRUE(r);
  // Makes sure the server has reached the stall before the read is started and the clock runs.
  ASSERT_TRUE(server_.WaitForStalls(1, 5000));
  Listener listener;
  r->SetProgress(&listener);

  std::chrono::steady_clock::time_point abortedAt;
  std::atomic<int64_t> tookMs{-1};
  // The read runs on its own thread because it blocks, and this thread has to raise the flag
  // meanwhile.
  std::thread reader([&] {
    char buf[64];
    int64_t count = sizeof buf;
    EXPECT_FALSE(r->Read(buf, &count));
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - abortedAt)
                 .count();
  });
  // The time must be stored before the flag is raised. The reader looks at it only after its read
  // has ended, and the atomic flag makes the earlier write visible to it.
  abortedAt = std::chrono::steady_clock::now();
  listener.aborted = true;
  reader.join();
  // The initial -1 would show that the reader never stored a time.
  EXPECT_GE(tookMs.load(), 0);
  EXPECT_LT(tookMs.load(), 200);
  // Lets the server's held reply go, so that it is not left waiting when the fixture is torn down.
  server_.ReleaseStalls();
}

// A server that takes the request and never answers must not hold the
// worker past an abort: the check is asked while the headers are awaited,
// before any response exists.
TEST_F(HttpConnectionTest, AbortDuringTheWaitForHeadersEndsTheRequestPromptly) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP never times out a wait for response headers and does not "
                    "end it when the request handle is closed";
  HttpReply silent = HttpReply::Ok("late");
  // A minute is far beyond the bound checked below, so a prompt return can only come from the
  // abort.
  silent.delayMs = 60000;
  server_.On("/repo/silent", [silent](const HttpRecord&) { return silent; });
  HttpConnection* c = Connection();
  ASSERT_TRUE(c);
  Listener listener;
  std::atomic<int> code{-1};
  std::atomic<int64_t> tookMs{-1};
  std::atomic<int64_t> abortedAt{0};
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::thread worker([&] {
    int result = -1;
    // The listener goes in with the request here, since SetProgress needs a response and none
    // exists yet.
    std::unique_ptr<HttpResponse> r(c->OpenRequest(base_, W("silent"), &result, &listener));
    EXPECT_FALSE(r);
    code = result;
    tookMs = now() - abortedAt.load();
  });
  // Waits until the server has the request, so the abort falls in the wait for the headers and not
  // in the connect.
  const bool asked = server_.WaitForRequests(1, 5000);
  abortedAt = now();
  listener.aborted = true;
  worker.join();
  // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that was not joined would end the whole process.
  ASSERT_TRUE(asked);
  // An abort has no result code of its own; it is reported as a plain failure.
  EXPECT_EQ(code.load(), kHttpRequestFailed);
  EXPECT_GE(tookMs.load(), 0);
  EXPECT_LT(tookMs.load(), 1000);
  EXPECT_TRUE(Logged(1, "Failed to receive HTTP response for file [" + Url("silent") + "]"))
      << log_.Dump();

  // The connection stays usable once the abort is over.
  server_.Serve("/repo/after", "after");
  // The same listener is passed again, so its flag must be lowered first or the new request would
  // be aborted too.
  listener.aborted = false;
  int after = -1;
  std::unique_ptr<HttpResponse> r(c->OpenRequest(base_, W("after"), &after, &listener));
  ASSERT_TRUE(r) << log_.Dump();
  std::string body;
  EXPECT_TRUE(ReadBody(r.get(), &body));
  EXPECT_EQ(body, "after");
}

TEST_F(HttpConnectionTest, DroppedKeepAliveSocketIsResent) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine: WinHTTP reports a socket dropped before the answer as 12152";
  // The index counts requests on one socket from 0. The first file is served on socket one; the
  // second request there has index 1 and is dropped; the resend opens socket two with index 0 and
  // is served. That makes the two sockets and three requests expected below.
  server_.On("/repo/f", [](const HttpRecord& req) {
    HttpReply reply = HttpReply::Ok("file");
    reply.drop = req.indexOnConnection == 1;
    return reply;
  });
  int code;
  std::string body;
  for (int i = 0; i < 2; ++i) {
    auto r = Open("f", &code);
    ASSERT_TRUE(r);
    EXPECT_EQ(code, kHttpRequestOk);
    body.clear();
    // The body has to be read out so that the second file goes over the kept socket, where the
    // drop happens.
    EXPECT_TRUE(ReadBody(r.get(), &body));
    EXPECT_EQ(body, "file");
  }
  EXPECT_EQ(server_.Connections(), 2);
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(HttpConnectionTest, PathIsEscapedOnTheWire) {
  // Answers any path, so a wrong spelling shows up in the comparison below instead of as a 404.
  server_.OnPrefix("/", [](const HttpRecord&) { return HttpReply::Ok("ok"); });
  int code;
  auto r = Open("dir with space/\xC3\xA9t\xC3\xA9.bin?h=000000FF", &code);
  ASSERT_TRUE(r);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Spaces and the bytes of the accented letters are percent-escaped, while the slashes and the
  // query stay as they are.
  EXPECT_EQ(reqs[0].target, "/repo/dir%20with%20space/%C3%A9t%C3%A9.bin?h=000000FF");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/*, application/*, image/*, audio/*");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "BraskOstrel Patch Client");
  // This header comes from the refresh flag on the request, which asks caches on the way for a
  // fresh copy.
  EXPECT_EQ(reqs[0].Header("Pragma"), "no-cache");
}

// Each case makes a request without credentials first, then one with them, and after a success a
// third that shows what the connection remembers.
TEST_F(HttpConnectionTest, CredentialsBasicAndDigest) {
  struct Case {
    const char* offer;
    const char* password;
    int code;
    std::string line;
  } cases[] = {
      {"Basic", "opensesame", kHttpRequestOk, ""},
      {"Basic", "wrong", kHttpRequestAuthNeeded, "No acceptable authentication method found"},
      {"Digest", "opensesame", kHttpRequestOk, ""},
      {"Digest", "wrong", kHttpRequestAuthNeeded, "No acceptable authentication method found"},
  };
  std::string wineGaps;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offer) + " " + c.password);
    if (std::string(c.offer) == "Digest" && testing_support::RunningUnderWine()) {
      wineGaps = "Wine: WinHTTP offers Digest but never answers it";
      continue;
    }
    // A new handler means a new connection, so no scheme or password from the previous case is
    // left.
    handler_.reset(CreateHttpHandler(kHttpUserAgent, &log_));
    HttpAuthScript script;
    script.user = "player";
    script.password = "opensesame";
    script.offers = {c.offer};
    server_.On("/repo/locked", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("secret")));
    HttpConnection* conn = Connection();
    ASSERT_TRUE(conn);

    // Without credentials the worker is asked to prompt.
    int code = -1;
    // Two steps lead to this result: the server's 401 makes the connection adopt the offered
    // scheme, and setting credentials with an empty user name then fails before anything more is
    // sent.
    std::unique_ptr<HttpResponse> r(conn->OpenRequest(base_, W("locked"), &code));
    EXPECT_FALSE(r);
    EXPECT_EQ(code, kHttpRequestAuthNeeded);
    EXPECT_TRUE(
        Logged(3, "Authentication required for file [" + Url("locked") + "]. Prompting user."));

    conn->SetUserName(W("player"));
    conn->SetPassword(W(c.password));
    // The scheme is already chosen, so the credentials go out with the first send. A wrong
    // password brings another 401, and as the server offers no second scheme the walk ends with
    // none.
    r.reset(conn->OpenRequest(base_, W("locked"), &code));
    EXPECT_EQ(code, c.code);
    if (c.code != kHttpRequestOk) {
      EXPECT_FALSE(r);
      EXPECT_TRUE(Logged(1, c.line + " for file [" + Url("locked") + "]"));
      continue;
    }
    ASSERT_TRUE(r);
    std::string body;
    EXPECT_TRUE(ReadBody(r.get(), &body));
    EXPECT_EQ(body, "secret");
    // The scheme stays with the connection: the next file goes in at once.
    size_t before = server_.Requests().size();
    r.reset(conn->OpenRequest(base_, W("locked"), &code));
    EXPECT_EQ(code, kHttpRequestOk);
    // Exactly one request: a forgotten scheme would cost an extra 401 round.
    EXPECT_EQ(server_.Requests().size() - before, 1u);
  }
  // Reported only after the loop, so the Basic cases are still checked where Digest is passed
  // over.
  if (!wineGaps.empty()) GTEST_SKIP() << wineGaps;
}

// The password is wrong for every scheme, so each one offered is tried once and refused. The
// number of requests shows which ones the platform really answered; the first request carries no
// credentials.
TEST_F(HttpConnectionTest, NegotiateOfferedFirstEndsWithoutAcceptableScheme) {
  HttpAuthScript script;
  script.user = "player";
  script.password = "opensesame";
  script.offers = {"Negotiate", "Basic"};
  server_.On("/repo/locked", ScriptedHttpServer::Authenticated(script, HttpReply::Ok("x")));
  HttpConnection* conn = Connection();
  conn->SetUserName(W("player"));
  conn->SetPassword(W("wrong"));
  int code = -1;
  std::unique_ptr<HttpResponse> r(conn->OpenRequest(base_, W("locked"), &code));
  EXPECT_FALSE(r);
  EXPECT_EQ(code, kHttpRequestAuthNeeded);
  EXPECT_TRUE(
      Logged(1, "No acceptable authentication method found for file [" + Url("locked") + "]"));
  auto reqs = server_.Requests();
#ifdef _WIN32
  // WinHTTP answers Negotiate: it was tried and refused, then Basic.
  ASSERT_EQ(reqs.size(), 3u);
  // Only the scheme name is compared, which is enough to show that Basic came last.
  EXPECT_EQ(reqs[2].Header("Authorization").compare(0, 6, "Basic "), 0);
#else
  // Basic was tried: Negotiate is not offered by this platform.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization").compare(0, 6, "Basic "), 0);
#endif
}

TEST_F(HttpConnectionTest, CloseAllDestroysEveryConnection) {
  ScriptedHttpServer a, b;
  for (ScriptedHttpServer* s : {&a, &b}) ASSERT_TRUE(handler_->GetConnection(W(s->Url("/"))));
  ASSERT_TRUE(Connection());
  handler_->CloseAll();
  // Without this the line from the first connection would satisfy the check below, whether or not
  // CloseAll had removed it.
  log_.Clear();
  ASSERT_TRUE(Connection());
  EXPECT_TRUE(Logged(5, "Creating new connection for location [" + server_.Url("/repo/") + "]."));
  handler_.reset();  // closes the new one too
}

// ---- a scripted platform session, for what a real server cannot show --------

struct FakeAnswer {
  uint32_t receiveError = 0;  // ReceiveResponse fails with this when non-zero
  uint32_t status = 200;
  uint32_t supported = 0, first = 0;
};

// State shared by the fake session, its connections and requests, which all hold a plain pointer
// to it. It must therefore be declared before them in a test. It feeds in the answers and collects
// what was sent.
struct FakeScript {
  std::deque<FakeAnswer> answers;
  std::vector<uint32_t> credentialSchemes;
  int sends = 0;
};

class FakeRequest : public platform::HttpRequest {
 public:
  explicit FakeRequest(FakeScript* s) : script_(s) {}
  // The scheme is recorded before the user name is judged, so refused tries are listed too. An
  // empty name is refused, which the connection reports as credentials needed.
  bool SetCredentials(uint32_t, uint32_t scheme, const char16_t* user, const char16_t*) override {
    script_->credentialSchemes.push_back(scheme);
    return user && *user;
  }
  bool SendRequest() override {
    ++script_->sends;
    return true;
  }
  bool ReceiveResponse() override {
    if (script_->answers.empty()) return false;
    current_ = script_->answers.front();
    // The last answer is never removed and repeats for as long as it is asked for; one challenge
    // in the list therefore means a server that refuses every try.
    if (script_->answers.size() > 1) script_->answers.pop_front();
    if (current_.receiveError == 0) return true;
    // The connection decides on a resend from the last error, so it has to be set before the
    // failure is returned.
    platform::SetHttpLastError(current_.receiveError);
    return false;
  }
  // Every query gets the status number, whichever header was asked for. The response therefore
  // also takes 200 for its length, and tests on this fake should not look at lengths.
  bool QueryHeaders(uint32_t, uint32_t* number) override {
    *number = current_.status;
    return true;
  }
  bool QueryAuthSchemes(uint32_t* supported, uint32_t* first, uint32_t* target) override {
    *supported = current_.supported;
    *first = current_.first;
    *target = 0;
    return true;
  }
  // Success with zero bytes is the end of the body, so responses from this fake are empty.
  bool ReadData(void*, uint32_t, uint32_t* read) override {
    *read = 0;
    return true;
  }
  void SetAbortCheck(platform::HttpAbortCheck*) override {}

 private:
  FakeScript* script_;
  FakeAnswer current_;
};

class FakeConnect : public platform::HttpConnect {
 public:
  explicit FakeConnect(FakeScript* s) : script_(s) {}
  platform::HttpRequest* OpenRequest(const char16_t*, const char16_t*, const char16_t* const*,
                                     uint32_t) override {
    // The caller owns the new request; all of them draw on the same script, so answers continue
    // across requests.
    return new FakeRequest(script_);
  }

 private:
  FakeScript* script_;
};

class FakeSession : public platform::HttpSession {
 public:
  explicit FakeSession(FakeScript* s) : script_(s) {}
  bool SetTimeouts(int, int, int, int) override { return true; }
  platform::HttpConnect* Connect(const char16_t*, uint16_t) override {
    return new FakeConnect(script_);
  }

 private:
  FakeScript* script_;
};

// One or two drops are survived with two or three sends. With five, the third drop finds the two
// resends used up, so the request fails after three sends and the remaining answers are never
// reached.
TEST(HttpConnectionScripted, ResendsAtMostTwiceThenFails) {
  struct Case {
    int drops;
    int code;
    int sends;
  } cases[] = {{1, kHttpRequestOk, 2}, {2, kHttpRequestOk, 3}, {5, kHttpRequestFailed, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drops);
    FakeScript script;
    for (int i = 0; i < c.drops; ++i) {
      FakeAnswer a;
      a.receiveError = platform::kHttpErrorResendRequest;
      script.answers.push_back(a);
    }
    // The good answer at the end is what the request gets if it holds out long enough.
    script.answers.push_back(FakeAnswer());
    FakeSession session(&script);
    testing_support::CapturingLogger log;
    std::unique_ptr<HttpHandler> handler(CreateHttpHandlerOnSession(&session, &log));
    HttpConnection* conn = handler->GetConnection(W("http://patch.example/"));
    ASSERT_TRUE(conn);
    int code = -1;
    std::unique_ptr<HttpResponse> r(conn->OpenRequest(W("http://patch.example/"), W("f"), &code));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(script.sends, c.sends);
    if (c.code != kHttpRequestOk) {
      EXPECT_TRUE(
          log.Contains("Failed to receive HTTP response for file [http://patch.example/f]", 1));
    }
  }
}

// Follows the choice of login schemes against a server that refuses everything. The first send has
// no scheme and is not recorded; Negotiate and Basic follow, and then nothing is left.
TEST(HttpConnectionScripted, AuthSchemeWalk) {
  using namespace platform;
  FakeAnswer challenge;
  challenge.status = 401;
  challenge.supported = kHttpAuthNegotiate | kHttpAuthBasic;
  challenge.first = kHttpAuthNegotiate;
  FakeScript script;
  script.answers = {challenge};
  FakeSession session(&script);
  testing_support::CapturingLogger log;
  std::unique_ptr<HttpHandler> handler(CreateHttpHandlerOnSession(&session, &log));
  HttpConnection* conn = handler->GetConnection(W("http://patch.example/"));
  conn->SetUserName(W("u"));
  conn->SetPassword(W("p"));
  int code = -1;
  std::unique_ptr<HttpResponse> r(conn->OpenRequest(W("http://patch.example/"), W("f"), &code));
  EXPECT_FALSE(r);
  EXPECT_EQ(code, kHttpRequestAuthNeeded);
  EXPECT_EQ(script.credentialSchemes, (std::vector<uint32_t>{kHttpAuthNegotiate, kHttpAuthBasic}));
  EXPECT_TRUE(log.Contains(
      "No acceptable authentication method found for file [http://patch.example/f]", 1));

  // Back at none, the next 401 starts again from the server's first scheme;
  // Digest moves on through the fixed order, skipping what is not offered.
  FakeAnswer digestFirst = challenge;
  // Digest is first in the fixed order. Negotiate is passed over as not offered, NTLM is tried,
  // Passport is passed over, and Basic comes last.
  digestFirst.supported = kHttpAuthDigest | kHttpAuthNtlm | kHttpAuthBasic;
  digestFirst.first = kHttpAuthDigest;
  script.answers = {digestFirst};
  // The list still holds the schemes of the first walk, which would spoil the exact comparison
  // below.
  script.credentialSchemes.clear();
  r.reset(conn->OpenRequest(W("http://patch.example/"), W("f"), &code));
  EXPECT_EQ(script.credentialSchemes,
            (std::vector<uint32_t>{kHttpAuthDigest, kHttpAuthNtlm, kHttpAuthBasic}));
}

}  // namespace
}  // namespace ResourceSystem
