/*
 * Routes requests around a ring of modules and rations the bytes their downloads may hold.
 * Submission and response handling share the cursor current_: a module that takes a request leaves
 * the cursor on itself, a refusal moves it on, and a request that comes back unserved goes to the
 * front of a following module's queue until the ring reaches firstModule. Registration hands each
 * module this object as its limiter and responses_ as its answer queue, so modules must be gone
 * before either is destroyed. Budget figures change only under limiterLock_, and limiterCondition_
 * wakes those waiting for room.
 */
#include "engine/resource/resource_manager.h"

#include "engine/resource/module_factory.h"
#include "engine/resource/transfer_progress.h"
#include "foundation/logger.h"
#include "foundation/xml_document.h"

namespace ResourceSystem {

namespace {

const char kDefaultModules[] = "<DefaultModules><Module name=\"http\" /></DefaultModules>";
// The longest module name taken, in bytes.
constexpr size_t kNameRoom = 128;

}  // namespace

// The budget starts at 0, so until SetLimit is called Reserve admits one body at a time, through
// the rule for no outstanding reservations.
ResourceManager::ResourceManager() : limiterCondition_(&limiterLock_), responses_(false) {}

ResourceManager::~ResourceManager() {
  // An owner that skipped Shutdown must not leave module threads running
  // against a queue and a limiter about to go.
  if (!modules_.empty()) Shutdown();
}

void ResourceManager::SetLogger(Logger::iLogger* logger) { logger_ = logger; }

bool ResourceManager::ConfigureModules(XmlDocument* config) {
  if (config != nullptr && config->IsOpen()) {
    const XmlDocument::Position start = config->GetPosition();
    if (config->ToPath("Config::ResourceModules") && config->ToChildPath("Module")) {
      do {
        // CreateModule hands the document on to the module's Initialize, which may move the
        // position; restoring it keeps ToNextSibling stepping from this element.
        const XmlDocument::Position entry = config->GetPosition();
        CreateModule(config, false);
        config->SetPosition(entry);
      } while (config->ToNextSibling("Module"));
    }
    config->SetPosition(start);
  }

  XmlDocument defaults;
  if (!defaults.Parse(kDefaultModules)) return false;
  if (defaults.ToChildPath("Module")) {
    do {
      const XmlDocument::Position entry = defaults.GetPosition();
      const int result = CreateModule(&defaults, true);
      // The configured name was absent, but the created module may report a GetName that is
      // already listed. Such a duplicate is no failure here, as a module of that name exists.
      if (result != kModuleCreated && result != kModuleNotRegistered) return false;
      defaults.SetPosition(entry);
    } while (defaults.ToNextSibling("Module"));
  }
  return true;
}

int ResourceManager::CreateModule(XmlDocument* module, bool onlyIfMissing) {
  char buffer[kNameRoom];
  if (module == nullptr || !module->GetAttribute("name", buffer, sizeof buffer)) {
    Log(logger_, 1, "Module configuration entry missing name attribute");
    return kModuleNoName;
  }
  const WideString name(buffer);
  if (onlyIfMissing && FindModule(name.Text()) != nullptr) return kModuleCreated;

  ModuleFactory factory = FindModuleFactory(name.Text());
  if (factory == nullptr) {
    Log(logger_, 2, "Unhandled configured resource module [%ls]", name);
    return kModuleUnknown;
  }
  iModule* created = factory();
  if (created == nullptr) {
    Log(logger_, 1, "Failed to initialize module [%ls]", name);
    return kModuleNotInitialized;
  }
  // The logger comes first so that Initialize can use it; the limiter and response queue follow
  // only in RegisterModule, after Initialize has succeeded.
  created->SetLogger(logger_);
  if (!created->Initialize(module)) {
    Log(logger_, 1, "Failed to initialize module [%ls]", name);
    delete created;
    return kModuleNotInitialized;
  }
  const int result = RegisterModule(created);
  if (result != kModuleCreated) {
    Log(logger_, 1, "Failed to register module [%ls]", name);
    // RegisterModule takes ownership only on success, so a refused module is still ours to delete.
    delete created;
    return result;
  }
  return kModuleCreated;
}

int ResourceManager::RegisterModule(iModule* module) {
  if (module == nullptr) return kModuleNotRegistered;
  if (FindModule(module->GetName()) != nullptr) {
    Log(logger_, 1, "Attempted registration of duplicate module [%ls]", module->GetName());
    return kModuleNotRegistered;
  }
  module->SetMemoryLimiter(this);
  module->SetResponseQueue(&responses_);
  modules_.push_back(module);
  return kModuleCreated;
}

iModule* ResourceManager::FindModule(const char16_t* name) {
  if (name == nullptr) return nullptr;
  for (iModule* module : modules_) {
    const char16_t* own = module->GetName();
    if (own != nullptr && WideString(own).CompareNoCase(name) == 0) return module;
  }
  return nullptr;
}

iModule* ResourceManager::CurrentModule() {
  // Brings a cursor beyond the end back to the first module; with an empty list it rests at 0 and
  // the result is null.
  if (current_ >= modules_.size()) current_ = 0;
  return modules_.empty() ? nullptr : modules_[current_];
}

bool ResourceManager::Offer(ResourceRequest* request, bool front) {
  iModule* first = CurrentModule();
  if (first == nullptr || request == nullptr) return false;
  // Written before the offer, because a module that accepts may start on the request at once. With
  // three modules and current_ at 2, the offers go to 2, 0, 1; if all refuse, the cursor is back
  // at 2 and the result is false.
  request->firstModule = int8_t(current_);
  iModule* module = first;
  for (;;) {
    if (front ? module->SubmitFront(request) : module->Submit(request)) return true;
    current_ = uint8_t(current_ + 1u < modules_.size() ? current_ + 1 : 0);
    module = modules_[current_];
    if (module == first) return false;
  }
}

bool ResourceManager::Submit(ResourceRequest* request) { return Offer(request, false); }

bool ResourceManager::SubmitFront(ResourceRequest* request) { return Offer(request, true); }

ResourceRequest* ResourceManager::GetResponse(bool wait) { return NextResponse(wait, false, 0); }

ResourceRequest* ResourceManager::GetResponseWithin(uint32_t timeoutMs) {
  return NextResponse(true, true, timeoutMs);
}

// Waits again after each request it hands on, so timeoutMs bounds a single wait and not the whole
// call.
ResourceRequest* ResourceManager::NextResponse(bool wait, bool timed, uint32_t timeoutMs) {
  for (;;) {
    ResourceRequest* request = timed ? responses_.PopWithin(timeoutMs) : responses_.Pop(wait);
    if (request == nullptr) return nullptr;
    const uint32_t status = request->status;
    if (status != kRequestNotHandled && status != kRequestFailed &&
        status != kRequestNoRepositories)
      return request;
    // A request that never went through Submit names no module of the
    // list; passing it on could circle for ever.
    if (request->firstModule < 0 || size_t(request->firstModule) >= modules_.size()) return request;
    // The next module gets the request marked as not handled; the status it came back with is kept
    // aside for the case that nobody takes it.
    request->status = kRequestNotHandled;
    bool handedOn = false;
    // At most one offer per other module, and none with a single module. If a request was first
    // offered to module 2 of three and taken by 0, then with the cursor still at 0 it goes to 1;
    // should 1 fail it too, the next candidate is 2, the loop breaks and the caller gets it.
    for (size_t offers = 0; offers + 1 < modules_.size(); ++offers) {
      const uint8_t candidate = uint8_t(current_ + 1u < modules_.size() ? current_ + 1 : 0);
      if (candidate == uint8_t(request->firstModule)) break;
      current_ = candidate;
      if (modules_[candidate]->SubmitFront(request)) {
        handedOn = true;
        break;
      }
    }
    if (!handedOn) {
      // The caller sees why the request came back, not the placeholder set for the offers.
      request->status = status;
      return request;
    }
  }
}

void ResourceManager::AbortAll() {
  // Modules are aborted before the queue is drained, and resumed only once the budget is full
  // again. The deleted responses are not released one by one; resetting the limiter covers their
  // bytes.
  for (iModule* module : modules_) module->AbortAllRequests();
  while (ResourceRequest* request = responses_.Pop(false)) delete request;
  {
    GenThread::AutoMutex lock(&limiterLock_);
    available_ = limit_;
    reservations_ = 0;
  }
  limiterCondition_.Signal();
  for (iModule* module : modules_) module->ResumeRequests();
}

void ResourceManager::AbortRequests() {
  // The list changes only in ConfigureModules and Shutdown, which never
  // overlap a run.
  for (iModule* module : modules_) module->AbortAllRequests();
}

void ResourceManager::Shutdown() {
  AbortAll();
  // Must precede Cleanup: a worker still waiting for budget now gets false from its reservation
  // and can end, where otherwise it might wait for room that nobody will release.
  limiterCondition_.Shutdown();
  // The same lock as in NotifyEvent, so no event reaches a module while it is being deleted.
  GenThread::AutoMutex lock(&moduleListLock_);
  for (iModule* module : modules_) {
    module->Cleanup();
    delete module;
  }
  modules_.clear();
  current_ = 0;
  // Whatever a module put back while it was cleaned up.
  while (ResourceRequest* request = responses_.Pop(false)) delete request;
}

bool ResourceManager::PrePatch() {
  for (iModule* module : modules_)
    if (!module->PrePatch()) return false;
  return true;
}

bool ResourceManager::PostPatch() {
  for (iModule* module : modules_)
    if (!module->PostPatch()) return false;
  return true;
}

void ResourceManager::SetVariables(PatchClient::iVariableStore* variables) {
  for (iModule* module : modules_) module->SetVariables(variables);
}

void ResourceManager::SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask) {
  for (iModule* module : modules_) module->SetUI(sink, mask);
}

