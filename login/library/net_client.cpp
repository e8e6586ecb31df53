/*
 * Carries login requests over a single TCP connection and turns what comes back into responses for
 * the callback. Requests enter through a queue; each turn of WorkerThreadUpdate pumps the
 * connection set and then handles one request, either opening or closing the connection itself or
 * sending a message. Messages and connection events return through ReceivedMessage, NewConnection
 * and ConnectionClosed, which queue responses on the callback. A turn runs on a worker thread or
 * on the caller's thread, depending on the process-wide switch. The connection, the set and the
 * running and ready flags are shared between threads and guarded by the client's lock. Init must
 * succeed before requests can be carried out.
 */
#include "login/library/net_client.h"

#include <cstdlib>

#include "foundation/data_serializer.h"
#include "foundation/time_source.h"
#include "login/library/capped_logger.h"
#include "login/library/login_services.h"

namespace {

// Waits of 10 ms for the worker to start or stop.
constexpr int kThreadWaitSteps = 99;
// Together with the 99 steps this limits a wait to about 990 ms of sleeping.
constexpr uint32_t kThreadWaitStepMs = 10;

// The connections log no detail: their inbound dumps would show tokens.
constexpr int32_t kConnectionLogCap = 5;

// A reply that carries the authentication token is never dumped.
bool CarriesSecret(uint16_t messageId) { return messageId == kLoginMessageAuthenticateReply; }

}  // namespace

INetClientCallback::~INetClientCallback() = default;

// The connections get a capped logger of their own, which this client owns, while the client
// itself writes to the full one. The queue stores raw pointers that each hold a reference, so it
// is given Drop to release those it discards.
NetClient::NetClient(Logger::iLogger* logger)
    : logger_(logger),
      connectionLogger_(new CappedLogger(logger, kConnectionLogCap)),
      requests_(true, &LoginServerRequestPtr::Drop) {}

// Takes things down in order of use: first the worker, which uses everything else, then the queue,
// the connection and the set, and last the logger the connection writes to.
NetClient::~NetClient() {
  if (thread_ != nullptr) {
    {
      LoginLibraryScopedMutex lock(this);
      running_ = false;
    }
    // The lock is released before the join. The worker needs it for the turn in which it sees
    // running_ cleared, so joining with it held would never end.
    thread_->Join();
    delete thread_;
    thread_ = nullptr;
  }
  requests_.Clear();
  // Removes the callback before the handle is given up, so a late event cannot reach a client that
  // is being destroyed.
  if (connection_) Detach(connection_.Get());
  connection_.Reset();
  set_.Reset();
  delete connectionLogger_;
}

// Reads the switch afresh on each call, which is why it must not change while a client is in use.
// Code that runs after the start looks at thread_ instead.
bool NetClient::Threaded() const { return LoginService::IsThreaded(); }

// Returns true only once the connection set exists, in either mode; with a worker this means
// waiting until it reports ready. The callback is used for every later response, so it must
// outlive the client's work.
bool NetClient::Init(LoginLibraryConfig* config, INetClientCallback* callback) {
  if (config == nullptr || callback == nullptr) {
    Log(0, "%hs: initialization failed: bad parameters", "NetClient::Init");
    return false;
  }
  requests_.Reopen();
  {
    LoginLibraryScopedMutex lock(this);
    config_ = config;
    callback_ = callback;
    ready_ = false;
    running_ = false;
  }
  if (Threaded()) {
    if (!StartWorkerThread()) {
      Log(1, "%hs: worker thread failed to start", "NetClient::Init");
      return false;
    }
  } else if (!WorkerThreadInitialize()) {
    return false;
  }
  Log(3, "%hs: network client initialized", "NetClient::Init");
  return true;
}

