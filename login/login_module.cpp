/*
 * Runs the login library on a pump thread and lets the patch sequence wait for its answers.
 * PrePatch prompts through the status sink, sleeps until HandleUIResponse delivers credentials,
 * sends them and sleeps again until a callback stores the result; it then fetches the account
 * properties the same way. credentialsLock_ guards the pending credentials, servicesLock_ the
 * library object, and resultLock_ the results, account name and token. Callbacks can arrive while
 * servicesLock_ is held and then take resultLock_, so code here must not ask for servicesLock_
 * while holding resultLock_.
 */
#include "login/login_module.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/yav_archive.h"
#include "engine/resource/module_factory.h"
#include "engine/variable_store.h"
#include "foundation/base64.h"
#include "foundation/logger.h"
#include "foundation/memory_buffer.h"
#include "foundation/xml_document.h"

namespace ResourceSystem {

namespace {

// The entry of "patch.yav" that holds the login library's configuration.
constexpr uint32_t kConfigIdHigh = 0x504FD925;
constexpr uint32_t kConfigIdLow = 0xD10F854D;

constexpr int kAttempts = 3;
constexpr uint32_t kPumpMs = 10;
// 500 checks of 10 ms are about 5 seconds. The limit decides when a warning is logged; the wait
// itself goes on until the thread ends.
constexpr int kThreadStopChecks = 500;
// About 1 second at 10 ms a check, again only up to the warning.
constexpr int kAuthenticationStopChecks = 100;

// kResultNone means that no answer has come yet; the waiter tests for it before it sleeps.
enum AuthenticationResult : uint32_t {
  kResultNone = 0,
  kResultAuthenticated = 1,
  kResultFailed = 2,
  kResultTerminated = 3,
  kResultSuspended = 4,
  kResultExpired = 5,
};

enum PropertyResult : uint32_t {
  kPropertiesNone = 0,
  kPropertiesReceived = 1,
  kPropertiesFailed = 2,
};

constexpr uint64_t kMaskCredentialsPrompt =
    PatchClient::kFieldCredentialsNeeded | PatchClient::kFieldErrorCode;
constexpr uint64_t kMaskError = PatchClient::kFieldState | PatchClient::kFieldErrorCode;

// Login error codes of the status record.
constexpr int32_t kErrorLoginFailed = 19;
constexpr int32_t kErrorAccountTerminated = 20;
constexpr int32_t kErrorAccountSuspended = 21;
constexpr int32_t kErrorSubscriptionExpired = 22;
constexpr int32_t kErrorLoginRequest = 23;

// Overwrites a buffer's bytes, so that a password does not linger in freed
// memory.
void Wipe(DataIO::iMemoryBuffer* buffer) {
  if (buffer == nullptr || buffer->GetData() == nullptr) return;
  // volatile keeps the compiler from dropping writes to memory that is about to be freed.
  volatile uint8_t* bytes = buffer->GetData();
  for (int64_t i = 0; i < buffer->GetSize(); ++i) bytes[i] = 0;
}

}  // namespace

LoginModule::LoginModule()
    : credentialsCondition_(&credentialsLock_), resultCondition_(&resultLock_) {}

// The later steps also cover a module whose Initialize failed or never ran; DestroyServices does
// nothing once the services are gone.
LoginModule::~LoginModule() {
  if (!cleanedUp_) Cleanup();
  DestroyServices();
  DropCredentials();
}

bool LoginModule::Initialize(XmlDocument* module) {
  if (module != nullptr) {
    // The position is restored afterwards, so the caller's place in the document does not move.
    const XmlDocument::Position position = module->GetPosition();
    // The presence of the element is enough, its content is not read. Without it PrePatch succeeds
    // at once and never prompts.
    if (module->ToChild("PreAuth")) preAuthenticate_ = true;
    module->SetPosition(position);
  }
  if (!ReadLoginConfig()) {
    Log(0, "Failed to read login module config.");
    return false;
  }
  LoginService::SetThreaded(true);
  ILoginServices* services = LoginService::CreateLoginServices(this, logger_);
  if (services == nullptr) {
    Log(0, "Failed to create login module.");
    return false;
  }
  {
    GenThread::AutoMutex lock(&servicesLock_);
    services_ = services;
  }
  if (services->InitializeXml(loginConfiguration_.c_str()) != kLoginServicesOk) {
    DestroyServices();
    Log(0, "Failed to initialize login module.");
    return false;
  }
  // Must come before the thread starts, since Run tests the flag first and would end immediately.
  stop_ = false;
  thread_ = GenThread::CreateWin32Thread(this);
  if (thread_ == nullptr) {
    DestroyServices();
    Log(0, "Failed to create login module thread.");
    return false;
  }
  return true;
}

bool LoginModule::ReadLoginConfig() {
  std::unique_ptr<YAV::iYavArchive> archive(
      YAV::OpenYavArchive(WideString(u"patch.yav"), 0, nullptr));
  if (!archive) return false;
  std::unique_ptr<DataIO::iMemoryBuffer> entry(archive->ReadFile(kConfigIdHigh, kConfigIdLow));
  archive.reset();
  if (!entry) return false;
  const char* bytes = reinterpret_cast<const char*>(entry->GetData());
  // An entry without data gives an empty text and still counts as read; it is then up to the
  // library's initialization to accept or refuse it.
  loginConfiguration_.assign(bytes != nullptr ? bytes : "",
                             bytes != nullptr ? static_cast<size_t>(entry->GetSize()) : 0);
  // The text ends at its first NUL, as the library reads it.
  loginConfiguration_.resize(std::strlen(loginConfiguration_.c_str()));
  return true;
}

// Shutdown and deletion happen under the lock, so a thread that takes it sees either working
// services or null.
void LoginModule::DestroyServices() {
  GenThread::AutoMutex lock(&servicesLock_);
  if (services_ == nullptr) return;
  services_->Shutdown();
  delete services_;
  services_ = nullptr;
}

// The lock is released for the sleep, which gives Authenticate, RetrieveProperties and EventNotify
// their chance to use the services between two updates.
void LoginModule::Run() {
  while (!stop_) {
    {
      GenThread::AutoMutex lock(&servicesLock_);
      if (services_ != nullptr) services_->Update(kPumpMs);
    }
    GenThread::SleepMs(kPumpMs);
  }
  // The pump thread takes the services down itself as its last act, so once it has been joined
  // services_ is null.
  DestroyServices();
}

void LoginModule::Cleanup() {
  cleanedUp_ = true;
  Log(4, "Login Module shutting down..");
  stop_ = true;
  {
    GenThread::AutoMutex lock(&resultLock_);
    // With a result other than kResultNone, a waiter in Authenticate that has not gone to sleep
    // yet does not do so.
    authenticationResult_ = kResultFailed;
  }
  credentialsCondition_.Signal();
  resultCondition_.Signal();
  // The thread goes first: with it go the services, so an authentication still under way can send
  // nothing more and fails at its next request.
  if (thread_ != nullptr) {
    int checks = 0;
    while (thread_->IsRunning() && checks < kThreadStopChecks) {
      GenThread::SleepMs(10);
      ++checks;
    }
    if (thread_->IsRunning()) Log(1, "Failed to shut down Login Module processing thread");
    // The thread uses this module until it ends.
    thread_->Join();
    delete thread_;
    thread_ = nullptr;
  }
  int checks = 0;
  // Signals are repeated because PrePatch has several places to sleep, for credentials and for
  // each answer.
  while (authenticating_ && checks < kAuthenticationStopChecks) {
    credentialsCondition_.Signal();
    resultCondition_.Signal();
    GenThread::SleepMs(10);
    ++checks;
  }
  if (authenticating_) {
    Log(1, "Failed to abort authentication wait");
    // PrePatch wakes at every signal and finds stop set; the module must
    // not go while it still runs.
    while (authenticating_) {
      credentialsCondition_.Signal();
      resultCondition_.Signal();
      GenThread::SleepMs(10);
    }
  }
}

// Unlike Cleanup this leaves the pump thread and the services running. The flag stays set until
// ResumeRequests clears it.
bool LoginModule::AbortAllRequests() {
  aborted_ = true;
  // Each waiter checks the flag under its lock before it waits, and Signal
  // takes that lock: the wake-up cannot fall between the two.
  credentialsCondition_.Signal();
  resultCondition_.Signal();
  return true;
}

bool LoginModule::ResumeRequests() {
  aborted_ = false;
  return true;
}

void LoginModule::SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask) {
  sink_ = sink;
  fieldMask_ = mask;
}

