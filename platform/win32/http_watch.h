// Ends blocked WinHTTP calls on request: a synchronous WinHttpReadData (or
// send, or receive) cannot ask an abort check itself, so while one blocks a
// process-wide watching thread asks the request's check every 50 ms and, when
// it answers true, closes the request handle, which makes Windows end the
// blocked call. Safe to use from any thread.
#ifndef TRELVAN_PLATFORM_WIN32_HTTP_WATCH_H_
#define TRELVAN_PLATFORM_WIN32_HTTP_WATCH_H_

#include <windows.h>
#include <winhttp.h>

#include "platform/http.h"

namespace platform {

// A request handle and its abort check, shared between the request's thread
// and the watching thread.
class HttpWatch {
 public:
  explicit HttpWatch(HINTERNET handle);
  HttpWatch(const HttpWatch&) = delete;
  HttpWatch& operator=(const HttpWatch&) = delete;
  // Closes the handle unless the watcher already has.
  ~HttpWatch();

  // The check asked while a call blocks (null: none). Not owned.
  void SetCheck(HttpAbortCheck* check);

  // Brackets one blocking call on the handle. End returns true when the
  // watcher closed the handle meanwhile: the call was cancelled and the
  // handle is gone.
  void Begin();
  bool End();

  // Whether the handle was closed because of an abort.
  bool Cancelled() const;

  // The request handle, null once closed.
  HINTERNET Handle() const;

 private:
  friend class HttpWatcher;
  HINTERNET handle_;
  HttpAbortCheck* check_ = nullptr;
  bool blocking_ = false;
  bool cancelled_ = false;
};

}  // namespace platform

#endif  // TRELVAN_PLATFORM_WIN32_HTTP_WATCH_H_
