/*
 * Coordinates a login session between the caller, a request processor and an authentication
 * manager. A public call hands a request to the processor and returns only a status; the answer
 * comes back through the Response methods, which pass it on to the caller's callback. Logging in
 * takes two exchanges: Authenticate or AuthenticateWithToken starts a connect, and ConnectResponse
 * then sends the stored credentials or the token. InitializeXml has to succeed before requests are
 * accepted, and Update drives the network from then on.
 */
#include "login/library/login_services.h"

#include <atomic>
#include <cstdlib>

#include "foundation/data_serializer.h"
#include "foundation/mutex.h"
#include "foundation/time_source.h"
#include "login/library/authentication_manager.h"
#include "login/library/login_library_config.h"
#include "login/library/login_library_object.h"
#include "login/library/network_manager.h"
#include "login/library/request_processor.h"

namespace {

// Shared by the whole process and not tied to an instance; atomic because no lock_ covers it.
std::atomic<bool> g_threaded{false};
std::atomic<bool> g_randomSeeded{false};

// The one implementation of the login services. Every call and Update
// holds `lock_` (recursive: callbacks may call back in), since the network
// manager's connection state and the request processor have no lock of
// their own and the caller uses several threads.
class LoginServices : public LoginLibraryObject,
                      public ILoginServices,
                      public IRequestProcessorCallback {
 public:
  // Both pointers are kept but not deleted by the destructor, so the callback and the logger must
  // outlive this object. CreateLoginServices refuses null for either, which is why they are used
  // without a check.
  LoginServices(ILoginServicesCallback* callback, Logger::iLogger* logger)
      : callback_(callback), logger_(logger) {
    Log(3, "%hs: Login services created.", "LoginServices::LoginServices");
  }
  // The three objects belong to this instance. Deleting a null pointer does nothing, so an
  // instance that was never initialized needs no special case.
  ~LoginServices() override {
    delete authenticationManager_;
    delete requestProcessor_;
    delete configuration_;
  }
  // A copy would share the three owned pointers, and both destructors would delete them.
  LoginServices(const LoginServices&) = delete;
  LoginServices& operator=(const LoginServices&) = delete;

  int InitializeXml(const char* text) override;
  int Update(uint32_t milliseconds) override;
  int Shutdown() override;
  bool IsConnected() override;
  DataIO::DataSerializerBuffer* CreateCredentials(const char* name, const char* password) override;
  int Authenticate(const void* data, uint16_t length) override;
  int AuthenticateWithToken(const char* accountName, const char* token) override;
  int GetServerList() override;
  int GetCharacterSummaries() override;
  int RequestLoginClearance(uint16_t serverId) override;
  int RefreshAuthentication() override;
  int GetProductAccountPropertyList() override;
  int SendEventNotification(uint32_t eventId, const char16_t* text) override;

  // These return true on every path, failures included, so the return value says nothing about
  // `code`.
  bool ConnectResponse(int code) override;
  bool AuthenticateResponse(int code, const char* accountName, const char* token) override;
  bool ReauthenticateResponse(int code) override;
  bool GetServerListResponse(int code, IServerList* list) override;
  bool GetCharacterSummariesResponse(int code, CharacterSummaryList* list) override;
  bool RefreshAuthenticationResponse(int code) override;
  bool LoginClearanceResponse(int code) override;
  bool GetProductAccountPropertyListResponse(int code, IProductAccountPropertyList* list) override;

 private:
  // The pointer alone isn't enough: InitializeXml creates the configuration before parsing, so a
  // rejected text leaves an object behind and IsValid has to decide.
  bool Initialized() const { return configuration_ != nullptr && configuration_->IsValid(); }
  // Null until InitializeXml has created the request processor, so callers test the result before
  // using it.
  NetworkManager* Network() {
    return requestProcessor_ != nullptr ? requestProcessor_->GetNetworkManager() : nullptr;
  }
  // The request operations: 0 when `ok`, else the failure logged and 4.
  int RequestResult(bool ok, const char* name, const char* failure);

  template <typename... Args>
  void Log(int32_t level, const char* format, const Args&... args) {
    Logger::Log(logger_, level, format, args...);
  }

  ILoginServicesCallback* const callback_;
  Logger::iLogger* const logger_;
  // InitializeXml creates these three in this order when they are still null and keeps them for
  // later calls; they go only with the destructor.
  LoginLibraryConfig* configuration_ = nullptr;
  AuthenticationManager* authenticationManager_ = nullptr;
  RequestProcessor* requestProcessor_ = nullptr;
  GenThread::Win32Mutex lock_;
};

// May be called again: objects that exist are reused, and the parsing and wiring are repeated. A
// failure part way keeps what was created so far for the next attempt to pick up.
int LoginServices::InitializeXml(const char* text) {
  GenThread::AutoMutex lock(&lock_);
  if (text == nullptr) return kLoginServicesBadArgument;
  if (configuration_ == nullptr) configuration_ = new LoginLibraryConfig();
  // Parsing comes first, so a rejected text returns before it is passed to the manager or the
  // processor.
  if (!configuration_->ParseXml(text)) return kLoginServicesInitializeFailed;
  if (authenticationManager_ == nullptr)
    authenticationManager_ = new AuthenticationManager(logger_);
  authenticationManager_->SetConfig(configuration_);
  if (requestProcessor_ == nullptr) requestProcessor_ = new RequestProcessor(logger_);
  // The callback and the authentication manager are set before Initialize, so the processor has
  // both by the time it is given the configuration.
  requestProcessor_->SetCallback(this);
  requestProcessor_->SetAuthenticationManager(authenticationManager_);
  if (!requestProcessor_->Initialize(configuration_)) return kLoginServicesInitializeFailed;
  Log(3, "%hs: login services initialized.", "LoginServices::InitializeXml");
  return kLoginServicesOk;
}

// Holds lock_ for the whole network step, so calls from other threads that need the lock wait
// until it ends.
int LoginServices::Update(uint32_t milliseconds) {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  if (Network() != nullptr) Network()->Update(milliseconds);
  return kLoginServicesOk;
}

// Reports success even when there is nothing to shut down, so it may be called before
// InitializeXml. The configuration, manager and processor stay in place.
int LoginServices::Shutdown() {
  GenThread::AutoMutex lock(&lock_);
  if (Initialized() && Network() != nullptr) Network()->Shutdown();
  return kLoginServicesOk;
}

bool LoginServices::IsConnected() {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized() || Network() == nullptr) return false;
  // An open connection isn't enough: until it has been acknowledged as well, the caller is told
  // there is none.
  return Network()->IsClientConnected() && Network()->IsConnectionAcknowledged();
}

