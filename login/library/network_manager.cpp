/*
 * Runs the login conversation on top of the network client: it picks a server, opens a connection,
 * sends CONNECT over it and then passes client requests through. A request that expects an answer
 * is entered in the sequence map and then queued to the client. Responses come back through
 * QueueResponse, perhaps on the client's worker, and wait in a queue until Update takes one per
 * call and routes it by type. Until CONNECT is acknowledged, a close means trying the next server
 * with the same CONNECT; after that it fails the outstanding requests. The response processor and
 * the authentication manager must be set before Initialize, and Update has to be called regularly,
 * since it also expires requests.
 */
#include "login/library/network_manager.h"

#include <cstdlib>

#include "foundation/time_source.h"
#include "login/library/login_services.h"

IResponseProcessor::~IResponseProcessor() = default;

namespace {

// The default for random_, from which GetNextConnection takes the first server to try in a region.
int RuntimeRandom() { return rand(); }

}  // namespace

// The response queue holds raw pointers that carry one reference apiece, so it is given Drop to
// release the entries it discards.
NetworkManager::NetworkManager(Logger::iLogger* logger)
    : logger_(logger),
      sequenceMap_(logger),
      responseQueue_(true, &LoginServerResponsePtr::Drop),
      random_(&RuntimeRandom) {}

// The client goes first: until it is gone, its thread may still call QueueResponse, which uses the
// queue and the map cleared below.
NetworkManager::~NetworkManager() {
  delete netClient_;
  netClient_ = nullptr;
  activeConnection_.Reset();
  responseQueue_.Clear();
  sequenceMap_.Clear();
}

// May be called again after Shutdown: it reopens the response queue, rebuilds the region order and
// reuses the client made the first time. The checks come before anything is started.
bool NetworkManager::Initialize(LoginLibraryConfig* config) {
  static const char* const kName = "NetworkManager::Initialize";
  if (config == nullptr) {
    Log(0, "%hs: config invalid", kName);
    return false;
  }
  config_ = config;
  if (responseProcessor_ == nullptr) {
    Log(0, "%hs: response processor invalid", kName);
    return false;
  }
  if (authenticationManager_ == nullptr) {
    Log(0, "%hs: auth manager invalid", kName);
    return false;
  }
  // Reopened before the client's Init, because a worker can deliver a response as soon as it runs
  // and QueueResponse refuses it while the closed flag is set.
  responseQueue_.Reopen();
  responseQueueClosed_ = false;
  // Holds indexes into the configured regions, in configuration order: three regions give 0, 1, 2.
  regionOrder_.clear();
  for (size_t i = 0; i < config_->GetRegions().size(); ++i)
    regionOrder_.push_back(static_cast<uint16_t>(i));
  if (netClient_ == nullptr) netClient_ = new NetClient(logger_);
  if (!netClient_->Init(config_, this)) {
    Log(0, "%hs: network initialization failed", kName);
    return false;
  }
  return true;
}

// Tells only whether the transport is up. Whether the server has accepted CONNECT is kept in
// connectionAcknowledged_, and sending needs both.
bool NetworkManager::IsClientConnected() {
  return netClient_ != nullptr && netClient_->IsConnected();
}

// Handles at most one response and one expired request per call, so a backlog takes several calls.
// Returns false only when an expired request could not be given its error response.
bool NetworkManager::Update(uint32_t milliseconds) {
  static const char* const kName = "NetworkManager::Update";
  if (netClient_ != nullptr && !LoginService::IsThreaded())
    netClient_->WorkerThreadUpdate(milliseconds);
  LoginServerResponsePtr response = GetNextResponse();
  if (response) ProcessResponse(response);
  if (config_ == nullptr) return true;
  // With a time-out of 30 seconds and a clock at 1000, the limit is 970, so a request stamped 960
  // has expired. It leaves the map here, and a reply that comes later finds no request and is
  // dropped.
  const int64_t expire = Clock::WallSeconds() - config_->GetMessageTimeoutSecs();
  LoginServerRequestPtr expired = sequenceMap_.RemoveExpiredRequest(expire);
  if (expired) {
    Log(5, "%hs: TIMEOUT request id [%d] seq [%u] timestamp [%I64u] < expire [%u]", kName,
        expired->GetType(), expired->GetSequence(), expired->GetTimestamp(), expire);
    if (!SendErrorResponse(expired, kLoginErrorTimeout)) {
      Log(1, "%hs: unable to process expired request id [%d]", kName, expired->GetType());
      return false;
    }
  }
  return true;
}

