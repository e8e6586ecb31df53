// HTTP connections of a download worker: a handler that keeps one connection
// per server, connections that send GET requests with the user's
// credentials, and responses from which the body is read. A handler, its
// connections and responses are used only by the worker that owns them; the
// process-wide session under them is shared by every worker.
#ifndef TRELVAN_ENGINE_RESOURCE_HTTP_CONNECTION_H_
#define TRELVAN_ENGINE_RESOURCE_HTTP_CONNECTION_H_

#include <cstdint>
#include <map>
#include <memory>

#include "engine/resource/transfer_progress.h"
#include "foundation/data_io.h"
#include "foundation/timer.h"
#include "foundation/wide_string.h"
#include "platform/http.h"

namespace Logger {
class iLogger;
}

namespace ResourceSystem {

class HttpConnection;
class HttpHandler;

// Results of HttpConnection::OpenRequest.
enum : int {
  kHttpRequestOk = 0,
  kHttpRequestNotFound = 1,
  kHttpRequestAuthNeeded = 2,
  kHttpRequestFailed = 4,
};

// Identifies a server: ordered by scheme, then port, then host without
// regard to letter case.
struct ConnectionKey {
  int32_t scheme = 0;
  WideString host;
  uint16_t port = 0;

  bool operator<(const ConnectionKey& other) const;
};

// An open request whose answer was 200; the body is read from it.
class HttpResponse : public DataIO::iDataReader {
 public:
  // Takes ownership of `request`, whose headers have arrived.
  // `abortListener` (not owned, may be null) is asked whether to stop during
  // the waits of every read until a progress listener is set.
  HttpResponse(platform::HttpRequest* request, HttpConnection* connection, Logger::iLogger* logger,
               iTransferProgress* abortListener = nullptr);
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  // Reads up to *count body bytes in pulls of 16384. True with *count the
  // bytes read when any were; false when none were, when a read failed
  // (the request is then closed and *count holds what was read) or when
  // the listener asked to stop.
  bool Read(void* buffer, int64_t* count) override;
  // Reads and drops `count` bytes; false as for Read.
  bool Skip(int64_t count) override;

  // True when the request is still open and its status is 200.
  virtual bool IsOK();
  // The announced body length; false (logged) when the answer has none.
  virtual bool GetContentLength(uint32_t* length);
  // The listener for the reads from now on (not owned, may be null). It is
  // also asked during the waits of every read, in place of the abort
  // listener the request was opened with.
  virtual void SetProgress(iTransferProgress* listener);
  // Milliseconds since the headers arrived.
  virtual uint64_t Elapsed();

  // False when the stopwatch could not be made.
  bool Ready() const { return stopwatch_ != nullptr; }

 private:
  class AbortCheck : public platform::HttpAbortCheck {
   public:
    explicit AbortCheck(HttpResponse* owner) : owner_(owner) {}
    bool IsAborted() override;

   private:
    HttpResponse* owner_;
  };

  bool Pull(char* buffer, bool advance, uint64_t count, uint64_t* done, const char* error);

  Logger::iLogger* logger_;
  platform::HttpRequest* request_;
  HttpConnection* connection_;
  iTransferProgress* listener_ = nullptr;
  iTransferProgress* abortListener_;
  uint32_t contentLength_ = 0;
  Clock::iTimer* stopwatch_;
  AbortCheck abortCheck_;
};

// One server's connection; owned by its handler.
class HttpConnection {
 public:
  // Takes ownership of `handle`.
  HttpConnection(platform::HttpConnect* handle, HttpHandler* handler, Logger::iLogger* logger);
  virtual ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Credentials for the requests from now on. Always true.
  virtual bool SetUserName(const WideString& userName);
  virtual bool SetPassword(const WideString& password);

  // GETs `path` relative to `baseUrl`. `abortListener` (not owned, may be
  // null) is asked whether to stop during every wait, the connect and the
  // wait for the headers included, and answering true ends the request as a
  // failure. Returns the
  // response of a 200 answer (the caller deletes it, before this connection)
  // with *code kHttpRequestOk; otherwise null with *code
  // kHttpRequestNotFound, kHttpRequestAuthNeeded or kHttpRequestFailed.
  virtual HttpResponse* OpenRequest(const WideString& baseUrl, const WideString& path, int* code,
                                    iTransferProgress* abortListener = nullptr);