// Starts the worker and polls its flags until it is ready, has ended, or the time is up. running_
// without ready_ means the set could not be created, which counts as aborted once the thread has
// ended. The caller must not hold the client's lock, because the worker needs it to initialize.
bool NetClient::StartWorkerThread() {
  static const char* const kName = "NetClient::StartWorkerThread";
  Log(3, "%hs: starting worker thread...", kName);
  if (thread_ != nullptr) {
    // A worker of an earlier Init is stopped before another one starts.
    ShutdownWorkerThread();
  }
  {
    LoginLibraryScopedMutex lock(this);
    ready_ = false;
    running_ = false;
    // Created under the lock, so the worker cannot pass the lock in WorkerThreadInitialize before
    // thread_ is stored. That method tells the two modes apart by this pointer.
    thread_ = GenThread::CreateWin32Thread(this);
  }
  if (thread_ == nullptr) return false;
  Log(3, "%hs: waiting for thread to initialize...", kName);
  bool started = false;
  bool aborted = false;
  for (int i = 0; i < kThreadWaitSteps && !started && !aborted; ++i) {
    // Sleeps before taking the lock, which is released at the end of each round; the worker gets
    // its chance to initialize in between.
    GenThread::SleepMs(kThreadWaitStepMs);
    LoginLibraryScopedMutex lock(this);
    if (running_) {
      if (ready_) {
        started = true;
      } else if (!thread_->IsRunning()) {
        aborted = true;
      }
    } else if (!thread_->IsRunning()) {
      // The worker gave up before it could set its flags.
      aborted = true;
    }
  }
  if (started) {
    Log(3, "%hs: worker thread started", kName);
    return true;
  }
  Log(0, aborted ? "%hs: worker thread aborted" : "%hs: worker thread did not initialize", kName);
  // A worker that is late must not run on after a failed start.
  {
    LoginLibraryScopedMutex lock(this);
    running_ = false;
  }
  thread_->Join();
  delete thread_;
  thread_ = nullptr;
  // The worker may have created its set before the start was given up. With the thread joined,
  // nothing else pumps it and it can be released.
  ShutdownConnection();
  return false;
}

// Body of the worker thread. A failed initialization ends the thread with ready_ still false,
// which StartWorkerThread recognizes. Otherwise it takes turns until running_ is cleared, and the
// last turn has already closed the connection when the loop ends.
void NetClient::Run() {
  static const char* const kName = "NetClient::Run";
  Log(3, "%hs: worker thread started", kName);
  // The Windows C runtime keeps the state of rand per thread, so a seed set on another thread
  // would have no effect here.
  srand(static_cast<unsigned>(Clock::WallSeconds()));
  if (!WorkerThreadInitialize()) {
    Log(0, "%hs: worker thread failed to initialize", kName);
    return;
  }
  do {
    // The pause is outside the lock, so other threads can take it between turns.
    GenThread::SleepMs(kThreadWaitStepMs);
  } while (WorkerThreadUpdate(10));
  Log(3, "%hs: worker thread exiting", kName);
}

// Creates the connection set, on the worker from Run or directly from Init without one. The lock
// is held throughout, so a poll from StartWorkerThread sees the flags either untouched or in their
// final state. ShutdownConnection takes the same lock again, so it has to be recursive.
bool NetClient::WorkerThreadInitialize() {
  static const char* const kName = "NetClient::WorkerThreadInitialize";
  LoginLibraryScopedMutex lock(this);
  const bool threaded = thread_ != nullptr;
  Log(3, threaded ? "%hs: initializing worker thread" : "%hs: initializing non-threaded instance",
      kName);
  running_ = true;
  // A second Init must not leave a connection behind on a set that is no
  // longer pumped.
  if (connection_ || set_) ShutdownConnection();
  set_ = CreateTCPNETSet();
  if (!set_) {
    Log(0, "%hs: initialization failed: can't create TCPNETSet", kName);
    return false;
  }
  set_->SetLogger(logger_);
  // Set last, once the set exists, because StartWorkerThread takes it as the sign of success.
  ready_ = true;
  Log(3, threaded ? "%hs: worker thread ready" : "%hs: non-threaded instance ready", kName);
  return true;
}