// Without a sink reports are dropped and the login goes on.
void LoginModule::Report(const PatchStatus& status, uint64_t mask) {
  if (sink_ != nullptr) sink_->updateStatus(status, mask);
}

void LoginModule::ReportError(int32_t error) {
  PatchStatus status;
  status.state = PatchClient::kStateError;
  status.errorCode = error;
  Report(status, kMaskError);
}

void LoginModule::DropCredentials() {
  GenThread::AutoMutex lock(&credentialsLock_);
  Wipe(credentials_);
  delete credentials_;
  credentials_ = nullptr;
}

// The caller keeps its buffer; a copy is stored. An earlier answer not yet used is wiped and
// replaced, so the last one counts.
void LoginModule::HandleUIResponse(DataIO::iMemoryBuffer* buffer) {
  if (buffer == nullptr) return;
  GenThread::AutoMutex lock(&credentialsLock_);
  // A negative size is taken as 0. The empty copy is still an answer: Authenticate passes it to
  // the library instead of treating it as missing.
  const int64_t size = buffer->GetSize() > 0 ? buffer->GetSize() : 0;
  DataIO::DataMemoryBuffer* copy = new DataIO::DataMemoryBuffer(size);
  if (size > 0 && buffer->GetData() != nullptr)
    std::memcpy(copy->GetData(), buffer->GetData(), static_cast<size_t>(size));
  Wipe(credentials_);
  delete credentials_;
  credentials_ = copy;
  credentialsCondition_.Signal();
}

