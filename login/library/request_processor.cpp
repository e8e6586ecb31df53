/*
 * Turns login operations into request objects for the network manager, and the responses that come
 * back into calls on one callback. The callback and the authentication manager must be set before
 * Initialize, which creates the network manager and registers this object as its response
 * processor; until that manager exists the Do methods return false. Responses enter through
 * ProcessResponse, which picks a handler by type; the handler maps the error to a login result and
 * calls the callback. A Do method's own result says only whether the request was taken on. Its
 * outcome comes through the callback, sometimes before the Do method has returned.
 */
#include "login/library/request_processor.h"

#include "foundation/memory_buffer.h"
#include "login/library/login_request.h"
#include "login/library/login_response.h"
#include "login/library/network_manager.h"

IRequestProcessorCallback::~IRequestProcessorCallback() = default;

namespace {

// True when the error is one the table lists for the response type.
bool IsListedError(uint32_t responseType, uint32_t error) {
  // These can occur for any type: success, and the two errors the library itself produces for lost
  // connections and time-outs.
  if (error == 0 || error == kLoginErrorConnectionLost || error == kLoginErrorTimeout) return true;
  switch (responseType) {
    case kLoginResponseConnect: return error == 12 || error == 13;
    case kLoginResponseAuthenticate:
    case kLoginResponseReauthenticate:
      return error == 7 || error == 9 || error == 14 || error == 15;
    // Types without a list of their own accept every error. The answer decides only whether a
    // handler logs a line, not what the callback is told.
    default: return true;
  }
}

}  // namespace

// Needs the response type because one code maps differently by type: error 12 gives
// kLoginResultConnectRefused12 for CONNECT, kLoginResultServerError for AUTHENTICATE and
// kLoginResultServerListFailed for the server list. Success, a lost connection and a time-out are
// settled before the switch and so map alike for every type.
int LoginResultForError(uint32_t responseType, uint32_t error) {
  if (error == 0) return kLoginResultOk;
  if (error == kLoginErrorConnectionLost || error == kLoginErrorTimeout)
    return kLoginResultConnectionFailed;
  switch (responseType) {
    case kLoginResponseConnect:
      if (error == 12) return kLoginResultConnectRefused12;
      if (error == 13) return kLoginResultConnectRefused13;
      return kLoginResultServerError;
    case kLoginResponseAuthenticate:
    case kLoginResponseReauthenticate:
      if (error == 7) return kLoginResultSubscriptionExpired;
      if (error == 9) return kLoginResultAuthenticationRefused;
      if (error == 14) return kLoginResultAccountTerminated;
      if (error == 15) return kLoginResultAccountSuspended;
      return kLoginResultServerError;
    case kLoginResponseGetServerList:
      // For the three fetching requests error 9 is the exception that gives the general server
      // error; other codes name the fetch that failed.
      return error == 9 ? kLoginResultServerError : kLoginResultServerListFailed;
    case kLoginResponseGetCharacterSummaries:
      return error == 9 ? kLoginResultServerError : kLoginResultCharacterSummariesFailed;
    case kLoginResponseGetProductAccountPropertyList:
      return error == 9 ? kLoginResultServerError : kLoginResultPropertyListFailed;
    default: return kLoginResultServerError;
  }
}

RequestProcessor::RequestProcessor(Logger::iLogger* logger) : logger_(logger) {}

// Owned here. The pointer is null if Initialize never got as far as creating the manager, and
// delete then does nothing.
RequestProcessor::~RequestProcessor() { delete networkManager_; }