// One turn: network first, then one queued request, then the check for shutdown. The lock is held
// for the whole turn, so connection events raised while pumping run under it as well. The result
// tells the worker loop whether to go on.
bool NetClient::WorkerThreadUpdate(uint32_t milliseconds) {
  LoginLibraryScopedMutex lock(this);
  if (set_) set_->Process(milliseconds);
  // One request per turn: five queued requests need five turns, even when all could be sent at
  // once.
  ProcessNextRequest();
  // Closing happens here, on the thread that pumps the connection, and not on the thread that
  // asked for the shutdown.
  if (!running_) {
    Log(3,
        thread_ != nullptr ? "%hs: worker thread shutdown--closing connection"
                           : "%hs: non-threaded instance shutdown--closing connection",
        "NetClient::WorkerThreadUpdate");
    ShutdownConnection();
  }
  return running_;
}

// The queue holds raw pointers, so the copy's reference is detached and travels with the pointer
// until GetNextRequest adopts it. If the queue refuses, the reference is dropped here, since
// nobody else would release it. A null request gives false.
bool NetClient::QueueRequest(const LoginServerRequestPtr& request) {
  if (!request) return false;
  LoginServerRequestPtr copy(request);
  LoginServerRequest* raw = copy.Detach();
  if (requests_.PushBack(raw) != 0) {
    LoginServerRequestPtr::Drop(raw);
    Log(3, "%hs: unable to queue request id [%d] seq [%d]", "NetClient::QueueRequest",
        request->GetType(), request->GetSequence());
    return false;
  }
  return true;
}

// Opening and closing are carried out by the client itself; all other types become messages to the
// server. The result of the handlers is not used, because outcomes are reported through queued
// responses.
void NetClient::ProcessNextRequest() {
  LoginServerRequestPtr request = GetNextRequest();
  if (!request) return;
  switch (request->GetType()) {
    case kLoginRequestOpenConnection:
      HandleOpenConnection(LoginRequestCast<OpenConnectionRequest>(request));
      break;
    case kLoginRequestCloseConnection:
      HandleCloseConnection(LoginRequestCast<CloseConnectionRequest>(request));
      break;
    default: SendRequest(request); break;
  }
}

// Adopt takes over the reference that QueueRequest detached without adding another, so the
// returned pointer is its owner. An empty queue gives a null pointer.
LoginServerRequestPtr NetClient::GetNextRequest() {
  LoginServerRequestPtr request;
  // An empty queue is the usual case and is not logged.
  request.Adopt(requests_.Pop(false));
  if (request) {
    Log(5, "%hs: dequeued request id [%d] seq [%u] timeout [%I64u]", "NetClient::GetNextRequest",
        request->GetType(), request->GetSequence(), request->GetTimestamp());
  }
  return request;
}

// Queues a response for an outcome the client knows by itself, without a message from the server.
// The sequence is what ties it to a request. False means that the response could not be created or
// that the callback was missing or refused it.
bool NetClient::QueueMadeResponse(const char* where, uint32_t type, uint32_t sequence,
                                  uint32_t error) {
  LoginServerResponsePtr response;
  if (!CreateResponse(&response, type)) {
    Log(1, "%hs: can't create response", where);
    return false;
  }
  response->SetSequence(sequence);
  response->SetError(error);
  if (callback_ == nullptr || !callback_->QueueResponse(response)) {
    Log(1, "%hs: can't queue response", where);
    return false;
  }
  return true;
}