// After one full success later calls return true without prompting. A failure leaves done_ unset,
// so the next call starts over.
bool LoginModule::PrePatch() {
  if (!preAuthenticate_ || done_) return true;
  // Cleanup waits for this flag to drop before the module may be destroyed, so it is cleared after
  // the last use of the other members.
  authenticating_ = true;
  const bool ok = Authenticate() && RetrieveProperties();
  if (ok) done_ = true;
  authenticating_ = false;
  return ok;
}

// Makes up to kAttempts rounds of prompt, credentials, request and result. Refusals by the server
// lead to another round, while a failed send or missing credentials end the login at once.
bool LoginModule::Authenticate() {
  PatchStatus r;
  r.errorCode = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    {
      // Held while the answer is awaited and sent; waiting releases it.
      GenThread::AutoMutex credentials(&credentialsLock_);
      if (Stopping()) break;
      r.credentialsNeeded = true;
      // The error code set by the previous round goes out with the new prompt: after a suspended
      // account the second prompt carries 21.
      Report(r, kMaskCredentialsPrompt);
      const bool woken = credentialsCondition_.Wait();
      if (!woken) {
        Log(1, "Login authentication aborted.");
        r.state = PatchClient::kStateError;
        r.errorCode = PatchClient::kErrorAborted;
        Report(r, kMaskError);
        return false;
      }
      if (Stopping()) {
        Log(2, "Authentication aborted due to shutdown.");
        return false;
      }
      r.errorCode = 0;
      // Takes the previous round's error off the display while the new answer is being checked.
      Report(r, PatchClient::kFieldErrorCode);
      if (credentials_ == nullptr) {
        Log(1, "Login authentication NULL.");
        r.state = PatchClient::kStateError;
        r.errorCode = PatchClient::kErrorAborted;
        Report(r, kMaskError);
        return false;
      }
      {
        // Reset before sending, because the answer may arrive inside the Authenticate call itself
        // and a later reset would erase it. The block ends here so that resultLock_ is free before
        // servicesLock_ is taken.
        GenThread::AutoMutex lock(&resultLock_);
        authenticationResult_ = kResultNone;
      }
      // Stays as it is when the services are gone, which leads to the failed-send branch below.
      int code = kLoginServicesNotInitialized;
      {
        GenThread::AutoMutex lock(&servicesLock_);
        const int64_t size = credentials_->GetSize();
        // A blob longer than the protocol's 16-bit length is refused, not cut.
        if (size > 0xFFFF) {
          code = kLoginServicesBadArgument;
        } else if (services_ != nullptr) {
          code = services_->Authenticate(credentials_->GetData(), static_cast<uint16_t>(size));
        }
      }
      // Each answer is used once; the library keeps its own copy.
      Wipe(credentials_);
      delete credentials_;
      credentials_ = nullptr;
      if (code == kLoginServicesBadArgument) {
        Log(2, "Invalid username or password entry.");
        r.errorCode = 0;
        // A refused entry uses up an attempt, so three in a row end with kErrorLoginFailed.
        continue;
      }
      if (code != kLoginServicesOk) {
        Log(1, "Failed to send authentication request.");
        r.state = PatchClient::kStateError;
        r.errorCode = kErrorLoginRequest;
        Report(r, kMaskError);
        return false;
      }
    }
    GenThread::AutoMutex lock(&resultLock_);
    // An answer that is already in skips the wait; its signal has passed and would not come again.
    // credentialsLock_ is free by now, so the UI is not blocked while the server is awaited.
    if (authenticationResult_ == kResultNone && !Stopping()) resultCondition_.Wait();
    // A quit while the server has not answered (or never will) is no
    // failed attempt.
    if (aborted_) break;
    // An authenticated result with an empty token is no success; it falls to the default case and
    // counts as a failed try.
    if (authenticationResult_ == kResultAuthenticated && token_.Length() > 0 && !stop_) {
      Log(3, "Successful authentication with login server.");
      return true;
    }
    switch (authenticationResult_) {
      case kResultTerminated:
        Log(1, "Authentication failed: Account Terminated.");
        r.errorCode = kErrorAccountTerminated;
        break;
      case kResultSuspended:
        Log(1, "Authentication failed: Account Suspended.");
        r.errorCode = kErrorAccountSuspended;
        break;
      case kResultExpired:
        Log(1, "Authentication failed: Account subscription has expired.");
        r.errorCode = kErrorSubscriptionExpired;
        break;
      default:
        Log(2, "Authentication failed, retrying...");
        r.errorCode = 0;
        break;
    }
  }
  if (Stopping()) {
    Log(2, "Authentication aborted due to shutdown.");
    return false;
  }
  Log(1, "Authentication failed after multiple retries.");
  // Replaces the specific code of the last round: three refusals for a suspended account end with
  // 19, not 21.
  ReportError(kErrorLoginFailed);
  return false;
}