// Closes the response queue before stopping the client, so that events raised by the stop are
// refused. The map and the queue are cleared once the client has stopped. Requests still
// outstanding get no response.
void NetworkManager::Shutdown() {
  responseQueue_.Close();
  // QueueResponse tests this flag before it looks into the sequence map, so a late reply leaves
  // the map alone.
  responseQueueClosed_ = true;
  if (netClient_ != nullptr) {
    netClient_->CloseRequestQueue();
    if (LoginService::IsThreaded()) {
      netClient_->ShutdownWorkerThread();
    } else {
      netClient_->ShutdownConnection();
    }
    netClient_->ClearRequestQueue();
  }
  responseQueue_.Clear();
  sequenceMap_.Clear();
  activeConnection_.Reset();
  selectionInitialized_ = false;
}

bool NetworkManager::ConnectClient() {
  static const char* const kName = "NetworkManager::ConnectClient";
  LoginServerRequestPtr connect(new ConnectRequest());
  // A connection the server has closed (or is closing, after a rejection)
  // would lose this attempt with it, or refuse it until its close answer
  // has come.
  if (activeConnection_ && connectionAcknowledged_ &&
      (connectionClosing_ || !IsClientConnected())) {
    AbandonConnection();
  }
  if (IsClientConnected() && connectionAcknowledged_) {
    Log(3, "%hs: connection already open -- generating response", kName);
    LoginServerResponsePtr response;
    if (!CreateResponse(&response, kLoginResponseConnect)) {
      Log(1, "%hs: unable to create connect response!", kName);
      return false;
    }
    // Without its request the response would be dropped by ProcessResponse. It is processed
    // directly, not queued, so the processor has seen it before this method returns.
    response->SetRequest(connect);
    response->SetSequence(connect->GetSequence());
    response->SetError(kLoginErrorNone);
    ProcessResponse(response);
    return true;
  }
  Log(3, "%hs: no connection open -- trying to connect, and queuing CONNECT request [%u]", kName,
      connect->GetSequence());
  return TryConnect(connect);
}

// `pending` is the CONNECT request that travels with the open request until a server takes it. It
// gets a time-out error when the servers run out, but no response when another attempt is active
// or the queue refuses the open request; then only the false result tells.
bool NetworkManager::TryConnect(const LoginServerRequestPtr& pending) {
  static const char* const kName = "NetworkManager::TryConnect";
  if (activeConnection_) {
    Log(3, "%hs: trying to connect while connection request seq [%u] is still active", kName,
        activeConnection_->GetSequence());
    return false;
  }
  std::string address;
  uint16_t port = 0;
  if (!GetNextConnection(&address, &port)) {
    Log(3, "%hs: All servers have been tried.  Aborting connect attempt.", kName);
    SendErrorResponse(pending, kLoginErrorTimeout);
    // The next attempt starts again with the first region instead of finding the list still used
    // up.
    selectionInitialized_ = false;
    return false;
  }
  Log(5, "%hs: trying connect to [%hs:%d]...", kName, address.c_str(), port);
  connectionAcknowledged_ = false;
  // Set before the request is queued, since the open and close handlers compare a response's
  // number with the active connection's.
  activeConnection_ = LoginLibrarySmartPtr<OpenConnectionRequest>(
      new OpenConnectionRequest(address, port, pending));
  if (!QueueNextRequest(activeConnection_)) {
    Log(1, "%hs: can't queue connection request--queue closed?", kName);
    activeConnection_.Reset();
    return false;
  }
  return true;
}

bool NetworkManager::TryNextConnection() {
  static const char* const kName = "NetworkManager::TryNextConnection";
  if (!activeConnection_) {
    Log(1, "%hs: no active connection", kName);
    return false;
  }
  // Taken out before ResetConnection lets go of the open request that holds it.
  LoginServerRequestPtr pending = activeConnection_->GetPendingRequest();
  ResetConnection();
  // Responses still waiting belong to the attempt just given up.
  responseQueue_.Clear();
  if (!pending) {
    Log(1, "%hs: no outstanding client request", kName);
    return false;
  }
  Log(5, "%hs: trying next connection...", kName);
  // The selection is not reset, so the search goes on where it stopped: with the order 2, 0, 1 and
  // server 2 failed, server 0 is next.
  return TryConnect(pending);
}

