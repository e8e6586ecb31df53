// The login library's connection state machine: picks a login server region
// by region, has the network client connect to it, sends CONNECT and lets
// other requests through only once the server has accepted it; matches
// replies to their requests, answers time-outs and lost connections itself
// and moves on to the next server when an attempt fails.
// Threading: QueueResponse runs on the network client's thread; everything
// else on the callers of the login services, one at a time (the services'
// lock). The two meet only in the sequence map and the response queue,
// each with its own lock, and in NetClient::IsConnected; no lock of the
// manager is held while it waits for the network client's.
#ifndef TRELVAN_LOGIN_LIBRARY_NETWORK_MANAGER_H_
#define TRELVAN_LOGIN_LIBRARY_NETWORK_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/logger.h"
#include "foundation/message_queue.h"
#include "login/library/authentication_manager.h"
#include "login/library/login_library_config.h"
#include "login/library/login_library_object.h"
#include "login/library/login_request.h"
#include "login/library/login_response.h"
#include "login/library/net_client.h"
#include "login/library/request_sequence_map.h"
#include "login/library/response_processor.h"

class NetworkManager : public LoginLibraryObject, public INetClientCallback {
 public:
  // `logger` (may be null) must outlive the manager.
  explicit NetworkManager(Logger::iLogger* logger);
  // Deletes the network client (shut down first through Shutdown), then
  // releases every queued and outstanding request and response.
  ~NetworkManager() override;
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // Neither owned; both must outlive the manager.
  void SetResponseProcessor(IResponseProcessor* processor) { responseProcessor_ = processor; }
  void SetAuthenticationManager(AuthenticationManager* manager) {
    authenticationManager_ = manager;
  }

  // Stores the configuration (not owned), reopens the response queue and
  // starts the network client. False (logged) for a null configuration, a
  // missing processor or authentication manager, or a client that fails.
  bool Initialize(LoginLibraryConfig* config);

  // One turn: the network pump in non-threaded mode, at most one queued
  // response processed, at most one expired request answered (error 4).
  // False only when an expired request cannot be answered.
  bool Update(uint32_t milliseconds);

  // Closes both queues, stops the network, drops every queued and
  // outstanding request and response without answering them.
  void Shutdown();

  // Makes sure of an acknowledged connection with a new CONNECT request,
  // whose answer goes to the response processor (at once, on this thread,
  // when the connection is already acknowledged). False when no attempt
  // could be started.
  bool ConnectClient();

  // Sends a request that expects a reply. Without an acknowledged
  // connection it is answered at once, on this thread, with error 3, and
  // the result is true. False when it cannot be queued.
  bool SendClientRequest(const LoginServerRequestPtr& request);

  // Queues a request without a reply, whatever the connection state.
  bool QueueClientNotify(const LoginServerRequestPtr& request);

  // INetClientCallback: on the network client's thread.
  bool QueueResponse(const LoginServerResponsePtr& response) override;

  // The network client holds a connection that reports itself connected.
  bool IsClientConnected();
  bool IsConnectionAcknowledged() const { return connectionAcknowledged_; }

  // Test seam: the generator of the random start inside a region (default
  // the runtime's rand).
  void SetRandom(int (*random)()) { random_ = random; }

 private:
  bool TryConnect(const LoginServerRequestPtr& pending);
  bool TryNextConnection();
  void ResetConnection();
  // Answers every request still outstanding with CONNECTIONLOST.
  void FailOutstandingRequests(const char* name);
  // After a rejected authentication: the server closes such connections,
  // so the client closes it too and the next attempt opens a fresh one.
  void CloseAfterRejection();
  // Gives up the active connection (closed or closing, its close answer
  // still on the way) so that a new attempt need not wait for it.
  void AbandonConnection();
  bool QueueNextRequest(const LoginServerRequestPtr& request);
  LoginServerResponsePtr GetNextResponse();
  bool ProcessResponse(const LoginServerResponsePtr& response);
  bool HandleOpenConnectionResponse(const LoginServerResponsePtr& response);
  bool HandleCloseConnectionResponse(const LoginServerResponsePtr& response);
  bool HandleConnectResponse(const LoginServerResponsePtr& response);
  bool SendErrorResponse(const LoginServerRequestPtr& request, uint32_t error);
  bool InitializeServerSelection();
  bool GetNextConnection(std::string* address, uint16_t* port);

  template <typename... Args>
  void Log(int32_t level, const char* format, const Args&... args) {
    Logger::Log(logger_, level, format, args...);
  }

  Logger::iLogger* const logger_;
  LoginLibraryConfig* config_ = nullptr;
  IResponseProcessor* responseProcessor_ = nullptr;
  NetClient* netClient_ = nullptr;
  RequestSequenceMap sequenceMap_;
  MessageQueue<LoginServerResponse*> responseQueue_;
  // Mirrors the queue's closed state for the log line of a refused push.
  std::atomic<bool> responseQueueClosed_{false};
  bool connectionAcknowledged_ = false;
  // The active connection is being closed after a rejection.
  bool connectionClosing_ = false;
  // The open request of the connection last given up or closed after a
  // rejection; its close answers, once it is no longer the active one, are
  // expected and dropped.
  uint32_t abandonedSequence_ = 0;
  LoginLibrarySmartPtr<OpenConnectionRequest> activeConnection_;
  bool selectionInitialized_ = false;
  std::vector<uint16_t> regionOrder_;
  uint32_t nextRegion_ = 0;
  ConfigRegion currentRegion_;
  std::vector<uint16_t> serverOrder_;
  uint32_t nextServer_ = 0;
  AuthenticationManager* authenticationManager_ = nullptr;
  int (*random_)();
};

#endif  // TRELVAN_LOGIN_LIBRARY_NETWORK_MANAGER_H_