  // Mean send-to-headers time of the answered requests; 0 before any.
  virtual uint64_t AverageLatency();
  virtual bool IsOpen();

  // False when the stopwatch could not be made.
  bool Ready() const { return stopwatch_ != nullptr; }

 private:
  // Pieces of OpenRequest; each logs its failure and leaves *code as it is
  // unless it says otherwise.
  // A GET request for `url` on this connection (the caller deletes it);
  // null when the URL cannot be taken apart or the request not opened.
  platform::HttpRequest* NewRequest(const WideString& url);
  // Sends `request` with the credentials of the scheme in use and waits
  // for its headers, sending it again while the server drops a kept-alive
  // socket (*resends counts those of the whole request); true with *status
  // the answer's status code. False when the credentials are refused
  // (*code kHttpRequestAuthNeeded), or the send, the wait or the status
  // query fails.
  bool Exchange(platform::HttpRequest* request, const WideString& url, int* resends, int* code,
                uint32_t* status);
  // The response to the 200 answer of `request`, which it takes over, with
  // *code kHttpRequestOk; null when it cannot be made.
  HttpResponse* Answer(std::unique_ptr<platform::HttpRequest> request, const WideString& url,
                       iTransferProgress* abortListener, int* code);
  // After a 401 answer: true when the server offers a scheme to try next;
  // false with *code kHttpRequestAuthNeeded when it offers none or its
  // offer cannot be read.
  bool NextAuthScheme(platform::HttpRequest* request, const WideString& url, int* code);
  // Logs a status that gives no file; 404 sets *code kHttpRequestNotFound.
  void LogRefusal(const WideString& url, uint32_t status, int* code);
  bool ChooseAuthScheme(uint32_t first, uint32_t supported);

  // Asks the caller's listener while the request has no response yet.
  class AbortCheck : public platform::HttpAbortCheck {
   public:
    bool IsAborted() override { return listener && listener->IsAborted(); }
    iTransferProgress* listener = nullptr;
  };

  Logger::iLogger* logger_;
  WideString userName_;
  WideString password_;
  platform::HttpConnect* handle_;
  HttpHandler* handler_;
  uint32_t authScheme_ = 0;
  Clock::iTimer* stopwatch_;
  uint64_t requests_ = 0;
  uint64_t totalLatency_ = 0;
  AbortCheck abortCheck_;
};

// Keeps one connection per server for one worker.
class HttpHandler {
 public:
  // `session` is used, not owned; it outlives the handler.
  HttpHandler(platform::HttpSession* session, Logger::iLogger* logger);
  virtual ~HttpHandler();
  HttpHandler(const HttpHandler&) = delete;
  HttpHandler& operator=(const HttpHandler&) = delete;

  // The connection for the server of `url`, made on first use; owned by the
  // handler. Null (logged) when the URL names no host or the connection
  // cannot be made.
  virtual HttpConnection* GetConnection(const WideString& url);
  // Destroys every connection.
  virtual void CloseAll();

 private:
  friend class HttpConnection;
  void Forget(HttpConnection* connection);

  Logger::iLogger* logger_;
  platform::HttpSession* session_;
  std::map<ConnectionKey, HttpConnection*> connections_;
};

// A handler over the process-wide session, which the first call opens (once
// per process, even when that fails). Returns a handler the caller deletes,
// or null (logged) when there is no session.
HttpHandler* CreateHttpHandler(const char16_t* userAgent, Logger::iLogger* logger);

// A handler over a session of the caller's, which must outlive it; for
// callers (tests) that bring their own. Returns a handler the caller deletes,
// or null (logged) when `session` is null.
HttpHandler* CreateHttpHandlerOnSession(platform::HttpSession* session, Logger::iLogger* logger);

// The process-wide user agent.
extern const char16_t kHttpUserAgent[];

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_HTTP_CONNECTION_H_
