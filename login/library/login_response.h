// The responses of the login library: replies parsed from the login server's
// frames, and the answers the library makes itself (connection opened or
// closed, connection lost, time-out). A reply's payload is its request's
// sequence number, a 16-bit error and the body, big-endian; the body is
// there whatever the error.
// Threading: a response's fields are written before it is handed to another
// thread and only read afterwards. Held only through counted handles, which
// may be dropped on any thread.
#ifndef TRELVAN_LOGIN_LIBRARY_LOGIN_RESPONSE_H_
#define TRELVAN_LOGIN_LIBRARY_LOGIN_RESPONSE_H_

#include <cstdint>

#include "foundation/wide_string.h"
#include "login/library/character_summary_list.h"
#include "login/library/login_library_object.h"
#include "login/library/login_message_types.h"
#include "login/library/login_request.h"
#include "login/library/product_account_property_list.h"
#include "login/library/server_list.h"

namespace DataIO {
class iDataSerializer;
}

class LoginServerResponse : public LoginLibrarySmartPtrObject {
 public:
  // Sequence 0, error kLoginErrorUnset, no request. Types 8 and 9 are
  // plain responses made directly with this constructor.
  explicit LoginServerResponse(uint32_t type);
  ~LoginServerResponse() override;

  uint32_t GetType() const { return type_; }
  uint32_t GetSequence() const { return sequence_; }
  void SetSequence(uint32_t sequence) { sequence_ = sequence; }
  uint32_t GetError() const { return error_; }
  void SetError(uint32_t error) { error_ = error; }
  // The request it answers; empty until matched.
  const LoginServerRequestPtr& GetRequest() const { return request_; }
  void SetRequest(const LoginServerRequestPtr& request) { request_ = request; }

  // Reads the payload from `serializer`, which must be set big-endian: the
  // 32-bit sequence number, the 16-bit error, then the body. False at the
  // first read that runs past the payload, and for a null serializer; the
  // response is then to be dropped whole.
  virtual bool Parse(DataIO::iDataSerializer* serializer);

 private:
  const uint32_t type_;
  uint32_t sequence_;
  uint32_t error_;
  LoginServerRequestPtr request_;
};

using LoginServerResponsePtr = LoginLibrarySmartPtr<LoginServerResponse>;

// Returns a handle of `response` as `T` when it is one, else an empty handle.
template <typename T>
LoginLibrarySmartPtr<T> LoginResponseCast(const LoginServerResponsePtr& response) {
  return LoginLibrarySmartPtr<T>(dynamic_cast<T*>(response.Get()));
}

// Made by the network client when a connection has opened.
class OpenConnectionResponse : public LoginServerResponse {
 public:
  OpenConnectionResponse() : LoginServerResponse(kLoginResponseOpenConnection) {}
};

// Made by the network client when a connection has closed or failed.
class CloseConnectionResponse : public LoginServerResponse {
 public:
  CloseConnectionResponse() : LoginServerResponse(kLoginResponseCloseConnection) {}
};

class ConnectResponse : public LoginServerResponse {
 public:
  ConnectResponse() : LoginServerResponse(kLoginResponseConnect) {}
  // Body: one 32-bit value the library does not use.
  bool Parse(DataIO::iDataSerializer* serializer) override;
  uint32_t GetValue() const { return value_; }

 private:
  uint32_t value_ = 0;
};

class AuthenticateResponse : public LoginServerResponse {
 public:
  AuthenticateResponse() : LoginServerResponse(kLoginResponseAuthenticate) {}
  // Body: the account name and the token.
  bool Parse(DataIO::iDataSerializer* serializer) override;
  const WideString& GetAccountName() const { return accountName_; }
  const WideString& GetToken() const { return token_; }

 private:
  WideString accountName_;
  WideString token_;
};

class ReauthenticateResponse : public LoginServerResponse {
 public:
  ReauthenticateResponse() : LoginServerResponse(kLoginResponseReauthenticate) {}
};

class GetServerListResponse : public LoginServerResponse {
 public:
  GetServerListResponse() : LoginServerResponse(kLoginResponseGetServerList) {}
  bool Parse(DataIO::iDataSerializer* serializer) override;
  const ServerList& GetServerList() const { return serverList_; }

 private:
  ServerList serverList_;
};

class GetCharacterSummariesResponse : public LoginServerResponse {
 public:
  GetCharacterSummariesResponse() : LoginServerResponse(kLoginResponseGetCharacterSummaries) {}
  bool Parse(DataIO::iDataSerializer* serializer) override;
  const CharacterSummaryList& GetCharacterSummaryList() const { return summaries_; }

 private:
  CharacterSummaryList summaries_;
};

class GetProductAccountPropertyListResponse : public LoginServerResponse {
 public:
  GetProductAccountPropertyListResponse()
      : LoginServerResponse(kLoginResponseGetProductAccountPropertyList) {}
  bool Parse(DataIO::iDataSerializer* serializer) override;
  const ProductAccountPropertyList& GetPropertyList() const { return properties_; }

 private:
  ProductAccountPropertyList properties_;
};

// Stores in *handle a new response of the class that answers `type`
// (sequence 0, error kLoginErrorUnset, no request). False, with *handle
// emptied, for a type no response exists for; false for a null handle.
bool CreateResponse(LoginServerResponsePtr* handle, uint32_t type);

#endif  // TRELVAN_LOGIN_LIBRARY_LOGIN_RESPONSE_H_
