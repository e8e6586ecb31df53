// The HTTP client under the download workers, shaped like the WinHTTP calls
// they make: a session, connections to one server each, and GET requests.
// A session may be used from any thread at once; a connection and the
// requests opened on it belong to one thread at a time.
#ifndef TRELVAN_PLATFORM_HTTP_H_
#define TRELVAN_PLATFORM_HTTP_H_

#include <cstdint>

namespace platform {

// WinHTTP's error numbers, reported through HttpLastError().
enum : uint32_t {
  kHttpErrorInvalidParameter = 87,
  kHttpErrorInsufficientBuffer = 122,
  kHttpErrorTimeout = 12002,
  kHttpErrorInvalidUrl = 12005,
  kHttpErrorUnrecognizedScheme = 12006,
  kHttpErrorNameNotResolved = 12007,
  kHttpErrorOperationCancelled = 12017,
  kHttpErrorIncorrectHandleState = 12019,
  kHttpErrorCannotConnect = 12029,
  kHttpErrorConnectionError = 12030,
  kHttpErrorResendRequest = 12032,
  kHttpErrorHeaderNotFound = 12150,
  kHttpErrorInvalidServerResponse = 12152,
  kHttpErrorRedirectFailed = 12156,
};

// URL scheme numbers.
enum : int32_t { kHttpSchemeHttp = 1, kHttpSchemeHttps = 2 };

// Authentication scheme bits and targets.
enum : uint32_t {
  kHttpAuthBasic = 0x1,
  kHttpAuthNtlm = 0x2,
  kHttpAuthPassport = 0x4,
  kHttpAuthDigest = 0x8,
  kHttpAuthNegotiate = 0x10,
};
enum : uint32_t { kHttpAuthTargetServer = 0, kHttpAuthTargetProxy = 1 };

// Request flags.
enum : uint32_t { kHttpFlagRefresh = 0x100 };

// Header queries; only numeric queries are offered.
enum : uint32_t {
  kHttpQueryContentLength = 5,
  kHttpQueryStatusCode = 19,
  kHttpQueryFlagNumber = 0x20000000,
};

// Time-outs a new session starts with, in milliseconds (0 = no limit).
enum : int {
  kHttpDefaultResolveTimeout = 0,
  kHttpDefaultConnectTimeout = 60000,
  kHttpDefaultSendTimeout = 30000,
  kHttpDefaultReceiveTimeout = 30000,
};

// The error of the last failed call on this thread.
uint32_t HttpLastError();
// Sets it, for stand-ins of these interfaces.
void SetHttpLastError(uint32_t error);

// What HttpCrackUrl is to fill in. A null buffer means the part is not
// wanted; otherwise its length is the buffer's capacity in characters and
// comes back as the number of characters written (a terminator follows).
struct HttpUrlComponents {
  int32_t scheme = 0;
  char16_t* hostName = nullptr;
  uint32_t hostNameLength = 0;
  uint16_t port = 0;  // the scheme's default port when the URL names none
  char16_t* urlPath = nullptr;
  uint32_t urlPathLength = 0;
  char16_t* extraInfo = nullptr;  // "?query" and "#fragment"
  uint32_t extraInfoLength = 0;
};

// Splits a URL of `length` characters (0: up to its terminator).
// Fails with kHttpErrorInvalidUrl, kHttpErrorUnrecognizedScheme or
// kHttpErrorInsufficientBuffer; the buffers' contents are then unspecified.
bool HttpCrackUrl(const char16_t* url, uint32_t length, HttpUrlComponents* components);

// Asked during every wait of a request, at least every 100 ms; answering
// true ends the wait with kHttpErrorOperationCancelled. On Windows it is asked
// from a watching thread while a WinHTTP call blocks, so it must be safe to
// call from another thread.
class HttpAbortCheck {
 public:
  virtual ~HttpAbortCheck() = default;
  virtual bool IsAborted() = 0;
};

// One GET request. Deleting it closes it; a request must be deleted before
// the connection it was opened on.
class HttpRequest {
 public:
  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  virtual ~HttpRequest() = default;

