// The "login" resource module: authenticates the player against the login
// server before the main product is patched, asking the application for
// credentials through the status sink, turns the account's product
// properties into variables, and adds the account name and token to the
// game's launch arguments. It fetches nothing.
// Threading: PrePatch runs on the engine thread, HandleUIResponse on the
// application's, the login services are pumped and call back on the
// module's own thread, Cleanup on the thread that shuts the engine down,
// AbortAllRequests on the one that aborts it.
// Lock order: the credentials lock, the services lock, the result lock.
#ifndef TRELVAN_LOGIN_LOGIN_MODULE_H_
#define TRELVAN_LOGIN_LOGIN_MODULE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/patch_status.h"
#include "engine/resource/resource_module.h"
#include "foundation/condition.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"
#include "foundation/wide_string.h"
#include "login/library/login_services.h"

namespace DataIO {
class DataMemoryBuffer;
}

namespace ResourceSystem {

class LoginModule : public iModule,
                    public GenThread::iRunnable,
                    public ILoginServicesCallback,
                    public iEventNotifier {
 public:
  LoginModule();
  // Runs Cleanup when it has not run.
  ~LoginModule() override;
  LoginModule(const LoginModule&) = delete;
  LoginModule& operator=(const LoginModule&) = delete;

  // iModule.
  bool Initialize(XmlDocument* module) override;
  void Cleanup() override;
  bool PrePatch() override;
  bool PostPatch() override { return true; }
  void SetLogger(Logger::iLogger* logger) override { logger_ = logger; }
  const char16_t* GetName() override { return u"LOGIN"; }
  void HandleUIResponse(DataIO::iMemoryBuffer* buffer) override;
  void AddLaunchArguments(LaunchArguments* arguments) override;
  void SetVariables(PatchClient::iVariableStore* variables) override { variables_ = variables; }
  void SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask) override;
  void SetResponseQueue(ResponseQueue* queue) override { responseQueue_ = queue; }
  bool Submit(ResourceRequest*) override { return false; }
  bool SubmitFront(ResourceRequest*) override { return false; }
  // Ends a credentials prompt or a wait for the login server that PrePatch
  // is in (it returns false), and makes PrePatch give up at once until
  // ResumeRequests. Any thread. True.
  bool AbortAllRequests() override;
  bool ResumeRequests() override;
  void SetRepositories(const RepositoryList&) override {}
  void ClearRepositories() override {}
  void SetMemoryLimiter(iMemoryLimiter* limiter) override { memoryLimiter_ = limiter; }
  // The engine's events reach no module.
  iEventNotifier* GetEventNotifier() override { return nullptr; }

  // iEventNotifier: passes the event to the login server.
  bool EventNotify(uint32_t event, const char16_t* text) override;

  // GenThread::iRunnable: pumps the login services every 10 ms.
  void Run() override;

  // ILoginServicesCallback, on the module's thread (or inside a call that
  // the library answers at once).
  void OnAuthenticate(const char* accountName, const char* token) override;
  void OnFailure(int code) override;
  void OnReauthenticate() override {}
  void OnServerList(int, IServerList*) override {}
  void OnCharacterSummaries(int, ICharacterSummaryList*) override {}
  void OnLoginClearance(int) override {}
  void OnRefreshAuthentication(int) override {}
  void OnProductAccountPropertyList(int code, IProductAccountPropertyList* list) override;

 private:
  bool ReadLoginConfig();
  bool Authenticate();
  bool RetrieveProperties();
  void Report(const PatchStatus& status, uint64_t mask);
  // Reports state 12 with `error`.
  void ReportError(int32_t error);
  void DropCredentials();
  // Cleanup or an abort has ended the authentication.
  bool Stopping() const { return stop_ || aborted_; }
  // Shuts the services down and deletes them (under the services lock).
  void DestroyServices();

  template <typename... Args>
  void Log(int32_t level, const char* format, const Args&... args) {
    Logger::Log(logger_, level, format, args...);
  }

  Logger::iLogger* logger_ = nullptr;
  // Guards the services pointer: the engine thread calls into them while
  // the module's thread may be ending and destroying them.
  GenThread::Win32Mutex servicesLock_;
  ILoginServices* services_ = nullptr;
  ResponseQueue* responseQueue_ = nullptr;
  GenThread::Win32Mutex credentialsLock_;
  GenThread::Win32Condition credentialsCondition_;
  DataIO::DataMemoryBuffer* credentials_ = nullptr;
  PatchClient::iPatchStatusSink* sink_ = nullptr;
  uint64_t fieldMask_ = 0;
  iMemoryLimiter* memoryLimiter_ = nullptr;
  std::atomic<bool> stop_{false};
  // Set by AbortAllRequests, cleared by ResumeRequests.
  std::atomic<bool> aborted_{false};
  GenThread::Win32Mutex resultLock_;
  GenThread::Win32Condition resultCondition_;
  // Under resultLock_.
  WideString accountName_;
  WideString token_;
  uint32_t authenticationResult_ = 0;
  uint32_t propertyResult_ = 0;
  std::atomic<bool> authenticating_{false};
  bool preAuthenticate_ = false;
  // The login library's configuration text (UTF-8).
  std::string loginConfiguration_;
  PatchClient::iVariableStore* variables_ = nullptr;
  bool done_ = false;
  GenThread::iThread* thread_ = nullptr;
  bool cleanedUp_ = false;
};

// A new login module, owned by the caller (deleted through iModule).
iModule* CreateLoginModule();

// Adds "login" to the resource manager's module table; the application
// calls it once before the engine starts. False when the name is taken.
bool RegisterLoginModule();

}  // namespace ResourceSystem

#endif  // TRELVAN_LOGIN_LOGIN_MODULE_H_