// Touches no member and so takes no lock and works before InitializeXml. Nothing here keeps the
// buffer, which passes to the caller; if either write fails, the partly filled buffer is deleted
// and null is returned.
DataIO::DataSerializerBuffer* LoginServices::CreateCredentials(const char* name,
                                                               const char* password) {
  DataIO::DataSerializerBuffer* buffer = new DataIO::DataSerializerBuffer();
  if (!buffer->WriteString32(name, 0xFFFFFFFF) || !buffer->WriteString32(password, 0xFFFFFFFF)) {
    delete buffer;
    return nullptr;
  }
  return buffer;
}

// Success means only that the connect was started; the outcome reaches the callback as
// OnAuthenticate or OnFailure. The token is cleared because one left by an earlier
// AuthenticateWithToken, together with its account name, would make ConnectResponse reauthenticate
// instead of sending these credentials.
int LoginServices::Authenticate(const void* data, uint16_t length) {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  // Claims the one authentication slot before anything is stored, so a second call can't overwrite
  // the data of an attempt in progress. Each later failure must call ResetState, or the slot would
  // stay taken and further attempts would be answered as busy.
  if (!authenticationManager_->BeginAuthentication()) return kLoginServicesAuthenticationBusy;
  if (!authenticationManager_->SetCredentials(data, length)) {
    authenticationManager_->ResetState();
    return kLoginServicesBadArgument;
  }
  // With no token the CONNECT answer leads to AUTHENTICATE.
  authenticationManager_->SetToken(WideString());
  if (!requestProcessor_->DoConnect()) {
    authenticationManager_->ResetState();
    return kLoginServicesCannotQueue;
  }
  return kLoginServicesOk;
}

int LoginServices::AuthenticateWithToken(const char* accountName, const char* token) {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  if (!authenticationManager_->BeginAuthentication()) return kLoginServicesAuthenticationBusy;
  // Checked after the slot is claimed, so null arguments during a running attempt give the busy
  // code, not the bad argument one.
  if (accountName == nullptr || token == nullptr) {
    authenticationManager_->ResetState();
    return kLoginServicesBadArgument;
  }
  authenticationManager_->SetAccountName(WideString(accountName));
  authenticationManager_->SetToken(WideString(token));
  if (!requestProcessor_->DoConnect()) {
    authenticationManager_->ResetState();
    return kLoginServicesCannotQueue;
  }
  return kLoginServicesOk;
}

