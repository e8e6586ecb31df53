// The login library's whole public surface: a process-wide threading
// switch, the factory of the login services, the interface the caller
// drives and the callback through which every asynchronous result comes
// back.
// Threading: the services may be called from several threads; each call
// and each Update holds the services' own recursive lock, so callbacks run
// with it held (on the thread that calls Update, or inside the call that
// caused an answer made at once) and may call back into the services.
#ifndef TRELVAN_LOGIN_LIBRARY_LOGIN_SERVICES_H_
#define TRELVAN_LOGIN_LIBRARY_LOGIN_SERVICES_H_

#include <cstdint>

#include "foundation/logger.h"
#include "login/library/character_summary_list.h"
#include "login/library/product_account_property_list.h"
#include "login/library/server_list.h"

namespace DataIO {
class DataSerializerBuffer;
}

// Facade result codes.
enum LoginServicesResult : int {
  kLoginServicesOk = 0,
  kLoginServicesNotInitialized = 1,
  kLoginServicesBadArgument = 2,
  kLoginServicesInitializeFailed = 3,
  kLoginServicesCannotQueue = 4,
  kLoginServicesAuthenticationBusy = 15,
};

// Implemented by the caller; never deleted by the library. Texts and lists
// are valid only during the call.
class ILoginServicesCallback {
 public:
  virtual ~ILoginServicesCallback();
  virtual void OnAuthenticate(const char* accountName, const char* token) = 0;
  virtual void OnFailure(int code) = 0;
  virtual void OnReauthenticate() = 0;
  virtual void OnServerList(int code, IServerList* list) = 0;
  virtual void OnCharacterSummaries(int code, ICharacterSummaryList* list) = 0;
  virtual void OnLoginClearance(int code) = 0;
  virtual void OnRefreshAuthentication(int code) = 0;
  virtual void OnProductAccountPropertyList(int code, IProductAccountPropertyList* list) = 0;
};

class ILoginServices {
 public:
  // Deletes the services; Shutdown comes first.
  virtual ~ILoginServices();

  // Parses the configuration (UTF-8, NUL-terminated) and sets up the
  // network. 0; 2 for a null text; 3 when the text does not parse or the
  // network cannot be set up.
  virtual int InitializeXml(const char* text) = 0;
  // One turn: the network pump (non-threaded mode), at most one response
  // processed and at most one time-out answered. 0, or 1 when not
  // initialized.
  virtual int Update(uint32_t milliseconds) = 0;
  // Stops the network and drops every queued and outstanding request
  // without answering it. Always 0.
  virtual int Shutdown() = 0;
  // The server accepted CONNECT on the open connection.
  virtual bool IsConnected() = 0;
  // The name and password as a credential blob (two 32-bit little-endian
  // lengths, each followed by UTF-8 bytes; null text: length 0), owned by
  // the caller; null on failure. Needs no initialization.
  virtual DataIO::DataSerializerBuffer* CreateCredentials(const char* name,
                                                          const char* password) = 0;
  // Starts a full authentication with `length` bytes at `data`, sent
  // unchanged. 0 (answer through OnAuthenticate or OnFailure), 1, 2 for
  // null or empty data, 4 when it cannot start, 15 while an authentication
  // is under way or complete.
  virtual int Authenticate(const void* data, uint16_t length) = 0;
  // As Authenticate, with the account name and token of an earlier
  // authentication (answer through OnReauthenticate or OnFailure).
  virtual int AuthenticateWithToken(const char* accountName, const char* token) = 0;
  // The asynchronous requests: 0 (answer through the callback, possibly
  // before the call returns), 1, or 4 when the request cannot be made.
  virtual int GetServerList() = 0;
  virtual int GetCharacterSummaries() = 0;
  // A server id of 0 gives 4.
  virtual int RequestLoginClearance(uint16_t serverId) = 0;
  virtual int RefreshAuthentication() = 0;
  virtual int GetProductAccountPropertyList() = 0;
  // A notice without an answer, sent once a connection is open. 0, 1, 4.
  virtual int SendEventNotification(uint32_t eventId, const char16_t* text) = 0;
};

namespace LoginService {

// The process-wide threading switch (initially off): on, the network client
// runs a worker of its own; off, the caller's Update drives the network.
// Set before InitializeXml and left alone while services exist.
void SetThreaded(bool threaded);
bool IsThreaded();

// New services for `callback` and `logger` (neither owned; both must
// outlive the services). Null when either is null. The caller owns the
// result and deletes it after Shutdown.
ILoginServices* CreateLoginServices(ILoginServicesCallback* callback, Logger::iLogger* logger);

}  // namespace LoginService

#endif  // TRELVAN_LOGIN_LIBRARY_LOGIN_SERVICES_H_
