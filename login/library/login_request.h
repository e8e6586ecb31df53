// The requests of the login protocol, and the two internal ones (open and
// close a connection) that the network client carries out itself. Each
// request takes the next number of one process-wide sequence when it is
// made and packs itself into a frame's payload: the sequence number, then
// its body, big-endian.
// Threading: made on any thread; its fields are written before it is handed
// to another thread and only read afterwards (the time stamp of CONNECT is
// renewed by the network manager's side alone). Held only through counted
// handles, which may be dropped on any thread.
#ifndef TRELVAN_LOGIN_LIBRARY_LOGIN_REQUEST_H_
#define TRELVAN_LOGIN_LIBRARY_LOGIN_REQUEST_H_

#include <cstdint>
#include <string>

#include "foundation/wide_string.h"
#include "login/library/login_library_object.h"
#include "login/library/login_message_types.h"

namespace DataIO {
class iDataSerializer;
class iMemoryBuffer;
class DataMemoryBuffer;
}  // namespace DataIO

class LoginServerRequest : public LoginLibrarySmartPtrObject {
 public:
  // Takes the next sequence number; the time stamp is the wall clock's
  // seconds now. A plain request of type kLoginRequestRefreshAuthentication
  // is made directly with this constructor.
  explicit LoginServerRequest(uint32_t type);
  ~LoginServerRequest() override;

  uint32_t GetType() const { return type_; }
  uint32_t GetSequence() const { return sequence_; }
  int64_t GetTimestamp() const { return timestamp_; }
  void SetTimestamp(int64_t seconds) { timestamp_ = seconds; }

  // Writes the payload into `serializer`, which must be set big-endian. The
  // base writes the sequence number alone. False at the first write that
  // fails, for a null serializer and for type 0; what was written stays.
  virtual bool Pack(DataIO::iDataSerializer* serializer);

 private:
  const uint32_t type_;
  const uint32_t sequence_;
  int64_t timestamp_;
};

using LoginServerRequestPtr = LoginLibrarySmartPtr<LoginServerRequest>;

// Returns a handle of `request` as `T` when it is one, else an empty handle.
template <typename T>
LoginLibrarySmartPtr<T> LoginRequestCast(const LoginServerRequestPtr& request) {
  return LoginLibrarySmartPtr<T>(dynamic_cast<T*>(request.Get()));
}

// Internal: open a TCP connection to one login server, then send the pending
// CONNECT request on it.
class OpenConnectionRequest : public LoginServerRequest {
 public:
  // `address` is a dotted IPv4 address or a host name, handed to the
  // connection unchanged.
  OpenConnectionRequest(const std::string& address, uint16_t port,
                        const LoginServerRequestPtr& pending);

  const std::string& GetAddress() const { return address_; }
  uint16_t GetPort() const { return port_; }
  const LoginServerRequestPtr& GetPendingRequest() const { return pending_; }
  // Drops the pending request (once CONNECT is answered, or to resend it
  // elsewhere).
  void ClearPendingRequest() { pending_.Reset(); }

 private:
  const std::string address_;
  const uint16_t port_;
  LoginServerRequestPtr pending_;
};

// Internal: close the connection that an open request opened.
class CloseConnectionRequest : public LoginServerRequest {
 public:
  explicit CloseConnectionRequest(const LoginLibrarySmartPtr<OpenConnectionRequest>& connection);

  const LoginLibrarySmartPtr<OpenConnectionRequest>& GetConnection() const { return connection_; }

 private:
  LoginLibrarySmartPtr<OpenConnectionRequest> connection_;
};

// CONNECT: two fixed values the server expects.
class ConnectRequest : public LoginServerRequest {
 public:
  ConnectRequest();
  bool Pack(DataIO::iDataSerializer* serializer) override;

 private:
  const uint16_t firstValue_;
  const uint32_t secondValue_;
};

// AUTHENTICATE: the caller's credential bytes, sent unchanged as one blob.
class AuthenticateRequest : public LoginServerRequest {
 public:
  // Copies `length` bytes at `bytes` (null or 0: an empty blob).
  AuthenticateRequest(const void* bytes, uint32_t length);
  // Copies the buffer's bytes (null: an empty blob).
  explicit AuthenticateRequest(DataIO::iMemoryBuffer* credentials);
  // Overwrites the copy before freeing it.
  ~AuthenticateRequest() override;

  DataIO::iMemoryBuffer* GetCredentials() const;
  bool Pack(DataIO::iDataSerializer* serializer) override;

 private:
  DataIO::DataMemoryBuffer* credentials_;
};

// REAUTHENTICATE: the account name and token of an earlier authentication.
class ReauthenticateRequest : public LoginServerRequest {
 public:
  ReauthenticateRequest(const WideString& accountName, const WideString& token);

  const WideString& GetAccountName() const { return accountName_; }
  const WideString& GetToken() const { return token_; }
  bool Pack(DataIO::iDataSerializer* serializer) override;

 private:
  const WideString accountName_;
  const WideString token_;
};

class GetServerListRequest : public LoginServerRequest {
 public:
  GetServerListRequest() : LoginServerRequest(kLoginRequestGetServerList) {}
};

class GetCharacterSummariesRequest : public LoginServerRequest {
 public:
  GetCharacterSummariesRequest() : LoginServerRequest(kLoginRequestGetCharacterSummaries) {}
};

class ServerLoginClearanceRequest : public LoginServerRequest {
 public:
  explicit ServerLoginClearanceRequest(uint16_t serverId);

  uint16_t GetServerId() const { return serverId_; }
  bool Pack(DataIO::iDataSerializer* serializer) override;

 private:
  const uint16_t serverId_;
};

class GetProductAccountPropertyListRequest : public LoginServerRequest {
 public:
  GetProductAccountPropertyListRequest()
      : LoginServerRequest(kLoginRequestGetProductAccountPropertyList) {}
};

// EVENTNOTIFY: a notice to the server that gets no answer.
class EventNotify : public LoginServerRequest {
 public:
  // A null text is stored as the empty text.
  EventNotify(uint32_t eventId, const char16_t* text);

  uint32_t GetEventId() const { return eventId_; }
  const WideString& GetText() const { return text_; }
  bool Pack(DataIO::iDataSerializer* serializer) override;

 private:
  const uint32_t eventId_;
  WideString text_;
};

#endif  // TRELVAN_LOGIN_LIBRARY_LOGIN_REQUEST_H_