bool LoginModule::RetrieveProperties() {
  if (Stopping()) return false;
  {
    // As in Authenticate, reset before the request and released before servicesLock_ is taken.
    GenThread::AutoMutex lock(&resultLock_);
    propertyResult_ = kPropertiesNone;
  }
  int code = kLoginServicesNotInitialized;
  {
    GenThread::AutoMutex lock(&servicesLock_);
    if (services_ != nullptr) code = services_->GetProductAccountPropertyList();
  }
  if (code != kLoginServicesOk) {
    Log(1, "Failed to send property request.");
    ReportError(kErrorLoginRequest);
    return false;
  }
  bool received;
  {
    GenThread::AutoMutex lock(&resultLock_);
    if (propertyResult_ == kPropertiesNone && !Stopping()) resultCondition_.Wait();
    // Copied under the lock, so that logging and reporting run without it.
    received = propertyResult_ == kPropertiesReceived;
  }
  if (received) return true;
  if (aborted_) {
    // A quit, not a failure to show.
    Log(2, "Authentication aborted due to shutdown.");
    return false;
  }
  Log(1, "Property retrieval failed.");
  ReportError(kErrorLoginRequest);
  return false;
}

// Result, name and token change under one hold of the lock, so a woken waiter never sees the
// result without its token. The texts are converted into own strings because they need not outlive
// the call.
void LoginModule::OnAuthenticate(const char* accountName, const char* token) {
  GenThread::AutoMutex lock(&resultLock_);
  authenticationResult_ = kResultAuthenticated;
  accountName_ = WideString(accountName);
  token_ = WideString(token);
  resultCondition_.Signal();
}