// Keeps to one connection at a time by closing the existing one first. A connection object means
// only that the attempt has begun; NewConnection reports success later, under the same request's
// sequence.
bool NetClient::HandleOpenConnection(const LoginLibrarySmartPtr<OpenConnectionRequest>& request) {
  static const char* const kName = "NetClient::HandleOpenConnection";
  if (!request) {
    Log(1, "%hs: request is null", kName);
    return false;
  }
  if (connection_) {
    Log(5, "%hs: closing existing connection", kName);
    // The extra handle keeps the object alive during Close, which may lead to ConnectionClosed and
    // the reset of connection_. That is also why connection_ is compared again before it is reset.
    TCPNETHandle<iTCPNETConnection> old = connection_;
    old->Close();
    if (connection_.Get() == old.Get()) connection_.Reset();
  }
  if (set_)
    connection_ =
        set_->ConnectClientSocket(request->GetAddress().c_str(), request->GetPort(), this);
  if (connection_) {
    Log(3, "%hs: got a connection [%hs][%u]", kName, request->GetAddress().c_str(),
        request->GetPort());
    connection_->SetLogger(connectionLogger_);
    // Keeps the open request with the connection, so later events can be reported under its
    // sequence. It must be in place before NewConnection runs, which refuses a connection without
    // it. Detach deletes it.
    connection_->SetUserData(new NetClientConnection(request));
    return true;
  }
  Log(1, "%hs: connect to %hs:%d failed--null connection", kName, request->GetAddress().c_str(),
      request->GetPort());
  // Without a connection object no event will follow, so the failure is answered here as a lost
  // connection.
  QueueMadeResponse(kName, ResponseTypeForRequestType(request->GetType()), request->GetSequence(),
                    kLoginErrorConnectionLost);
  return false;
}

// When the current connection stems from the open request that is named, closing it lets
// ConnectionClosed queue the response. If that connection is already gone or has been replaced,
// the response is made here, so the close request is answered either way.
bool NetClient::HandleCloseConnection(const LoginLibrarySmartPtr<CloseConnectionRequest>& request) {
  static const char* const kName = "NetClient::HandleCloseConnection";
  if (!request) {
    Log(1, "%hs: request is null", kName);
    return false;
  }
  const LoginLibrarySmartPtr<OpenConnectionRequest>& target = request->GetConnection();
  if (connection_) {
    TCPNETHandle<iTCPNETConnection> current = connection_;
    NetClientConnection* data = static_cast<NetClientConnection*>(current->GetUserData());
    // Worked out before Close, because ConnectionClosed deletes the user data this reads.
    const bool same = data != nullptr && target && data->GetRequest() == target;
    current->Close();
    if (connection_.Get() == current.Get()) connection_.Reset();
    // ConnectionClosed has answered for it.
    if (same) return true;
  }
  // Uses the sequence of the open request, as ConnectionClosed does, so both ways of answering
  // look alike to the receiver; 0 when no connection was named.
  return QueueMadeResponse(kName, kLoginResponseCloseConnection, target ? target->GetSequence() : 0,
                           kLoginErrorNone);
}

// Packs the request and sends it on the open connection. Without one the request goes to the back
// of the queue, so an open request waiting behind it gets its turn. False therefore does not
// always mean that the request is lost.
bool NetClient::SendRequest(const LoginServerRequestPtr& request) {
  static const char* const kName = "NetClient::SendRequest";
  if (!request) {
    Log(1, "%hs: request is null", kName);
    return false;
  }
  if (!connection_ || !connection_->IsConnected()) {
    Log(5, "%hs: trying to send request [%d] while there is no open connection. Readding to queue.",
        kName, request->GetType());
    QueueRequest(request);
    return false;
  }
  const uint16_t id = MessageIdForRequestType(request->GetType());
  if (id == 0) {
    Log(1, "%hs: unknown message type for request id [%d]", kName, request->GetType());
    return false;
  }
  DataIO::DataSerializerBuffer* buffer = new DataIO::DataSerializerBuffer();
  // Must be set before Pack. It makes counts go out with the high byte first, so a blob of 20
  // bytes is preceded by 0, 0, 0, 20.
  buffer->SetByteOrder(1);
  if (!request->Pack(buffer)) {
    Log(1, "%hs: Pack failed for request id [%d]", kName, request->GetType());
    // Until it is passed to Send, the buffer belongs to this method and has to be deleted on
    // failure.
    delete buffer;
    return false;
  }
  // Copied beforehand, because Send may close the connection and connection_ could be empty by the
  // time the log lines need the name.
  const std::string name = connection_->GetName();
  if (!connection_->Send(buffer, id)) {
    Log(1, "%hs: SendMessage failed for request id [%d] on connection [%hs]", kName,
        request->GetType(), name.c_str());
    return false;
  }
  Log(5, "%hs: message id [%d] for request id [%d] seq [%u] sent on connection [%hs]", kName, id,
      request->GetType(), request->GetSequence(), name.c_str());
  return true;
}