// Empties the sequence map without answering anyone; a caller that owes its requests a response
// must run FailOutstandingRequests first. abandonedSequence_ is kept on purpose, as the old
// connection's close may still be on its way.
void NetworkManager::ResetConnection() {
  sequenceMap_.Clear();
  activeConnection_.Reset();
  connectionAcknowledged_ = false;
  connectionClosing_ = false;
  // An authentication in progress keeps its state while the manager moves from server to server;
  // in other states the manager is reset with the connection.
  if (authenticationManager_ != nullptr && authenticationManager_->GetState() != kAuthenticating) {
    authenticationManager_->ResetState();
  }
}

// Without an acknowledged connection the request is answered with a lost-connection error before
// this returns, and the result is still true: the caller has its response. False means that the
// request could not be queued and no response follows.
bool NetworkManager::SendClientRequest(const LoginServerRequestPtr& request) {
  if (IsClientConnected() && connectionAcknowledged_) return QueueNextRequest(request);
  SendErrorResponse(request, kLoginErrorConnectionLost);
  return true;
}

bool NetworkManager::QueueNextRequest(const LoginServerRequestPtr& request) {
  static const char* const kName = "NetworkManager::QueueNextRequest";
  if (!request) {
    Log(1, "%hs: request is null", kName);
    return false;
  }
  Log(5, "%hs: queuing request id [%d] seq [%u] timeout [%I64u]", kName, request->GetType(),
      request->GetSequence(), request->GetTimestamp());
  // Into the map first: a reply can come before QueueRequest returns.
  const bool added = sequenceMap_.AddOutstandingRequest(request);
  if (netClient_ == nullptr || !netClient_->QueueRequest(request)) {
    // Takes back only the entry made by this call; if the map did not accept the request, an entry
    // under that number is not ours to remove.
    if (added) sequenceMap_.RemoveOutstandingRequest(request->GetSequence());
    Log(3, "%hs: unable to add request id [%d] seq [%u] to client queue", kName, request->GetType(),
        request->GetSequence());
    return false;
  }
  return true;
}

// For messages without a reply: the request stays out of the sequence map, so it neither times out
// nor gets an error when the connection is lost.
bool NetworkManager::QueueClientNotify(const LoginServerRequestPtr& request) {
  static const char* const kName = "NetworkManager::QueueClientNotify";
  if (!request) {
    Log(1, "%hs: request is null", kName);
    return false;
  }
  Log(5, "%hs: queuing notify id [%d] seq [%u] timeout [%I64u]", kName, request->GetType(),
      request->GetSequence(), request->GetTimestamp());
  if (netClient_ == nullptr || !netClient_->QueueRequest(request)) {
    Log(3, "%hs: unable to add request id [%d] seq [%u] to client queue", kName, request->GetType(),
        request->GetSequence());
    return false;
  }
  return true;
}

bool NetworkManager::QueueResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "NetworkManager::QueueResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  if (responseQueueClosed_) {
    Log(3, "%hs: can't queue response [%d} seq [%d]: queue is closed.", kName, response->GetType(),
        response->GetSequence());
    return false;
  }
  // Responses built by FailOutstandingRequests already carry their request, which has left the
  // map, so they skip the lookup.
  if (!response->GetRequest()) {
    // Removing the request lets one reply at most claim it. When none is found the response is
    // queued all the same; ProcessResponse drops it unless it is an open or close event, which is
    // matched by the active connection's number instead.
    LoginServerRequestPtr request = sequenceMap_.RemoveOutstandingRequest(response->GetSequence());
    // A reply from the server must answer the request of its number with
    // the reply of that request's kind; anything else would let one reply
    // stand in for another (an authentication, say).
    if (request && response->GetType() >= kLoginResponseConnect &&
        ResponseTypeForRequestType(request->GetType()) != response->GetType()) {
      Log(1, "%hs: response id [%d] seq [%u] does not answer request id [%d]--dropping", kName,
          response->GetType(), response->GetSequence(), request->GetType());
      // Put back so that the proper reply, or the time-out, can still find it.
      sequenceMap_.AddOutstandingRequest(request);
      return false;
    }
    response->SetRequest(request);
  }
  Log(5, "%hs: queueing response id [%d] seq [%u] err [%d]", kName, response->GetType(),
      response->GetSequence(), response->GetError());
  LoginServerResponsePtr copy(response);
  // The queue takes a raw pointer, so the handle gives up its reference to it. When the push
  // fails, that reference is still ours and has to be dropped by hand.
  LoginServerResponse* raw = copy.Detach();
  if (responseQueue_.PushBack(raw) != 0) {
    LoginServerResponsePtr::Drop(raw);
    Log(3, "%hs: can't queue response [%d} seq [%d]!", kName, response->GetType(),
        response->GetSequence());
    return false;
  }
  return true;
}