  // Credentials for the next sends. On POSIX only kHttpAuthBasic and
  // kHttpAuthDigest are offered; Windows takes every scheme WinHTTP speaks.
  // Another scheme, or an empty user name, fails with
  // kHttpErrorInvalidParameter and leaves the earlier credentials.
  virtual bool SetCredentials(uint32_t target, uint32_t scheme, const char16_t* userName,
                              const char16_t* password) = 0;

  // Sends the request (again, after a 401 or a resend error). Fails with
  // the connection's errors; the request can then be sent again.
  virtual bool SendRequest() = 0;

  // Waits for the answer's headers, following redirects. A reused
  // keep-alive socket that the server closed before answering fails with
  // kHttpErrorResendRequest: send again.
  virtual bool ReceiveResponse() = 0;

  // A header of the received answer as a number (info | kHttpQueryFlagNumber).
  // Fails with kHttpErrorHeaderNotFound when it is absent,
  // kHttpErrorInvalidServerResponse when it is no 32-bit number, and
  // kHttpErrorIncorrectHandleState before an answer.
  virtual bool QueryHeaders(uint32_t info, uint32_t* number) = 0;

  // The schemes a 401 or 407 answer offers that this layer can use, the
  // first of them in the server's order, and the target. Fails with
  // kHttpErrorHeaderNotFound when the answer offers none at all.
  virtual bool QueryAuthSchemes(uint32_t* supported, uint32_t* first, uint32_t* target) = 0;

  // Reads up to `size` body bytes (on Windows it may wait until `size` have
  // come while the body lasts); *read 0 means the body has ended. A body
  // the server cut short of its Content-Length ends early, as on Windows:
  // the caller compares what it got with the announced length. Fails with
  // kHttpErrorConnectionError (a chunked or close-delimited body broken
  // off), kHttpErrorTimeout, kHttpErrorOperationCancelled or
  // kHttpErrorInvalidServerResponse; the request is then unusable.
  virtual bool ReadData(void* buffer, uint32_t size, uint32_t* read) = 0;

  // Installs the check asked during every wait (null removes it). Not owned;
  // it must outlive its installation.
  virtual void SetAbortCheck(HttpAbortCheck* check) = 0;
};

// A server (host and port). Holds one keep-alive socket, opened by the
// first send. Deleting it closes the socket.
class HttpConnect {
 public:
  HttpConnect() = default;
  HttpConnect(const HttpConnect&) = delete;
  HttpConnect& operator=(const HttpConnect&) = delete;
  virtual ~HttpConnect() = default;

  // Opens a request for `objectName` (path and query; unsafe characters
  // are escaped, "%" is kept). `acceptTypes` is a null-terminated list or
  // null. Returns a request the caller deletes, or null with
  // kHttpErrorInvalidParameter.
  virtual HttpRequest* OpenRequest(const char16_t* verb, const char16_t* objectName,
                                   const char16_t* const* acceptTypes, uint32_t flags) = 0;
};

// The process's HTTP session: user agent and time-outs.
class HttpSession {
 public:
  HttpSession() = default;
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  virtual ~HttpSession() = default;

  // Time-outs in milliseconds for requests sent from now on (0 = no limit;
  // resolving is never limited on POSIX). Fails with
  // kHttpErrorInvalidParameter on a negative value.
  virtual bool SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs) = 0;

  // A connection to host:port; nothing is sent yet. Returns a connection the
  // caller deletes (before the session), or null with
  // kHttpErrorInvalidParameter for an empty host.
  virtual HttpConnect* Connect(const char16_t* host, uint16_t port) = 0;
};

// Opens a session without proxy, synchronous. Returns a session the caller
// deletes after every connection made from it, or null.
HttpSession* OpenHttpSession(const char16_t* userAgent);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_HTTP_H_