// `failure` is itself the format string and `name` its only argument, so each text passed in needs
// exactly one %hs.
int LoginServices::RequestResult(bool ok, const char* name, const char* failure) {
  if (ok) return kLoginServicesOk;
  Log(1, failure, name);
  return kLoginServicesCannotQueue;
}

// Follows the pattern of the other plain requests: lock, check the configuration, hand over, turn
// the result into a status. The list itself arrives through GetServerListResponse.
int LoginServices::GetServerList() {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  return RequestResult(requestProcessor_->DoGetServerList(), "LoginServices::GetServerList",
                       "%hs: DoGetServerList failed!");
}

int LoginServices::GetCharacterSummaries() {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  return RequestResult(requestProcessor_->DoGetCharacterSummaries(),
                       "LoginServices::GetCharacterSummaries",
                       "%hs: DoGetCharacterSummaries failed!");
}

// The answer carries no data, only the code that LoginClearanceResponse passes to the callback.
int LoginServices::RequestLoginClearance(uint16_t serverId) {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  return RequestResult(requestProcessor_->DoRequestLoginClearance(serverId),
                       "LoginServices::RequestLoginClearance",
                       "%hs: DoRequestLoginClearance failed!");
}

int LoginServices::RefreshAuthentication() {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  return RequestResult(requestProcessor_->DoRefreshAuthentication(),
                       "LoginServices::RefreshAuthentication",
                       "%hs: DoRefreshAuthentication failed!");
}

int LoginServices::GetProductAccountPropertyList() {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  return RequestResult(requestProcessor_->DoGetProductAccountPropertyList(),
                       "LoginServices::GetProductAccountPropertyList",
                       "%hs: DoGetProductAccountPropertyList failed!");
}

// Asks the network to connect directly, without BeginAuthentication, so an event needs no login
// and leaves the authentication state alone. Only the result of DoEventNotify decides the status
// returned.
int LoginServices::SendEventNotification(uint32_t eventId, const char16_t* text) {
  GenThread::AutoMutex lock(&lock_);
  if (!Initialized()) return kLoginServicesNotInitialized;
  Log(3, "%hs: Connecting...", "RequestProcessor::DoConnect");
  if (Network() != nullptr) Network()->ConnectClient();
  if (!requestProcessor_->DoEventNotify(eventId, text)) {
    Log(1, "%hs: DoEventNotify failed!", "LoginServices::SendEventNotification");
    return kLoginServicesCannotQueue;
  }
  return kLoginServicesOk;
}

bool LoginServices::ConnectResponse(int code) {
  // A CONNECT answer that belongs to no authentication.
  if (authenticationManager_->GetState() != kAuthenticating) return true;
  if (code != kLoginResultOk) {
    // Reset before the callback: OnFailure may call Authenticate again from inside, which lock_
    // permits because it is recursive, and the slot must be free by then. The other failure paths
    // of the login keep the same order.
    authenticationManager_->ResetState();
    callback_->OnFailure(code);
    return true;
  }
  bool sent;
  // The token path needs both values. If either is empty, the stored credentials are sent instead,
  // which is how Authenticate gets its way by clearing the token.
  if (authenticationManager_->GetAccountName().Length() > 0 &&
      authenticationManager_->GetToken().Length() > 0) {
    sent = requestProcessor_->DoReauthenticate(authenticationManager_->GetToken(),
                                               authenticationManager_->GetAccountName());
  } else {
    sent = requestProcessor_->DoAuthenticate(authenticationManager_->GetCredentials());
  }
  // With nothing sent, no answer can end the attempt, so it is ended here. After a successful send
  // the state stays at authenticating until AuthenticateResponse or ReauthenticateResponse settles
  // it.
  if (!sent) {
    authenticationManager_->ResetState();
    callback_->OnFailure(kLoginResultCannotSend);
  }
  return true;
}

bool LoginServices::AuthenticateResponse(int code, const char* accountName, const char* token) {
  if (code != kLoginResultOk) {
    Log(3, "%hs: authenticate failed code [%d]", "LoginServices::AuthenticateResponse", code);
    authenticationManager_->ResetState();
    callback_->OnFailure(code);
    return true;
  }
  // The state changes first, so calls made from inside OnAuthenticate already find the session
  // authenticated. The account name and token go to the callback and are not stored here.
  authenticationManager_->SetAuthenticated();
  callback_->OnAuthenticate(accountName, token);
  return true;
}