LoginServerResponsePtr NetworkManager::GetNextResponse() {
  LoginServerResponsePtr response;
  // Takes over the reference that QueueResponse detached, without adding another. With nothing
  // queued the handle stays null.
  response.Adopt(responseQueue_.Pop(false));
  if (response) {
    Log(5, "%hs: dequeued response id [%d] seq [%u] err [%d]", "NetworkManager::GetNextResponse",
        response->GetType(), response->GetSequence(), response->GetError());
  }
  return response;
}

bool NetworkManager::ProcessResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "NetworkManager::ProcessResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  // Connection events go first because they may have no request: their handlers check the number
  // against the active connection.
  switch (response->GetType()) {
    case kLoginResponseOpenConnection: return HandleOpenConnectionResponse(response);
    case kLoginResponseCloseConnection: return HandleCloseConnectionResponse(response);
    default: break;
  }
  // A reply whose number we never sent, or whose request has timed out, is
  // dropped; CONNECT included, which would otherwise acknowledge the
  // connection on the server's word alone.
  if (!response->GetRequest()) {
    Log(3, "%hs: response id [%d] seq [%u] has no request--dropping", kName, response->GetType(),
        response->GetSequence());
    return false;
  }
  if (response->GetType() == kLoginResponseConnect) return HandleConnectResponse(response);
  // Errors the library makes itself (a lost connection, a time-out) are no
  // answer of the server's.
  const uint32_t error = response->GetError();
  if ((response->GetType() == kLoginResponseAuthenticate ||
       response->GetType() == kLoginResponseReauthenticate) &&
      error != kLoginErrorNone && error != kLoginErrorConnectionLost &&
      error != kLoginErrorTimeout) {
    // Done before the processor hears of the rejection, so that if it calls ConnectClient at once,
    // the connection already counts as closing and a new one is opened.
    CloseAfterRejection();
  }
  Log(5, "%hs: passing response id [%d] seq [%u] err [%d] to processor", kName, response->GetType(),
      response->GetSequence(), response->GetError());
  return responseProcessor_ != nullptr && responseProcessor_->ProcessResponse(response);
}

bool NetworkManager::HandleOpenConnectionResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "NetworkManager::HandleOpenConnectionResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  if (!activeConnection_) {
    Log(1, "%hs: active connection is null", kName);
    return false;
  }
  // A late answer from an earlier attempt must not send CONNECT for the present one.
  if (response->GetSequence() != activeConnection_->GetSequence()) {
    Log(1, "%hs: sequence numbers don't match: res [%u] != active [%u]", kName,
        response->GetSequence(), activeConnection_->GetSequence());
    return false;
  }
  if (response->GetError() != kLoginErrorNone) {
    Log(5, "%hs: connection seq [%u] returned error [%d].  Trying next...", kName,
        response->GetSequence(), response->GetError());
    return TryNextConnection();
  }
  Log(3, "%hs: connection seq [%u] opened.  Sending CONNECT message...", kName,
      response->GetSequence());
  LoginServerRequestPtr pending = activeConnection_->GetPendingRequest();
  if (!pending) {
    Log(1,
        "%hs: connection seq [%u] was opened, but has no pending request: was expecting a CONNECT "
        "request",
        kName, response->GetSequence());
    return false;
  }
  if (pending->GetType() != kLoginRequestConnect) {
    Log(1, "%hs: unexpected request type [%d] -- expecting CONNECT", kName, pending->GetType());
    SendErrorResponse(pending, kLoginErrorTimeout);
    return true;
  }
  // Restarts the time-out, so the time spent finding a server does not count against the reply.
  // Opened at 125 with a time-out of 30, the request expires after 155.
  pending->SetTimestamp(Clock::WallSeconds());
  // CONNECT enters the sequence map here for the first time; until now it was only attached to the
  // open request and could not expire.
  if (!QueueNextRequest(pending)) {
    Log(1, "%hs: can't queue client request id [%d] seq [%u]", kName, pending->GetType(),
        pending->GetSequence());
    SendErrorResponse(pending, kLoginErrorTimeout);
    return false;
  }
  return true;
}