void LoginModule::OnFailure(int code) {
  GenThread::AutoMutex lock(&resultLock_);
  // The numbers are kLoginResultAccountTerminated, kLoginResultAccountSuspended and
  // kLoginResultSubscriptionExpired; other codes become a plain failure.
  switch (code) {
    case 12: authenticationResult_ = kResultTerminated; break;
    case 13: authenticationResult_ = kResultSuspended; break;
    case 14: authenticationResult_ = kResultExpired; break;
    default: authenticationResult_ = kResultFailed; break;
  }
  resultCondition_.Signal();
}

void LoginModule::OnProductAccountPropertyList(int code, IProductAccountPropertyList* list) {
  GenThread::AutoMutex lock(&resultLock_);
  if (code != 0) {
    propertyResult_ = kPropertiesFailed;
  } else {
    // Property 7 with value 2 is stored as "account.property.index.7" = "2". A null or empty list
    // with code 0 still counts as received.
    for (uint32_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
      const IProductAccountProperty* property = list->GetProperty(i);
      if (property == nullptr || variables_ == nullptr) continue;
      const std::string name = "account.property.index." + std::to_string(property->GetId());
      const std::string value = std::to_string(property->GetValue());
      variables_->set(WideString(name.c_str()).Text(), WideString(value.c_str()).Text());
    }
    propertyResult_ = kPropertiesReceived;
  }
  resultCondition_.Signal();
}

// Adds nothing unless both name and token are known, so the two arguments go together. The name
// travels as Base64 of its UTF-8 bytes ("abc" becomes "YWJj"), the token unchanged.
void LoginModule::AddLaunchArguments(LaunchArguments* arguments) {
  if (arguments == nullptr) return;
  GenThread::AutoMutex lock(&resultLock_);
  if (accountName_.Length() == 0 || token_.Length() == 0) return;
  const char* name = accountName_.Utf8();
  const size_t length = std::strlen(name);
  size_t capacity = Base64EncodedSize(length);
  std::vector<char> encoded(capacity);
  if (!Base64Encode(name, length, encoded.data(), &capacity)) return;
  arguments->insert({WideString(u"--acctname"), WideString(encoded.data())});
  arguments->insert({WideString(u"--authtoken"), token_});
}

bool LoginModule::EventNotify(uint32_t event, const char16_t* text) {
  static const char* const kName = "ResourceSystem::LoginModule::EventNotify";
  // Held through the send, so the pump thread cannot delete the services in the middle of it.
  GenThread::AutoMutex lock(&servicesLock_);
  if (services_ == nullptr) {
    Log(2, "%hs: Login services not initialized.", kName);
    return false;
  }
  const int result = services_->SendEventNotification(event, text);
  if (result != kLoginServicesOk) {
    Log(1, "%hs: Failed to send event id [%u]. Error [%d]", kName, event, result);
    return false;
  }
  Log(5, "%hs: Sent event id [%u] data [%ls].", kName, event, text);
  return true;
}

iModule* CreateLoginModule() { return new LoginModule(); }

bool RegisterLoginModule() { return RegisterModuleFactory(u"login", &CreateLoginModule); }

}  // namespace ResourceSystem
