/*
 * Fetches files over HTTP through three linked objects. A handler maps a URL's scheme, host and
 * port to one connection; the connection sends a GET and repeats it while a socket was dropped or
 * another login scheme is left; a 200 answer becomes a response whose body is pulled in chunks.
 * The login scheme stays with the connection between requests, so later files start with the one
 * that last worked. Abort listeners are asked through small check objects installed on the
 * request, first the connection's and then the response's. Responses have to go before their
 * connection, and connections go with their handler.
 */
#include "engine/resource/http_connection.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "foundation/file_system.h"
#include "foundation/logger.h"

namespace ResourceSystem {

const char16_t kHttpUserAgent[] = u"BraskOstrel Patch Client";

namespace {

// Ceiling for one ReadData call and also the size of the scratch buffer in Skip, so the two cannot
// drift apart. It bounds how much arrives between two progress reports: a body of 40000 bytes
// takes at least three pulls, for example 16384, 16384 and 7232.
constexpr uint32_t kPull = 16384;
constexpr uint32_t kUrlRoom = 1024;
// A keep-alive socket can die under any request; two resends are plenty,
// and a server that drops every socket must not keep a worker forever.
constexpr int kMaxResends = 2;

const char16_t* const kAcceptTypes[] = {u"text/*", u"application/*", u"image/*", u"audio/*",
                                        nullptr};

// The static is initialised by the first call, so the user agent of later calls has no effect. C++
// makes that initialisation thread-safe, and workers that arrive together get the same session.
platform::HttpSession* ProcessSession(const char16_t* userAgent) {
  // Opened once, even when that fails, and kept until the process ends.
  static platform::HttpSession* const session = platform::OpenHttpSession(userAgent);
  return session;
}

}  // namespace

// The host comparison must ignore case just as the server does: otherwise LocalHost and localhost
// on one port would get two connections, with separate credentials and login schemes.
bool ConnectionKey::operator<(const ConnectionKey& other) const {
  if (scheme != other.scheme) return scheme < other.scheme;
  if (port != other.port) return port < other.port;
  return host.CompareNoCase(other.host.Text()) < 0;
}

// ---- HttpResponse ----------------------------------------------------------

HttpResponse::HttpResponse(platform::HttpRequest* request, HttpConnection* connection,
                           Logger::iLogger* logger, iTransferProgress* abortListener)
    : logger_(logger),
      request_(request),
      connection_(connection),
      abortListener_(abortListener),
      stopwatch_(Clock::CreateWin32Timer()),
      abortCheck_(this) {
  // The check the request was sent with belongs to the connection; this one
  // lives as long as the request it is installed on.
  if (request_) request_->SetAbortCheck(abortListener_ ? &abortCheck_ : nullptr);
  // A length of 0 stands for "not known". A missing header is no error here; progress is then
  // reported with a total of 0.
  uint32_t length = 0;
  if (request_ && request_->QueryHeaders(
                      platform::kHttpQueryContentLength | platform::kHttpQueryFlagNumber, &length))
    contentLength_ = length;
}

// The check is taken off first because it points at a member of this object, which is about to go.
HttpResponse::~HttpResponse() {
  if (request_) request_->SetAbortCheck(nullptr);
  delete request_;
  delete stopwatch_;
}

// Just one listener is asked: a progress listener replaces the abort listener, and clearing it
// with SetProgress(nullptr) brings the abort listener back.
bool HttpResponse::AbortCheck::IsAborted() {
  iTransferProgress* asked = owner_->listener_ ? owner_->listener_ : owner_->abortListener_;
  return asked && asked->IsAborted();
}

// Shared loop of Read and Skip. `*done` grows with each pull, so the caller knows how much came
// even when the result is false. With `advance` the pulls are laid one after another in the
// buffer; without it each overwrites the last, and the buffer needs only kPull bytes.
bool HttpResponse::Pull(char* buffer, bool advance, uint64_t count, uint64_t* done,
                        const char* error) {
  uint64_t remaining = count;
  while (remaining > 0) {
    uint32_t want = uint32_t(std::min<uint64_t>(remaining, kPull));
    uint32_t got = 0;
    char* at = advance ? buffer + *done : buffer;
    // A failed read closes the request for good. With request_ null, later reads end here at once
    // and IsOK turns false.
    if (!request_ || !request_->ReadData(at, want, &got)) {
      delete request_;
      request_ = nullptr;
      Log(logger_, 1, error);
      return false;
    }
    // Zero bytes mark the end of the body, which is not an error. If 40 bytes come where 100 were
    // asked for, this call returns true with 40 and the next returns false with 0.
    if (got == 0) break;
    *done += got;
    remaining -= got;
    if (listener_) {
      uint64_t elapsed = stopwatch_ ? uint64_t(stopwatch_->Elapsed()) : 0;
      // Keeps the division below from dividing by zero when the first pull comes within the
      // timer's first tick. The rate is bytes per second: 16384 bytes after 50 ms give 16384 *
      // 1000 / 50 = 327680.
      if (elapsed == 0) elapsed = 1;
      listener_->ReportProgress(*done, contentLength_, *done * 1000 / elapsed);
      // Stopping here leaves the request open, unlike a failed read, and the bytes of the last
      // pull are already counted.
      if (listener_->IsAborted()) return false;
    }
  }
  return *done > 0;
}

bool HttpResponse::Read(void* buffer, int64_t* count) {
  // `*count` is both the room on entry and the result on return. Zero or a negative count reads
  // nothing and gives false.
  if (!count) return false;
  uint64_t done = 0;
  bool ok = Pull(static_cast<char*>(buffer), true, *count > 0 ? uint64_t(*count) : 0, &done,
                 "Error retrieving HTTP file data.");
  *count = int64_t(done);
  return ok;
}

bool HttpResponse::Skip(int64_t count) {
  // A skip past the end still returns true if at least one byte was dropped, as Pull asks only
  // whether anything came.
  char scratch[kPull];
  uint64_t done = 0;
  return Pull(scratch, false, count > 0 ? uint64_t(count) : 0, &done,
              "Error skipping HTTP file data.");
}

bool HttpResponse::IsOK() {
  if (!request_) return false;
  uint32_t status = 0;
  if (!request_->QueryHeaders(platform::kHttpQueryStatusCode | platform::kHttpQueryFlagNumber,
                              &status)) {
    Log(logger_, 1, "Failed to query HTTP response status code. Error [%u]",
        platform::HttpLastError());
    return false;
  }
  return status == 200;
}

bool HttpResponse::GetContentLength(uint32_t* length) {
  // A known length is answered from memory, even after a failed read has closed the request. An
  // announced length of 0 looks like "not known" and is simply queried again.
  if (contentLength_ != 0) {
    *length = contentLength_;
    return true;
  }
  uint32_t value = 0;
  // No platform call was made in this case, so there is no last error to log and a fixed code is
  // given instead.
  if (!request_) {
    Log(logger_, 1, "Failed to query HTTP response content length. Error [%u]",
        uint32_t(platform::kHttpErrorIncorrectHandleState));
    return false;
  }
  if (!request_->QueryHeaders(platform::kHttpQueryContentLength | platform::kHttpQueryFlagNumber,
                              &value)) {
    Log(logger_, 1, "Failed to query HTTP response content length. Error [%u]",
        platform::HttpLastError());
    return false;
  }
  contentLength_ = value;
  *length = value;
  return true;
}

void HttpResponse::SetProgress(iTransferProgress* listener) {
  listener_ = listener;
  // The condition groups as (listener || abortListener_): the check comes off only when neither is
  // set.
  if (request_) request_->SetAbortCheck(listener || abortListener_ ? &abortCheck_ : nullptr);
}

uint64_t HttpResponse::Elapsed() { return stopwatch_ ? uint64_t(stopwatch_->Elapsed()) : 0; }

// ---- HttpConnection --------------------------------------------------------

HttpConnection::HttpConnection(platform::HttpConnect* handle, HttpHandler* handler,
                               Logger::iLogger* logger)
    : logger_(logger), handle_(handle), handler_(handler), stopwatch_(Clock::CreateWin32Timer()) {}

HttpConnection::~HttpConnection() {
  delete stopwatch_;
  delete handle_;
  // Takes this connection out of the handler's map, so that GetConnection cannot hand out a dead
  // pointer. Under CloseAll the map is already empty and nothing is found.
  if (handler_) handler_->Forget(this);
}

bool HttpConnection::SetUserName(const WideString& userName) {
  userName_ = userName;
  return true;
}

bool HttpConnection::SetPassword(const WideString& password) {
  password_ = password;
  return true;
}

uint64_t HttpConnection::AverageLatency() { return requests_ == 0 ? 0 : totalLatency_ / requests_; }

bool HttpConnection::IsOpen() { return handle_ != nullptr; }

// Picks the scheme for the next try after a 401. With none in use it takes the server's first
// choice; otherwise the current one has just been refused and the search moves on through kOrder.
// Refused Negotiate with Basic also offered: the search starts at index 2, passes NTLM and
// Passport, and settles on Basic at index 4.
bool HttpConnection::ChooseAuthScheme(uint32_t first, uint32_t supported) {
  if (authScheme_ == 0) {
    authScheme_ = first;
    return authScheme_ != 0;
  }
  static const uint32_t kOrder[] = {platform::kHttpAuthDigest, platform::kHttpAuthNegotiate,
                                    platform::kHttpAuthNtlm, platform::kHttpAuthPassport,
                                    platform::kHttpAuthBasic};
  const int count = int(sizeof kOrder / sizeof kOrder[0]);
  int at = 0;
  while (at < count && kOrder[at] != authScheme_) ++at;
  // Starting behind the current entry means no scheme is tried twice, which is what ends the loop
  // in OpenRequest. A scheme outside the table starts the search at its head.
  for (int next = at < count ? at + 1 : 0; next < count; ++next) {
    if (supported & kOrder[next]) {
      authScheme_ = kOrder[next];
      return true;
    }
  }
  // Back to none, so the next request begins again with the server's first choice, perhaps with
  // new credentials.
  authScheme_ = 0;
  return false;
}

HttpResponse* HttpConnection::OpenRequest(const WideString& baseUrl, const WideString& path,
                                          int* code, iTransferProgress* abortListener) {
  *code = kHttpRequestFailed;
  // The result code was set to failure above, so the early returns below need to touch it only
  // when they know something more exact.
  WideString url;
  if (!UrlJoin(baseUrl, path, &url)) {
    Log(logger_, 1, "URL combining for [%ls] and [%ls] failed.", baseUrl.Text(), path.Text());
    return nullptr;
  }
  Log(logger_, 5, "Beginning request for HTTP file [%ls]", url.Text());
  std::unique_ptr<platform::HttpRequest> request(NewRequest(url));
  if (!request) return nullptr;
  // An abort must not wait out a connect or a server that never answers.
  abortCheck_.listener = abortListener;
  if (abortListener) request->SetAbortCheck(&abortCheck_);

  // Counted outside the loop: login rounds share one allowance of resends instead of getting a
  // fresh one each.
  int resends = 0;
  for (;;) {
    uint32_t status = 0;
    if (!Exchange(request.get(), url, &resends, code, &status)) return nullptr;
    // Only 200 counts as success; other 2xx codes are refused like any error.
    if (status == 200) return Answer(std::move(request), url, abortListener, code);
    if (status != 401) {
      LogRefusal(url, status, code);
      return nullptr;
    }
    if (!NextAuthScheme(request.get(), url, code)) return nullptr;
  }
}

platform::HttpRequest* HttpConnection::NewRequest(const WideString& url) {
  char16_t urlPath[kUrlRoom];
  char16_t extra[kUrlRoom];
  platform::HttpUrlComponents parts;
  parts.urlPath = urlPath;
  parts.urlPathLength = kUrlRoom;
  parts.extraInfo = extra;
  parts.extraInfoLength = kUrlRoom;
  // The length fields hold the room on entry and the real lengths on return, which is why they are
  // used to build the strings below.
  if (url.IsEmpty() || !platform::HttpCrackUrl(url.Text(), 0, &parts)) {
    Log(logger_, 1, "Failed to decode HTTP request for file [%ls]. Error [%u]", url.Text(),
        platform::HttpLastError());
    return nullptr;
  }
  WideString object(urlPath, int(parts.urlPathLength));
  // The query has to follow the path, since the server gets both as one target: "/repo/f" and
  // "?h=1" become "/repo/f?h=1".
  object.Append(WideString(extra, int(parts.extraInfoLength)));

  platform::HttpRequest* request =
      handle_ ? handle_->OpenRequest(u"GET", object.IsEmpty() ? u"" : object.Text(), kAcceptTypes,
                                     platform::kHttpFlagRefresh)
              : nullptr;
  if (!request) {
    Log(logger_, 1, "Failed to open HTTP request for file [%ls]. Error [%u]", url.Text(),
        platform::HttpLastError());
  }
  return request;
}

bool HttpConnection::Exchange(platform::HttpRequest* request, const WideString& url, int* resends,
                              int* code, uint32_t* status) {
  for (;;) {
    // The scheme is kept when credentials are refused, so once the user has entered a name the
    // next request sends them at once, without another 401 round.
    if (authScheme_ != 0 && !request->SetCredentials(platform::kHttpAuthTargetServer, authScheme_,
                                                     userName_.Text(), password_.Text())) {
      Log(logger_, 3, "Authentication required for file [%ls]. Prompting user.", url.Text());
      *code = kHttpRequestAuthNeeded;
      return false;
    }
    if (stopwatch_) {
      // Restarted for each send, so time lost on dropped sockets does not count towards the
      // latency.
      stopwatch_->Reset();
      stopwatch_->Start();
    }
    if (!request->SendRequest()) {
      Log(logger_, 1, "Failed to send HTTP request for file [%ls]", url.Text());
      return false;
    }
    if (request->ReceiveResponse()) break;
    // Two resends allow three sends in all. Any other error, an abort included, ends the request
    // at once.
    if (platform::HttpLastError() == platform::kHttpErrorResendRequest && *resends < kMaxResends) {
      ++*resends;
      continue;
    }
    Log(logger_, 1, "Failed to receive HTTP response for file [%ls]", url.Text());
    return false;
  }
  // Every answer counts, also a 401 or 404, since the time to the headers does not depend on the
  // status.
  if (stopwatch_) {
    ++requests_;
    totalLatency_ += uint64_t(stopwatch_->Stop());
  }
  if (!request->QueryHeaders(platform::kHttpQueryStatusCode | platform::kHttpQueryFlagNumber,
                             status)) {
    Log(logger_, 1, "Failed to receive HTTP response status code for file [%ls]", url.Text());
    return false;
  }
  return true;
}

HttpResponse* HttpConnection::Answer(std::unique_ptr<platform::HttpRequest> request,
                                     const WideString& url, iTransferProgress* abortListener,
                                     int* code) {
  std::unique_ptr<HttpResponse> response(
      new (std::nothrow) HttpResponse(request.get(), this, logger_, abortListener));
  // Ownership moves only once the object exists; if the allocation fails, `request` still frees
  // the handle.
  if (response) request.release();  // the response closes it from here on
  if (!response || !response->Ready()) {
    Log(logger_, 1, "Failed to create HTTP request hander for file [%ls]", url.Text());
    return nullptr;
  }
  *code = kHttpRequestOk;
  return response.release();
}

bool HttpConnection::NextAuthScheme(platform::HttpRequest* request, const WideString& url,
                                    int* code) {
  uint32_t supported = 0, first = 0, target = 0;
  if (!request->QueryAuthSchemes(&supported, &first, &target)) {
    Log(logger_, 2,
        "User provided authentication is invalid for file [%ls]. Prompting "
        "user again.",
        url.Text());
    *code = kHttpRequestAuthNeeded;
    return false;
  }
  if (ChooseAuthScheme(first, supported)) return true;
  Log(logger_, 1, "No acceptable authentication method found for file [%ls]", url.Text());
  *code = kHttpRequestAuthNeeded;
  return false;
}

void HttpConnection::LogRefusal(const WideString& url, uint32_t status, int* code) {
  // Other codes leave the kHttpRequestFailed that OpenRequest set at the start.
  if (status == 404) {
    Log(logger_, 1, "Retrieval for file [%ls] failed.  Status code [%u] (File not found)",
        url.Text(), status);
    *code = kHttpRequestNotFound;
    return;
  }
  Log(logger_, 1, "Retrieval for file [%ls] failed.  Status code [%u]", url.Text(), status);
}

// ---- HttpHandler -----------------------------------------------------------

HttpHandler::HttpHandler(platform::HttpSession* session, Logger::iLogger* logger)
    : logger_(logger), session_(session) {}

HttpHandler::~HttpHandler() { CloseAll(); }

HttpConnection* HttpHandler::GetConnection(const WideString& url) {
  char16_t host[kUrlRoom];
  platform::HttpUrlComponents parts;
  parts.hostName = host;
  parts.hostNameLength = kUrlRoom;
  if (url.IsEmpty() || !platform::HttpCrackUrl(url.Text(), 0, &parts) ||
      parts.hostNameLength == 0) {
    Log(logger_, 1, "Failed to determine host information from location [%ls].", url.Text());
    return nullptr;
  }
  // The path is not part of the key, so all directories of a server share one connection.
  ConnectionKey key;
  key.scheme = parts.scheme;
  key.host.Assign(host, int(parts.hostNameLength));
  key.port = parts.port;
  auto found = connections_.find(key);
  if (found != connections_.end()) {
    Log(logger_, 5, "Using cached connection for location [%ls].", url.Text());
    return found->second;
  }
  Log(logger_, 5, "Creating new connection for location [%ls].", url.Text());
  platform::HttpConnect* handle = session_ ? session_->Connect(host, parts.port) : nullptr;
  if (!handle) {
    Log(logger_, 1, "Failed to connect to remote host for location [%ls].", url.Text());
    return nullptr;
  }
  HttpConnection* connection = new (std::nothrow) HttpConnection(handle, this, logger_);
  if (!connection || !connection->Ready()) {
    // Deleting the connection also calls Forget, which finds nothing because the map is filled
    // only further down.
    if (connection)
      delete connection;  // closes the handle
    else
      delete handle;
    Log(logger_, 1, "Failed to create HTTP connection for location [%ls]", url.Text());
    return nullptr;
  }
  connections_[key] = connection;
  return connection;
}

void HttpHandler::CloseAll() {
  // Each connection forgets itself as it goes; the map is taken out first so
  // that this walk never sees it change.
  std::map<ConnectionKey, HttpConnection*> closing;
  closing.swap(connections_);
  for (auto& entry : closing) delete entry.second;
}

void HttpHandler::Forget(HttpConnection* connection) {
  // Searched by pointer, because a connection does not know its key. The loop must end after the
  // erase, which invalidates the iterator.
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second == connection) {
      connections_.erase(it);
      return;
    }
  }
}

HttpHandler* CreateHttpHandlerOnSession(platform::HttpSession* session, Logger::iLogger* logger) {
  HttpHandler* handler = session ? new (std::nothrow) HttpHandler(session, logger) : nullptr;
  if (!handler) Log(logger, 1, "Failed to create HTTP handler.");
  return handler;
}

HttpHandler* CreateHttpHandler(const char16_t* userAgent, Logger::iLogger* logger) {
  return CreateHttpHandlerOnSession(ProcessSession(userAgent), logger);
}

}  // namespace ResourceSystem