bool NetworkManager::HandleCloseConnectionResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "NetworkManager::HandleCloseConnectionResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  // A connection given up may report its close more than once, and after
  // its successor has taken over.
  if (abandonedSequence_ != 0 && response->GetSequence() == abandonedSequence_ &&
      (!activeConnection_ || activeConnection_->GetSequence() != abandonedSequence_)) {
    Log(5, "%hs: abandoned connection seq [%u] closed err [%d]", kName, response->GetSequence(),
        response->GetError());
    return true;
  }
  if (!activeConnection_) {
    Log(1, "%hs: no active connection", kName);
    return false;
  }
  if (response->GetSequence() != activeConnection_->GetSequence()) {
    Log(1, "%hs: sequence numbers don't match: res [%u] != active [%u]", kName,
        response->GetSequence(), activeConnection_->GetSequence());
    return false;
  }
  Log(5, "%hs: connection seq [%u] closed err [%d]", kName, response->GetSequence(),
      response->GetError());
  // A close before the acknowledgement is a failed attempt, so the next server is tried. A
  // connection lost later is not reopened here; that takes another ConnectClient.
  if (!connectionAcknowledged_) return TryNextConnection();
  // Must come before ResetConnection, which would clear the map and leave these requests without a
  // response.
  FailOutstandingRequests(kName);
  ResetConnection();
  return true;
}

// Empties the sequence map and queues a lost-connection error for the requests in it. They go
// through the response queue, so the processor gets them one by one from later Update calls and
// not from inside this loop.
void NetworkManager::FailOutstandingRequests(const char* name) {
  for (LoginServerRequestPtr request = sequenceMap_.PopOutstandingRequest(); request;
       request = sequenceMap_.PopOutstandingRequest()) {
    Log(5,
        "%hs: sending CONNECTIONLOST response to outstanding request id [%d] seq [%u] timestamp "
        "[%I64u]",
        name, request->GetType(), request->GetSequence(), request->GetTimestamp());
    LoginServerResponsePtr lost;
    if (!CreateResponse(&lost, ResponseTypeForRequestType(request->GetType()))) {
      Log(1, "%hs: Unable to create response for request id [%d] seq [%u]", name,
          request->GetType(), request->GetSequence());
      // A request whose response cannot be made is skipped; it has already left the map, so the
      // loop still ends.
      continue;
    }
    lost->SetRequest(request);
    lost->SetSequence(request->GetSequence());
    lost->SetError(kLoginErrorConnectionLost);
    QueueResponse(lost);
  }
}

// Asks for the close once per connection and leaves the connection active until its close response
// arrives. The number is noted as abandoned now, in case ConnectClient replaces the connection
// before then.
void NetworkManager::CloseAfterRejection() {
  static const char* const kName = "NetworkManager::CloseAfterRejection";
  if (!activeConnection_ || !connectionAcknowledged_ || connectionClosing_) return;
  Log(3, "%hs: authentication rejected -- closing connection seq [%u]", kName,
      activeConnection_->GetSequence());
  connectionClosing_ = true;
  abandonedSequence_ = activeConnection_->GetSequence();
  // Not an outstanding request: nothing answers it but the close itself.
  LoginServerRequestPtr close(new CloseConnectionRequest(activeConnection_));
  if (netClient_ == nullptr || !netClient_->QueueRequest(close))
    Log(1, "%hs: unable to send close request", kName);
}

// Needs an active connection, which ConnectClient checks. The number is saved first because
// ResetConnection drops the request it is read from.
void NetworkManager::AbandonConnection() {
  static const char* const kName = "NetworkManager::AbandonConnection";
  Log(3, "%hs: connection seq [%u] is closing -- opening a new one", kName,
      activeConnection_->GetSequence());
  abandonedSequence_ = activeConnection_->GetSequence();
  FailOutstandingRequests(kName);
  ResetConnection();
}

bool NetworkManager::HandleConnectResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "NetworkManager::HandleConnectResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  if (!activeConnection_) {
    // Only logged: the time-out error that TryConnect makes when no server is left arrives in just
    // this state and must still reach the processor.
    Log(3, "%hs: CONNECT response received seq [%u] without an active connection -- timeout", kName,
        response->GetSequence());
  }
  if (response->GetError() != kLoginErrorNone) {
    Log(3, "%hs: server returned error [%d].  Closing connection...", kName, response->GetError());
    if (activeConnection_) {
      LoginServerRequestPtr close(new CloseConnectionRequest(activeConnection_));
      if (!QueueNextRequest(close)) Log(1, "%hs: unable to send close request", kName);
      // The close that follows moves on to the next server with the same
      // CONNECT request.
      if (!connectionAcknowledged_) return true;
    }
    Log(3, "%hs: forwarding error response for [%u]", kName, response->GetSequence());
  } else {
    connectionAcknowledged_ = true;
    // The next connect starts over with the first region. The CONNECT request has its answer now,
    // so the open request lets go of it.
    selectionInitialized_ = false;
    if (activeConnection_) activeConnection_->ClearPendingRequest();
    Log(5, "%hs: CONNECT response received for seq [%u]", kName, response->GetSequence());
  }
  if (responseProcessor_ != nullptr) responseProcessor_->ProcessResponse(response);
  return true;
}

