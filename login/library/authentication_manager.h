// What the login library knows about the player's authentication: the
// credential bytes of the last Authenticate, the account name and token of
// a token authentication, and the state (idle, authenticating,
// authenticated).
// Threading: the state is changed under the manager's own lock from any
// thread; the credentials, name and token are written by a facade call
// before the request that reads them is queued, and read under the login
// services' lock.
#ifndef TRELVAN_LOGIN_LIBRARY_AUTHENTICATION_MANAGER_H_
#define TRELVAN_LOGIN_LIBRARY_AUTHENTICATION_MANAGER_H_

#include <cstdint>

#include "foundation/logger.h"
#include "foundation/mutex.h"
#include "foundation/wide_string.h"
#include "login/library/login_library_config.h"
#include "login/library/login_library_object.h"

namespace DataIO {
class DataMemoryBuffer;
class iMemoryBuffer;
}  // namespace DataIO

enum AuthenticationState : int32_t {
  kAuthenticationIdle = 0,
  kAuthenticating = 1,
  kAuthenticated = 2,
};

class AuthenticationManager : public LoginLibraryObject {
 public:
  // `logger` (may be null) must outlive the manager.
  explicit AuthenticationManager(Logger::iLogger* logger);
  // Overwrites the credential copy before freeing it.
  ~AuthenticationManager() override;
  AuthenticationManager(const AuthenticationManager&) = delete;
  AuthenticationManager& operator=(const AuthenticationManager&) = delete;

  void SetConfig(LoginLibraryConfig* config) { config_ = config; }

  // Replaces the credential copy with `length` bytes at `bytes`. False for
  // null bytes or length 0 (the old copy stays).
  bool SetCredentials(const void* bytes, uint16_t length);
  // The copy, owned by the manager; null before the first SetCredentials.
  DataIO::iMemoryBuffer* GetCredentials();

  void SetAccountName(const WideString& name) { accountName_ = name; }
  const WideString& GetAccountName() const { return accountName_; }
  void SetToken(const WideString& token) { token_ = token; }
  const WideString& GetToken() const { return token_; }

  // Idle -> authenticating; false in any other state.
  bool BeginAuthentication();
  // Authenticating -> authenticated; false in any other state.
  bool SetAuthenticated();
  // Any state -> idle.
  void ResetState();
  int32_t GetState();

 private:
  void WipeCredentials();

  Logger::iLogger* const logger_;
  LoginLibraryConfig* config_ = nullptr;
  DataIO::DataMemoryBuffer* credentials_ = nullptr;
  WideString accountName_;
  WideString token_;
  GenThread::Win32Mutex lock_;
  int32_t state_ = kAuthenticationIdle;
};

#endif  // TRELVAN_LOGIN_LIBRARY_AUTHENTICATION_MANAGER_H_
