// HTTP over WinHTTP, synchronous: each operation is the WinHTTP call of the
// same name. Blocking calls are bracketed by the request's watch, which
// closes the handle from another thread when the abort check asks for it.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <new>

#include "platform/win32/http_watch.h"

namespace platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 on both sides");
static_assert(kHttpFlagRefresh == WINHTTP_FLAG_REFRESH &&
                  kHttpQueryFlagNumber == WINHTTP_QUERY_FLAG_NUMBER &&
                  kHttpQueryStatusCode == WINHTTP_QUERY_STATUS_CODE &&
                  kHttpQueryContentLength == WINHTTP_QUERY_CONTENT_LENGTH,
              "flags and queries are WinHTTP's");
static_assert(kHttpAuthBasic == WINHTTP_AUTH_SCHEME_BASIC &&
                  kHttpAuthNtlm == WINHTTP_AUTH_SCHEME_NTLM &&
                  kHttpAuthPassport == WINHTTP_AUTH_SCHEME_PASSPORT &&
                  kHttpAuthDigest == WINHTTP_AUTH_SCHEME_DIGEST &&
                  kHttpAuthNegotiate == WINHTTP_AUTH_SCHEME_NEGOTIATE,
              "scheme bits are WinHTTP's");
static_assert(kHttpErrorTimeout == ERROR_WINHTTP_TIMEOUT &&
                  kHttpErrorOperationCancelled == ERROR_WINHTTP_OPERATION_CANCELLED &&
                  kHttpErrorResendRequest == ERROR_WINHTTP_RESEND_REQUEST &&
                  kHttpErrorHeaderNotFound == ERROR_WINHTTP_HEADER_NOT_FOUND,
              "errors are WinHTTP's");

thread_local uint32_t t_lastError = 0;

const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

bool Fail(uint32_t error) {
  t_lastError = error;
  SetLastError(error);
  return false;
}

// Takes the error of the WinHTTP call that just failed.
bool FailLast() {
  DWORD e = GetLastError();
  // Wine lets the socket's time-out through where Windows reports its own.
  if (e == WSAETIMEDOUT) e = ERROR_WINHTTP_TIMEOUT;
  return Fail(e);
}

class Win32Request : public HttpRequest {
 public:
  explicit Win32Request(HINTERNET handle) : watch_(handle) {}

  bool SetCredentials(uint32_t target, uint32_t scheme, const char16_t* userName,
                      const char16_t* password) override {
    // An empty name would send the process's own logon for NTLM and
    // Negotiate; the caller asks the user instead.
    if (userName == nullptr || *userName == 0) return Fail(kHttpErrorInvalidParameter);
    HINTERNET h = watch_.Handle();
    if (h == nullptr) return Fail(kHttpErrorOperationCancelled);
    if (!WinHttpSetCredentials(h, target, scheme, W(userName), W(password), nullptr))
      return FailLast();
    return true;
  }