// Processes the response at once instead of queuing it, so the processor may run, and connection
// state may change, before this returns. True means that a response was made, not that the
// processor accepted it.
bool NetworkManager::SendErrorResponse(const LoginServerRequestPtr& request, uint32_t error) {
  static const char* const kName = "NetworkManager::SendErrorResponse";
  if (!request) {
    Log(1, "%hs: request is null", kName);
    return false;
  }
  LoginServerResponsePtr response;
  if (!CreateResponse(&response, ResponseTypeForRequestType(request->GetType()))) {
    Log(1, "%hs: unable to create response to request id [%d]", kName, request->GetType());
    return false;
  }
  response->SetRequest(request);
  response->SetSequence(request->GetSequence());
  response->SetError(error);
  Log(5, "%hs: sending error response [%d] for request id [%d] seq [%u]", kName, error,
      request->GetType(), request->GetSequence());
  ProcessResponse(response);
  return true;
}

bool NetworkManager::InitializeServerSelection() {
  selectionInitialized_ = true;
  nextRegion_ = 0;
  serverOrder_.clear();
  nextServer_ = 0;
  Log(3, "%hs: initialized server selection logic with [%u] regions available",
      "NetworkManager::InitializeServerSelection", static_cast<uint32_t>(regionOrder_.size()));
  return true;
}

// Goes through the regions in configuration order and through a region's servers from a random
// start, wrapping round, so that a server list is tried once per round. The position is kept
// between calls. On false, the address and port are left untouched.
bool NetworkManager::GetNextConnection(std::string* address, uint16_t* port) {
  static const char* const kName = "NetworkManager::GetNextConnection";
  if (!selectionInitialized_ && !InitializeServerSelection()) {
    Log(1, "%hs: unable to initialize server selection logic", kName);
    return false;
  }
  for (;;) {
    if (nextServer_ < serverOrder_.size()) {
      // Advances before the server is tried, so the next call goes on to the following one
      // whatever becomes of this one.
      const uint16_t index = serverOrder_[nextServer_++];
      const uint32_t count = static_cast<uint32_t>(currentRegion_.loginServers.size());
      if (index >= count) {
        Log(1, "%hs: server selection failed--server index is out of range [%u] / [%u]", kName,
            index, count);
        return false;
      }
      const ConfigServer& server = currentRegion_.loginServers[index];
      Log(3, "%hs: selecting server [%ls]:[%ls] at [%hs][%u]", kName, currentRegion_.name.Text(),
          server.name.Text(), server.address.c_str(), server.port);
      *address = server.address;
      *port = server.port;
      return true;
    }
    if (nextRegion_ >= regionOrder_.size()) {
      Log(3, "%hs: all regions [%u] have been tried--aborting connect attempt.", kName,
          static_cast<uint32_t>(regionOrder_.size()));
      return false;
    }
    const uint16_t region = regionOrder_[nextRegion_++];
    if (config_ == nullptr || region >= config_->GetRegions().size()) {
      Log(1, "%hs: server selection failed--invalid region index [%u] / [%u]", kName, region,
          static_cast<uint32_t>(regionOrder_.size()));
      return false;
    }
    currentRegion_ = config_->GetRegions()[region];
    const uint32_t n = static_cast<uint32_t>(currentRegion_.loginServers.size());
    Log(3, "%hs: selected region [%u] [%ls] with [%u] servers", kName, region,
        currentRegion_.name.Text(), n);
    serverOrder_.clear();
    nextServer_ = 0;
    // A region without servers is passed over; this also keeps the remainder below from dividing
    // by zero.
    if (n == 0) continue;
    // The cast to unsigned keeps the start within 0 to n - 1 even for a negative random value.
    // With three servers and a random 5 the start is 2, and the order becomes 2, 0, 1.
    const uint32_t start = static_cast<uint32_t>(random_()) % n;
    for (uint32_t i = 0; i < n; ++i) serverOrder_.push_back(static_cast<uint16_t>((start + i) % n));
  }
}
