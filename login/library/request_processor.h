// Between the login services and the network manager: builds one request
// for each operation of the services, and turns every response that comes
// back into a library result code and a call on IRequestProcessorCallback.
// Threading: used by the callers of the login services, one at a time (the
// services' lock); responses are processed on the thread that drives
// Update, or inside the call that caused an answer made at once.
#ifndef TRELVAN_LOGIN_LIBRARY_REQUEST_PROCESSOR_H_
#define TRELVAN_LOGIN_LIBRARY_REQUEST_PROCESSOR_H_

#include <cstdint>

#include "foundation/logger.h"
#include "login/library/authentication_manager.h"
#include "login/library/character_summary_list.h"
#include "login/library/login_library_config.h"
#include "login/library/login_library_object.h"
#include "login/library/product_account_property_list.h"
#include "login/library/response_processor.h"
#include "login/library/server_list.h"

class NetworkManager;

namespace DataIO {
class iMemoryBuffer;
}

// Library result codes that reach the caller's callback.
enum LoginResultCode : int {
  kLoginResultOk = 0,
  kLoginResultCannotSend = 4,
  kLoginResultConnectionFailed = 5,
  kLoginResultConnectRefused12 = 8,
  kLoginResultConnectRefused13 = 9,
  kLoginResultAccountTerminated = 12,
  kLoginResultAccountSuspended = 13,
  kLoginResultSubscriptionExpired = 14,
  kLoginResultServerError = 15,
  kLoginResultAuthenticationRefused = 16,
  kLoginResultServerListFailed = 17,
  kLoginResultCharacterSummariesFailed = 18,
  kLoginResultPropertyListFailed = 19,
};

// Implemented by the login services. Texts and lists are valid only during
// the call. Every operation returns true.
class IRequestProcessorCallback {
 public:
  virtual ~IRequestProcessorCallback();
  virtual bool ConnectResponse(int code) = 0;
  virtual bool AuthenticateResponse(int code, const char* accountName, const char* token) = 0;
  virtual bool ReauthenticateResponse(int code) = 0;
  virtual bool GetServerListResponse(int code, IServerList* list) = 0;
  virtual bool GetCharacterSummariesResponse(int code, CharacterSummaryList* list) = 0;
  virtual bool RefreshAuthenticationResponse(int code) = 0;
  virtual bool LoginClearanceResponse(int code) = 0;
  virtual bool GetProductAccountPropertyListResponse(int code,
                                                     IProductAccountPropertyList* list) = 0;
};

class RequestProcessor : public LoginLibraryObject, public IResponseProcessor {
 public:
  // `logger` (may be null) must outlive the processor.
  explicit RequestProcessor(Logger::iLogger* logger);
  // Deletes the network manager (shut down first).
  ~RequestProcessor() override;
  RequestProcessor(const RequestProcessor&) = delete;
  RequestProcessor& operator=(const RequestProcessor&) = delete;

  // Neither owned; both must outlive the processor.
  void SetCallback(IRequestProcessorCallback* callback) { callback_ = callback; }
  void SetAuthenticationManager(AuthenticationManager* manager) {
    authenticationManager_ = manager;
  }

  // Keeps the configuration (not owned) and creates and initializes the
  // network manager. False (logged) for a null configuration, a missing
  // callback or authentication manager, or a network that fails.
  bool Initialize(LoginLibraryConfig* config);

  // The network manager, null before Initialize.
  NetworkManager* GetNetworkManager() { return networkManager_; }

  // Each builds its request and hands it to the network manager; false when
  // that refuses it (or, as stated, for a bad argument).
  bool DoConnect();
  // False for null credentials.
  bool DoAuthenticate(DataIO::iMemoryBuffer* credentials);
  // False for an empty token.
  bool DoReauthenticate(const WideString& token, const WideString& accountName);
  bool DoGetServerList();
  bool DoGetCharacterSummaries();
  bool DoRefreshAuthentication();
  // False for server id 0.
  bool DoRequestLoginClearance(uint16_t serverId);
  bool DoGetProductAccountPropertyList();
  bool DoEventNotify(uint32_t eventId, const char16_t* text);

  // IResponseProcessor.
  bool ProcessResponse(const LoginServerResponsePtr& response) override;

 private:
  bool HandleConnectResponse(const LoginServerResponsePtr& response);
  bool HandleAuthenticateResponse(const LoginServerResponsePtr& response);
  bool HandleReauthenticateResponse(const LoginServerResponsePtr& response);
  bool HandleGetServerListResponse(const LoginServerResponsePtr& response);
  bool HandleGetCharacterSummariesResponse(const LoginServerResponsePtr& response);
  bool HandleRefreshAuthenticationResponse(const LoginServerResponsePtr& response);
  bool HandleLoginClearanceResponse(const LoginServerResponsePtr& response);
  bool HandleGetProductAccountPropertyList(const LoginServerResponsePtr& response);

  template <typename... Args>
  void Log(int32_t level, const char* format, const Args&... args) {
    Logger::Log(logger_, level, format, args...);
  }

  Logger::iLogger* const logger_;
  LoginLibraryConfig* config_ = nullptr;
  IRequestProcessorCallback* callback_ = nullptr;
  NetworkManager* networkManager_ = nullptr;
  AuthenticationManager* authenticationManager_ = nullptr;
};

// The result code for a response's error, by response type; the mapping
// table of the login protocol.
int LoginResultForError(uint32_t responseType, uint32_t error);

#endif  // TRELVAN_LOGIN_LIBRARY_REQUEST_PROCESSOR_H_