  bool SendRequest() override {
    answered_ = false;
    return Blocking([](HINTERNET h) {
      return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                0) != FALSE;
    });
  }

  bool ReceiveResponse() override {
    answered_ = Blocking([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr) != FALSE; });
    return answered_;
  }

  bool QueryHeaders(uint32_t info, uint32_t* number) override {
    if (!(info & kHttpQueryFlagNumber) || number == nullptr)
      return Fail(kHttpErrorInvalidParameter);
    HINTERNET h = watch_.Handle();
    if (h == nullptr) return Fail(kHttpErrorIncorrectHandleState);
    DWORD value = 0;
    DWORD size = sizeof value;
    if (!WinHttpQueryHeaders(h, info, WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                             WINHTTP_NO_HEADER_INDEX))
      return FailLast();
    *number = value;
    return true;
  }

  bool QueryAuthSchemes(uint32_t* supported, uint32_t* first, uint32_t* target) override {
    HINTERNET h = watch_.Handle();
    if (h == nullptr) return Fail(kHttpErrorIncorrectHandleState);
    DWORD s = 0, f = 0, t = 0;
    if (!WinHttpQueryAuthSchemes(h, &s, &f, &t)) return FailLast();
    if (supported) *supported = s;
    if (first) *first = f;
    if (target) *target = t;
    return true;
  }

  bool ReadData(void* buffer, uint32_t size, uint32_t* read) override {
    if (read == nullptr || (buffer == nullptr && size)) return Fail(kHttpErrorInvalidParameter);
    *read = 0;
    // Wine answers reads before any answer as if the body were empty.
    if (!answered_) return Fail(kHttpErrorIncorrectHandleState);
    if (size == 0) return true;
    // Asking what is there first waits for the first byte and tells the end
    // of the body apart.
    DWORD available = 0;
    if (!Blocking([&](HINTERNET h) { return WinHttpQueryDataAvailable(h, &available) != FALSE; })) {
      // Wine now and then fails the query with 122 at the end of a chunked
      // body; a plain read still gives the right answer, only later.
      if (t_lastError != ERROR_INSUFFICIENT_BUFFER || watch_.Cancelled()) return false;
      DWORD got = 0;
      if (!Blocking([&](HINTERNET h) { return WinHttpReadData(h, buffer, size, &got) != FALSE; }))
        return false;
      *read = got;
      return true;
    }
    if (available == 0) {
      // The body has ended. A last read of nothing hands the connection back
      // for the next request; Wine now and then fails it (122), which
      // changes nothing.
      DWORD last = 0;
      if (Blocking([&](HINTERNET h) { return WinHttpReadData(h, buffer, size, &last) != FALSE; }))
        *read = last;
      if (watch_.Cancelled()) return Fail(kHttpErrorOperationCancelled);
      return true;
    }
    // The whole buffer, not just what is there: Wine hands its 8 KiB
    // receives over one by one, and each read costs the layers above a
    // round of locks and reports. The caller asks only for bytes the body
    // still holds, so this waits no longer than the data takes to come.
    DWORD got = 0;
    if (!Blocking([&](HINTERNET h) { return WinHttpReadData(h, buffer, size, &got) != FALSE; }))
      return false;
    *read = got;
    return true;
  }

  void SetAbortCheck(HttpAbortCheck* check) override { watch_.SetCheck(check); }

 private:
  template <typename Call>
  bool Blocking(Call call) {
    HINTERNET h = watch_.Handle();
    if (h == nullptr) {
      return Fail(watch_.Cancelled() ? kHttpErrorOperationCancelled
                                     : kHttpErrorIncorrectHandleState);
    }
    watch_.Begin();
    bool ok = call(h);
    DWORD error = ok ? 0 : GetLastError();
    if (watch_.End()) return Fail(kHttpErrorOperationCancelled);
    if (!ok) {
      SetLastError(error);
      return FailLast();
    }
    return true;
  }

  HttpWatch watch_;
  bool answered_ = false;
};

class Win32Connect : public HttpConnect {
 public:
  explicit Win32Connect(HINTERNET handle) : handle_(handle) {}
  ~Win32Connect() override { WinHttpCloseHandle(handle_); }

  HttpRequest* OpenRequest(const char16_t* verb, const char16_t* objectName,
                           const char16_t* const* acceptTypes, uint32_t flags) override {
    HINTERNET h = WinHttpOpenRequest(
        handle_, W(verb), W(objectName), nullptr, WINHTTP_NO_REFERER,
        const_cast<const wchar_t**>(reinterpret_cast<const wchar_t* const*>(acceptTypes)), flags);
    if (h == nullptr) {
      FailLast();
      return nullptr;
    }
    Win32Request* r = new (std::nothrow) Win32Request(h);
    if (r == nullptr) {
      WinHttpCloseHandle(h);
      Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return r;
  }

 private:
  HINTERNET handle_;
};

class Win32Session : public HttpSession {
 public:
  explicit Win32Session(HINTERNET handle) : handle_(handle) {}
  ~Win32Session() override { WinHttpCloseHandle(handle_); }

  bool SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs) override {
    if (resolveMs < 0 || connectMs < 0 || sendMs < 0 || receiveMs < 0)
      return Fail(kHttpErrorInvalidParameter);
    if (!WinHttpSetTimeouts(handle_, resolveMs, connectMs, sendMs, receiveMs)) return FailLast();
    return true;
  }

  HttpConnect* Connect(const char16_t* host, uint16_t port) override {
    if (host == nullptr || *host == 0) {
      Fail(kHttpErrorInvalidParameter);
      return nullptr;
    }
    HINTERNET h = WinHttpConnect(handle_, W(host), port, 0);
    if (h == nullptr) {
      FailLast();
      return nullptr;
    }
    Win32Connect* c = new (std::nothrow) Win32Connect(h);
    if (c == nullptr) {
      WinHttpCloseHandle(h);
      Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return c;
  }

 private:
  HINTERNET handle_;
};

}  // namespace

uint32_t HttpLastError() { return t_lastError; }

void SetHttpLastError(uint32_t error) { t_lastError = error; }

HttpSession* OpenHttpSession(const char16_t* userAgent) {
  HINTERNET h = WinHttpOpen(W(userAgent), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (h == nullptr) {
    FailLast();
    return nullptr;
  }
  Win32Session* s = new (std::nothrow) Win32Session(h);
  if (s == nullptr) WinHttpCloseHandle(h);
  return s;
}

}  // namespace platform