// Checks a message step by step: it must come from the current connection, have a known type,
// parse into a response and be accepted by the callback. From the connection check on, each
// refusal skips the rest of the message and returns false, so no half-read message is left behind.
bool NetClient::ReceivedMessage(TCPNETHandle<iTCPNETMessage> message) {
  static const char* const kName = "NetClient::ReceivedMessage";
  if (!message) return false;
  const uint16_t id = message->GetType();
  Log(5, "%hs: received message of type [%d]", kName, id);
  if (!CarriesSecret(id)) message->Dump(logger_, 6);
  TCPNETHandle<iTCPNETConnection> from = message->GetConnection();
  const std::string name = from ? from->GetName() : std::string();
  // Only the connection we opened last may answer; a frame still arriving
  // on an older one would be matched against requests it never saw.
  if (!from || from.Get() != connection_.Get()) {
    Log(1, "%hs: message type [%d] from connection [%hs] that is not the current one--dropped",
        kName, id, name.c_str());
    message->SkipToEnd();
    return false;
  }
  const uint32_t type = ResponseTypeForMessageId(id);
  if (type == 0) {
    Log(1, "%hs: invalid message type [%d]", kName, id);
    message->SkipToEnd();
    return false;
  }
  LoginServerResponsePtr response;
  if (!CreateResponse(&response, type)) {
    Log(1, "%hs: can't create response for id [%d]", kName, type);
    message->SkipToEnd();
    return false;
  }
  // Must match the order used in SendRequest and be set before Parse reads the first number.
  message->SetByteOrder(1);
  if (!response->Parse(message.Get())) {
    Log(1, "%hs: unable to parse message id [%d] into response id [%d]", kName, id, type);
    message->SkipToEnd();
    return false;
  }
  if (callback_ == nullptr || !callback_->QueueResponse(response)) {
    Log(3, "%hs: unable to queue response", kName);
    message->SkipToEnd();
    return false;
  }
  // Bytes left over after a successful parse do not undo it: the response is already queued, so
  // they are logged and skipped, and the result stays true.
  if (!message->AtEnd()) {
    Log(1, "%hs: message type [%d] from connection [%hs] was not completely parsed", kName, id,
        name.c_str());
    message->SkipToEnd();
  }
  return true;
}

// Reports an established connection as the answer to its open request. If it is not the current
// one, the current one is closed and this one refused, so the client ends up with neither.
bool NetClient::NewConnection(TCPNETHandle<iTCPNETConnection> connection) {
  static const char* const kName = "NetClient::NewConnection";
  if (!connection) return false;
  const std::string name = connection->GetName();
  Log(3, "%hs: connection [%hs] opened ", kName, name.c_str());
  if (connection_ && connection_.Get() != connection.Get()) {
    const std::string current = connection_->GetName();
    Log(1, "%hs: two connections do not match: [%hs] != [%hs]", kName, name.c_str(),
        current.c_str());
    TCPNETHandle<iTCPNETConnection> old = connection_;
    connection_.Reset();
    old->Close();
    return false;
  }
  NetClientConnection* data = static_cast<NetClientConnection*>(connection->GetUserData());
  if (data == nullptr) {
    Log(1, "%hs: connection [%hs] has no NetClientConnection.  Closing...", kName, name.c_str());
    return false;
  }
  LoginServerResponsePtr response;
  if (!CreateResponse(&response, kLoginResponseOpenConnection)) {
    Log(1, "%hs: unable to create response for connection [%hs].  Closing...", kName, name.c_str());
    return false;
  }
  // The sequence comes from the open request stored with the connection, or is 0 if there is none.
  response->SetSequence(data->GetRequest() ? data->GetRequest()->GetSequence() : 0);
  response->SetError(kLoginErrorNone);
  if (callback_ == nullptr || !callback_->QueueResponse(response)) {
    Log(1, "%hs: unable to queue response for connection [%hs].  Closing...", kName, name.c_str());
    return false;
  }
  return true;
}

