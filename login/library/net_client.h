// The login library's network client: one TCPNET set and at most one
// connection to a login server. It takes the network manager's requests from
// a queue one at a time (open a connection, close it, or send a protocol
// request) and hands every reply and every connection event back as a
// response through INetClientCallback.
// Threading: in threaded mode a worker of its own runs TCPNET and every
// callback under the client mutex; otherwise the caller's pump does.
// QueueRequest takes only the queue's lock and may be called from any
// thread; Init and the shutdown operations belong to the network manager.
#ifndef TRELVAN_LOGIN_LIBRARY_NET_CLIENT_H_
#define TRELVAN_LOGIN_LIBRARY_NET_CLIENT_H_

#include <cstdint>

#include "foundation/logger.h"
#include "foundation/message_queue.h"
#include "foundation/thread.h"
#include "login/library/login_library_config.h"
#include "login/library/login_library_object.h"
#include "login/library/login_request.h"
#include "login/library/login_response.h"
#include "login/tcpnet/tcpnet.h"

// Takes the responses of the network client (the network manager).
class INetClientCallback {
 public:
  virtual ~INetClientCallback();
  // Runs on the network client's thread with the client mutex held; must
  // not wait for that mutex. Returns whether the response was queued.
  virtual bool QueueResponse(const LoginServerResponsePtr& response) = 0;
};

// The user data of a connection: the open request that made it.
class NetClientConnection : public LoginLibraryObject {
 public:
  explicit NetClientConnection(const LoginLibrarySmartPtr<OpenConnectionRequest>& request)
      : request_(request) {}
  const LoginLibrarySmartPtr<OpenConnectionRequest>& GetRequest() const { return request_; }

 private:
  LoginLibrarySmartPtr<OpenConnectionRequest> request_;
};

class NetClient : public LoginLibraryMutexedObject,
                  public iTCPNETCallback,
                  public GenThread::iRunnable {
 public:
  // `logger` (may be null) must outlive the client.
  explicit NetClient(Logger::iLogger* logger);
  // Requires that the network manager shut the client down first; a worker
  // still running is stopped and joined here rather than left behind.
  ~NetClient() override;

  // Stores both (neither owned; both must outlive the client), reopens the
  // request queue and starts the worker (threaded mode) or creates the set
  // on this thread. False when either is null or the worker or set cannot
  // be started; nothing runs then.
  bool Init(LoginLibraryConfig* config, INetClientCallback* callback);

  // Appends a handle of `request` to the request queue. False when the
  // queue is closed; the request is then not kept.
  bool QueueRequest(const LoginServerRequestPtr& request);

  // One pump: network events for up to `milliseconds`, then at most one
  // request. Returns whether the client is to keep running.
  bool WorkerThreadUpdate(uint32_t milliseconds);

  // Threaded mode: asks the worker to close the connection and end, waits
  // for it (bounded, then joined) and deletes the thread.
  void ShutdownWorkerThread();

  // Closes the connection and drops the set.
  void ShutdownConnection();

  // A connection exists and reports itself connected.
  bool IsConnected();

  // Direct use of the request queue by the network manager at shutdown.
  void CloseRequestQueue() { requests_.Close(); }
  void ClearRequestQueue() { requests_.Clear(); }

  // iTCPNETCallback, on the network thread.
  bool ReceivedMessage(TCPNETHandle<iTCPNETMessage> message) override;
  bool NewConnection(TCPNETHandle<iTCPNETConnection> connection) override;
  bool ConnectionClosed(TCPNETHandle<iTCPNETConnection> connection) override;
  void FreeUserData(void* userData) override;

  // GenThread::iRunnable: the worker.
  void Run() override;

 private:
  bool StartWorkerThread();
  bool WorkerThreadInitialize();
  void ProcessNextRequest();
  LoginServerRequestPtr GetNextRequest();
  bool HandleOpenConnection(const LoginLibrarySmartPtr<OpenConnectionRequest>& request);
  bool HandleCloseConnection(const LoginLibrarySmartPtr<CloseConnectionRequest>& request);
  bool SendRequest(const LoginServerRequestPtr& request);
  // Queues a response of `type` for `sequence` with `error`; logs the
  // failures with `where`.
  bool QueueMadeResponse(const char* where, uint32_t type, uint32_t sequence, uint32_t error);
  // Frees our user data and our callback from a connection, so that the
  // connection, which may outlive the client in the set's table, never
  // calls back into it.
  void Detach(iTCPNETConnection* connection);
  bool Threaded() const;

  template <typename... Args>
  void Log(int32_t level, const char* format, const Args&... args) {
    Logger::Log(logger_, level, format, args...);
  }

  Logger::iLogger* const logger_;
  // A view of the logger for the connections that stops at level 5: their
  // level-6 dumps of inbound frames would write the authentication token
  // into the log.
  Logger::iLogger* const connectionLogger_;
  LoginLibraryConfig* config_ = nullptr;
  INetClientCallback* callback_ = nullptr;
  // The rest under the client mutex.
  TCPNETHandle<iTCPNETSet> set_;
  TCPNETHandle<iTCPNETConnection> connection_;
  MessageQueue<LoginServerRequest*> requests_;
  GenThread::iThread* thread_ = nullptr;
  bool ready_ = false;
  bool running_ = false;
};

#endif  // TRELVAN_LOGIN_LIBRARY_NET_CLIENT_H_