void ResourceManager::HandleUIResponse(DataIO::iMemoryBuffer* buffer) {
  for (iModule* module : modules_) module->HandleUIResponse(buffer);
}

void ResourceManager::AddLaunchArguments(LaunchArguments* arguments) {
  for (iModule* module : modules_) module->AddLaunchArguments(arguments);
}

void ResourceManager::SetRepositories(const RepositoryList& repositories) {
  for (iModule* module : modules_) module->SetRepositories(repositories);
}

void ResourceManager::ClearRepositories() {
  for (iModule* module : modules_) module->ClearRepositories();
}

bool ResourceManager::NotifyEvent(uint32_t event, const char16_t* text) {
  GenThread::AutoMutex lock(&moduleListLock_);
  bool delivered = false;
  // Goes on after a notifier has taken the event, so every module hears of it and one acceptance
  // is enough for true.
  for (iModule* module : modules_) {
    iEventNotifier* notifier = module->GetEventNotifier();
    if (notifier != nullptr && notifier->EventNotify(event, text)) delivered = true;
  }
  return delivered;
}

// ---- limiter ---------------------------------------------------------------

void ResourceManager::SetLimit(int64_t bytes) {
  {
    GenThread::AutoMutex lock(&limiterLock_);
    available_ = limit_ = bytes;
  }
  // Signalled after the lock is dropped, so a woken waiter can take it and test its size against
  // the new budget.
  limiterCondition_.Signal();
}