// Reports the end of a connection under the sequence of the request that opened it, so the
// receiver can tell which connection it was. connection_ is reset only if it is the one that
// closed; the late close of a replaced connection leaves its successor alone.
bool NetClient::ConnectionClosed(TCPNETHandle<iTCPNETConnection> connection) {
  static const char* const kName = "NetClient::ConnectionClosed";
  if (!connection) return true;
  const std::string name = connection->GetName();
  Log(3, "%hs: connection [%hs] closed", kName, name.c_str());
  if (connection_.Get() == connection.Get()) connection_.Reset();
  NetClientConnection* data = static_cast<NetClientConnection*>(connection->GetUserData());
  if (data != nullptr) {
    LoginServerResponsePtr response;
    if (!CreateResponse(&response, kLoginResponseCloseConnection)) {
      Log(1, "%hs: unable to create response", kName);
    } else {
      response->SetSequence(data->GetRequest() ? data->GetRequest()->GetSequence() : 0);
      response->SetError(kLoginErrorNone);
      if (callback_ != nullptr) callback_->QueueResponse(response);
    }
  } else {
    Log(1, "%hs: connection [%hs] has no NetClientConnection", kName, name.c_str());
  }
  // Last, because it deletes the data used above. It also removes the callback, so the same close
  // is not reported twice.
  Detach(connection.Get());
  return true;
}

// Cuts the link between a connection and this client and frees the stored open request. It may run
// twice for one connection, first from ConnectionClosed and then from ShutdownConnection: the
// second time the user data is null, and deleting null does nothing.
void NetClient::Detach(iTCPNETConnection* connection) {
  connection->SetCallback(nullptr);
  delete static_cast<NetClientConnection*>(connection->GetUserData());
  connection->SetUserData(nullptr);
}

void NetClient::FreeUserData(void* userData) { delete static_cast<NetClientConnection*>(userData); }

// Asks the worker to stop and waits until it is gone. The flag is cleared under the lock, but the
// waiting is done without it, because the worker needs the lock for its last turn. It must not be
// called on the worker itself, which would wait for its own end.
void NetClient::ShutdownWorkerThread() {
  static const char* const kName = "NetClient::ShutdownWorkerThread";
  Log(3, "%hs: shutting down worker thread...", kName);
  {
    LoginLibraryScopedMutex lock(this);
    running_ = false;
  }
  // Without a worker only the flag is cleared; the next WorkerThreadUpdate then closes the
  // connection.
  if (thread_ == nullptr) return;
  if (thread_->IsRunning()) {
    Log(3, "%hs: waiting for thread to terminate", kName);
    // This limited wait serves the log only; the join below waits as long as it takes.
    for (int i = 0; i < kThreadWaitSteps; ++i) {
      GenThread::SleepMs(kThreadWaitStepMs);
      if (!thread_->IsRunning()) {
        Log(3, "%hs: thread exited", kName);
        break;
      }
    }
  }
  // The worker uses this client until it leaves its loop; it must be gone
  // before its thread object is.
  thread_->Join();
  delete thread_;
  thread_ = nullptr;
}

// Closes the connection and releases the set. connection_ is emptied first, so nothing can send on
// it while it closes, and the local handle keeps the object alive until Detach is done. Detach
// covers the case that Close did not lead to ConnectionClosed.
void NetClient::ShutdownConnection() {
  LoginLibraryScopedMutex lock(this);
  if (connection_) {
    TCPNETHandle<iTCPNETConnection> current = connection_;
    connection_.Reset();
    current->Close();
    Detach(current.Get());
  }
  set_.Reset();
}

// The lock keeps the worker from resetting connection_ between the two checks. As a turn holds it
// while pumping, this call may have to wait for the turn to end.
bool NetClient::IsConnected() {
  LoginLibraryScopedMutex lock(this);
  return connection_ && connection_->IsConnected();
}