// Ends the token path as AuthenticateResponse ends the credentials path, but the reply has no
// body, so there is no name or token to pass on.
bool LoginServices::ReauthenticateResponse(int code) {
  if (code != kLoginResultOk) {
    Log(3, "%hs: reauthenticate failed code [%d]", "LoginServices::ReauthenticateResponse", code);
    authenticationManager_->ResetState();
    callback_->OnFailure(code);
    return true;
  }
  authenticationManager_->SetAuthenticated();
  callback_->OnReauthenticate();
  return true;
}

// On failure the callback gets null whatever `list` holds. A failed list request doesn't reset the
// authentication, unlike a failed login step.
bool LoginServices::GetServerListResponse(int code, IServerList* list) {
  if (code != kLoginResultOk) {
    Log(0, "%hs: GETSERVERLIST failed code [%d]", "LoginServices::GetServerListResponse", code);
    callback_->OnServerList(code, nullptr);
    return true;
  }
  callback_->OnServerList(kLoginResultOk, list);
  return true;
}

// As with the server list, the callback receives either the result code for success with the list,
// or the failure code with null.
bool LoginServices::GetCharacterSummariesResponse(int code, CharacterSummaryList* list) {
  static const char* const kName = "LoginServices::GetCharacterSummariesResponse";
  if (code != kLoginResultOk) {
    Log(3, "%hs: get character summaries failed code [%d]", kName, code);
    callback_->OnCharacterSummaries(code, nullptr);
    return true;
  }
  Log(5, "%hs: character summaries received", kName);
  callback_->OnCharacterSummaries(kLoginResultOk, list);
  return true;
}

// One callback serves both outcomes, so the caller has to look at the code; only the log line
// differs. A failed refresh does not reset the authentication state here.
bool LoginServices::RefreshAuthenticationResponse(int code) {
  static const char* const kName = "LoginServices::RefreshAuthenticationResponse";
  if (code != kLoginResultOk) {
    Log(3, "%hs: failed code [%d]", kName, code);
  } else {
    Log(5, "%hs: authentication refreshed", kName);
  }
  callback_->OnRefreshAuthentication(code);
  return true;
}

bool LoginServices::LoginClearanceResponse(int code) {
  static const char* const kName = "LoginServices::LoginClearanceResponse";
  if (code != kLoginResultOk) {
    Log(3, "%hs: failed code [%d]", kName, code);
  } else {
    Log(5, "%hs: clearance received", kName);
  }
  callback_->OnLoginClearance(code);
  return true;
}

bool LoginServices::GetProductAccountPropertyListResponse(int code,
                                                          IProductAccountPropertyList* list) {
  static const char* const kName = "LoginServices::GetProductAccountPropertyListResponse";
  if (code != kLoginResultOk) {
    Log(0, "%hs: GETPRODUCTACCOUNTPROPERTYLIST failed code [%d]", kName, code);
    callback_->OnProductAccountPropertyList(code, nullptr);
    return true;
  }
  // The check guards the GetCount call in the log line. A null list is still passed on with the
  // success code, so the callback must test the pointer even when the code is kLoginResultOk.
  if (list != nullptr) {
    Log(5, "%hs: product account property received with [%u] items", kName, list->GetCount());
  } else {
    Log(1, "%hs: product account property received with a NULL list!", kName);
  }
  callback_->OnProductAccountPropertyList(kLoginResultOk, list);
  return true;
}

}  // namespace

ILoginServicesCallback::~ILoginServicesCallback() = default;
ILoginServices::~ILoginServices() = default;

namespace LoginService {

void SetThreaded(bool threaded) { g_threaded.store(threaded); }
bool IsThreaded() { return g_threaded.load(); }

// Returns null if either argument is null. The new instance answers requests with the
// not-initialized code until InitializeXml has accepted a configuration.
ILoginServices* CreateLoginServices(ILoginServicesCallback* callback, Logger::iLogger* logger) {
  if (callback == nullptr || logger == nullptr) return nullptr;
  logger->Log(3, "%hs: Ostrel Login Services %ls", "LoginService::CreateLoginServices",
              u"(Trelvan login client)");
  bool expected = false;
  // Only the call that changes the flag from false to true seeds rand, even if several threads
  // arrive together. The clock counts in seconds, so seeding again for a second instance within
  // the same second would restart the same sequence.
  if (g_randomSeeded.compare_exchange_strong(expected, true))
    srand(static_cast<unsigned>(Clock::WallSeconds()));
  return new LoginServices(callback, logger);
}

}  // namespace LoginService