bool ResourceManager::Reserve(int64_t bytes) { return ReserveUnlessAborted(bytes, nullptr); }

bool ResourceManager::ReserveUnlessAborted(int64_t bytes, iTransferProgress* abortListener) {
  // With a limit of 100 and 70 held, a body of 50 waits; releasing the 70 brings available_ to 100
  // and the 50 is taken, leaving 50. With nothing held, a body of 150 is taken at once, leaving
  // -50, and later ones wait for its release.
  GenThread::AutoMutex lock(&limiterLock_);
  for (;;) {
    // With nothing outstanding nobody could ever release room, so a body
    // larger than the whole budget is taken rather than waited for.
    if (available_ >= bytes || reservations_ == 0) {
      available_ -= bytes;
      ++reservations_;
      return true;
    }
    // Tested only when there is no room, so an aborted caller may still be granted bytes and must
    // then release them. The listener is called with limiterLock_ held.
    if (abortListener != nullptr && abortListener->IsAborted()) return false;
    if (!limiterCondition_.Wait()) return false;
  }
}

void ResourceManager::ForceReserve(int64_t bytes) {
  GenThread::AutoMutex lock(&limiterLock_);
  available_ -= bytes;
  // Counted like any other reservation, so it needs its own Release and keeps oversized bodies
  // waiting meanwhile.
  ++reservations_;
}

void ResourceManager::Release(int64_t bytes) {
  {
    GenThread::AutoMutex lock(&limiterLock_);
    available_ += bytes;
    // A release after AbortAll reset the count must not wrap it: a count
    // that never reaches 0 again would make a large body wait for ever.
    if (reservations_ > 0) --reservations_;
  }
  limiterCondition_.Signal();
}

int64_t ResourceManager::GetAvailable() {
  GenThread::AutoMutex lock(&limiterLock_);
  return available_;
}

int64_t ResourceManager::GetLimit() {
  GenThread::AutoMutex lock(&limiterLock_);
  return limit_;
}

uint32_t ResourceManager::GetReservations() {
  GenThread::AutoMutex lock(&limiterLock_);
  return reservations_;
}

// Changes no figures: each woken waiter runs its loop again, and one that neither fits nor is
// aborted goes back to waiting.
void ResourceManager::WakeWaiters() { limiterCondition_.Signal(); }

}  // namespace ResourceSystem