bool RequestProcessor::Initialize(LoginLibraryConfig* config) {
  static const char* const kName = "RequestProcessor::Initialize";
  if (config == nullptr) {
    Log(0, "%hs: config is NULL", kName);
    return false;
  }
  // Only the pointer is kept, so the configuration must outlive its use here. It is stored before
  // the remaining checks and stays set when one of them fails.
  config_ = config;
  if (callback_ == nullptr) {
    Log(0, "%hs: callback not set", kName);
    return false;
  }
  if (authenticationManager_ == nullptr) {
    Log(0, "%hs: authmgr not set", kName);
    return false;
  }
  // A repeated Initialize keeps the existing manager. Its two collaborators are set again each
  // time, before its own Initialize, which refuses to start without them.
  if (networkManager_ == nullptr) networkManager_ = new NetworkManager(logger_);
  networkManager_->SetResponseProcessor(this);
  networkManager_->SetAuthenticationManager(authenticationManager_);
  return networkManager_->Initialize(config_);
}

bool RequestProcessor::DoConnect() {
  Log(3, "%hs: Connecting...", "RequestProcessor::DoConnect");
  // When the connection is already acknowledged, the callback's ConnectResponse runs before this
  // returns. False means that no attempt was started.
  return networkManager_ != nullptr && networkManager_->ConnectClient();
}

bool RequestProcessor::DoAuthenticate(DataIO::iMemoryBuffer* credentials) {
  if (credentials == nullptr || networkManager_ == nullptr) return false;
  // Without an acknowledged connection this still returns true. The manager answers at once with
  // kLoginErrorConnectionLost, ProcessResponse passes that to HandleAuthenticateResponse, and the
  // callback receives kLoginResultConnectionFailed with two null strings, all inside this call.
  return networkManager_->SendClientRequest(
      LoginServerRequestPtr(new AuthenticateRequest(credentials)));
}

bool RequestProcessor::DoReauthenticate(const WideString& token, const WideString& accountName) {
  // An empty token is refused without a callback; the account name is not checked. Note that the
  // request takes the account name first, the reverse of this method's parameters.
  if (token.Length() == 0 || networkManager_ == nullptr) return false;
  return networkManager_->SendClientRequest(
      LoginServerRequestPtr(new ReauthenticateRequest(accountName, token)));
}

bool RequestProcessor::DoGetServerList() {
  if (networkManager_ == nullptr) return false;
  // Held in a variable because the log line needs the sequence number, which the request has from
  // construction. Logging comes first, since sending may already run the callback.
  LoginServerRequestPtr request(new GetServerListRequest());
  Log(3, "%hs: Getting server list: seq [%d]", "RequestProcessor::DoGetServerList",
      request->GetSequence());
  return networkManager_->SendClientRequest(request);
}

bool RequestProcessor::DoGetCharacterSummaries() {
  if (networkManager_ == nullptr) return false;
  Log(3, "%hs: Getting character summaries", "RequestProcessor::DoGetCharacterSummaries");
  return networkManager_->SendClientRequest(
      LoginServerRequestPtr(new GetCharacterSummariesRequest()));
}

bool RequestProcessor::DoRefreshAuthentication() {
  if (networkManager_ == nullptr) return false;
  // Nothing but the type is supplied for this request, so the base class is used directly.
  return networkManager_->SendClientRequest(
      LoginServerRequestPtr(new LoginServerRequest(kLoginRequestRefreshAuthentication)));
}

bool RequestProcessor::DoRequestLoginClearance(uint16_t serverId) {
  // Server id 0 is refused here, so the caller learns of it from the result alone and no callback
  // follows.
  if (serverId == 0 || networkManager_ == nullptr) return false;
  return networkManager_->SendClientRequest(
      LoginServerRequestPtr(new ServerLoginClearanceRequest(serverId)));
}

bool RequestProcessor::DoGetProductAccountPropertyList() {
  if (networkManager_ == nullptr) return false;
  LoginServerRequestPtr request(new GetProductAccountPropertyListRequest());
  Log(3, "%hs: Getting product account property list: seq [%d]",
      "RequestProcessor::DoGetProductAccountPropertyList", request->GetSequence());
  return networkManager_->SendClientRequest(request);
}

bool RequestProcessor::DoEventNotify(uint32_t eventId, const char16_t* text) {
  if (networkManager_ == nullptr) return false;
  LoginServerRequestPtr request(new EventNotify(eventId, text));
  Log(3, "%hs: Sending event notification for event id [%u]: seq [%d]",
      "RequestProcessor::DoEventNotify", eventId, request->GetSequence());
  // Takes the path for requests without a reply: it is queued whatever the connection state, and
  // no callback reports how it went.
  return networkManager_->QueueClientNotify(request);
}

// Called by the network manager, from its Update or from within a Do method that is answered at
// once. A server error still counts as processed and returns true; false means a null response or
// a type without a handler, and then the callback is not called.
bool RequestProcessor::ProcessResponse(const LoginServerResponsePtr& response) {
  if (!response) {
    Log(1, "%hs: response is null", "RequestProcessor::ProcessResponse");
    return false;
  }
  switch (response->GetType()) {
    case kLoginResponseConnect: return HandleConnectResponse(response);
    case kLoginResponseAuthenticate: return HandleAuthenticateResponse(response);
    case kLoginResponseReauthenticate: return HandleReauthenticateResponse(response);
    case kLoginResponseGetServerList: return HandleGetServerListResponse(response);
    case kLoginResponseGetCharacterSummaries: return HandleGetCharacterSummariesResponse(response);
    case kLoginResponseRefreshAuthentication: return HandleRefreshAuthenticationResponse(response);
    case kLoginResponseServerLoginClearance: return HandleLoginClearanceResponse(response);
    case kLoginResponseGetProductAccountPropertyList:
      return HandleGetProductAccountPropertyList(response);
    default: return false;
  }
}

bool RequestProcessor::HandleConnectResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "RequestProcessor::HandleConnectResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  // An unlisted error is logged but still reported, so the caller is not left waiting: error 20,
  // for instance, reaches the callback as kLoginResultServerError.
  if (!IsListedError(response->GetType(), response->GetError())) {
    Log(1, "%hs: Connect returned unexpected error [%d]", kName, response->GetError());
  }
  if (callback_ != nullptr)
    callback_->ConnectResponse(LoginResultForError(response->GetType(), response->GetError()));
  return true;
}

bool RequestProcessor::HandleAuthenticateResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "RequestProcessor::HandleAuthenticateResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  if (!IsListedError(response->GetType(), response->GetError())) {
    Log(1, "%hs: unexpected server error [%d]", kName, response->GetError());
  }
  const int code = LoginResultForError(response->GetType(), response->GetError());
  if (callback_ == nullptr) return true;
  LoginLibrarySmartPtr<AuthenticateResponse> reply =
      LoginResponseCast<AuthenticateResponse>(response);
  // Both conditions are needed. A success whose body cannot be had as an AuthenticateResponse is
  // reported as kLoginResultServerError, so the callback does not get kLoginResultOk together with
  // null strings.
  if (code == kLoginResultOk && reply) {
    callback_->AuthenticateResponse(code, reply->GetAccountName().Utf8(), reply->GetToken().Utf8());
  } else {
    // An error made by the library itself has no body to read.
    callback_->AuthenticateResponse(code == kLoginResultOk ? kLoginResultServerError : code,
                                    nullptr, nullptr);
  }
  return true;
}

bool RequestProcessor::HandleReauthenticateResponse(const LoginServerResponsePtr& response) {
  static const char* const kName = "RequestProcessor::HandleReauthenticateResponse";
  if (!response) {
    Log(1, "%hs: response is null", kName);
    return false;
  }
  if (!IsListedError(response->GetType(), response->GetError())) {
    Log(1, "%hs: unexpected server error [%d]", kName, response->GetError());
  }
  if (callback_ != nullptr) {
    // Only the result is passed on. Unlike AUTHENTICATE, no account name or token goes to the
    // callback, so the body is not looked at.
    callback_->ReauthenticateResponse(
        LoginResultForError(response->GetType(), response->GetError()));
  }
  return true;
}

bool RequestProcessor::HandleGetServerListResponse(const LoginServerResponsePtr& response) {
  if (!response) {
    Log(1, "%hs: response is null", "RequestProcessor::HandleGetServerListResponse");
    return false;
  }
  const int code = LoginResultForError(response->GetType(), response->GetError());
  if (callback_ == nullptr) return true;
  LoginLibrarySmartPtr<GetServerListResponse> reply =
      LoginResponseCast<GetServerListResponse>(response);
  if (code == kLoginResultOk && reply) {
    // The caller may keep nothing of it past the call.
    ServerList copy(reply->GetServerList());
    callback_->GetServerListResponse(code, &copy);
  } else {
    // A success without a list becomes kLoginResultServerListFailed, while a real error keeps its
    // code. The callback can thus rely on a non-null list exactly when the code is kLoginResultOk.
    callback_->GetServerListResponse(code == kLoginResultOk ? kLoginResultServerListFailed : code,
                                     nullptr);
  }
  return true;
}

bool RequestProcessor::HandleGetCharacterSummariesResponse(const LoginServerResponsePtr& response) {
  if (!response) {
    Log(1, "%hs: response is null", "RequestProcessor::HandleGetCharacterSummariesResponse");
    return false;
  }
  const int code = LoginResultForError(response->GetType(), response->GetError());
  if (callback_ == nullptr) return true;
  LoginLibrarySmartPtr<GetCharacterSummariesResponse> reply =
      LoginResponseCast<GetCharacterSummariesResponse>(response);
  // An error answer made by the library carries an empty list.
  CharacterSummaryList empty;
  // Unlike the server list, this list is not null even on an error, and the code is passed on
  // unchanged beside it. The callback gets the reply's own list and not a copy, so `reply` has to
  // stay in scope until the call is over.
  CharacterSummaryList* list =
      reply ? const_cast<CharacterSummaryList*>(&reply->GetCharacterSummaryList()) : &empty;
  callback_->GetCharacterSummariesResponse(code, list);
  return true;
}

bool RequestProcessor::HandleRefreshAuthenticationResponse(const LoginServerResponsePtr& response) {
  if (!response) {
    Log(1, "%hs: response is null", "RequestProcessor::HandleRefreshAuthenticationResponse");
    return false;
  }
  if (callback_ != nullptr) {
    // LoginResultForError has no case for this type, so an error such as 9 falls to its default
    // and becomes kLoginResultServerError.
    callback_->RefreshAuthenticationResponse(
        LoginResultForError(response->GetType(), response->GetError()));
  }
  return true;
}

bool RequestProcessor::HandleLoginClearanceResponse(const LoginServerResponsePtr& response) {
  if (!response) {
    Log(1, "%hs: response is null", "RequestProcessor::HandleLoginClearanceResponse");
    return false;
  }
  if (callback_ != nullptr) {
    // Mapped through the default case as well: apart from success, a lost connection and a
    // time-out, the callback cannot tell one error from another.
    callback_->LoginClearanceResponse(
        LoginResultForError(response->GetType(), response->GetError()));
  }
  return true;
}

bool RequestProcessor::HandleGetProductAccountPropertyList(const LoginServerResponsePtr& response) {
  if (!response) {
    Log(1, "%hs: response is null", "RequestProcessor::HandleGetProductAccountPropertyList");
    return false;
  }
  const int code = LoginResultForError(response->GetType(), response->GetError());
  if (callback_ == nullptr) return true;
  LoginLibrarySmartPtr<GetProductAccountPropertyListResponse> reply =
      LoginResponseCast<GetProductAccountPropertyListResponse>(response);
  if (code == kLoginResultOk && reply) {
    ProductAccountPropertyList copy(reply->GetPropertyList());
    callback_->GetProductAccountPropertyListResponse(code, &copy);
  } else {
    // Follows the server list's rule: a success without a body turns into
    // kLoginResultPropertyListFailed, whereas a time-out, for example, stays
    // kLoginResultConnectionFailed.
    callback_->GetProductAccountPropertyListResponse(
        code == kLoginResultOk ? kLoginResultPropertyListFailed : code, nullptr);
  }
  return true;
}
