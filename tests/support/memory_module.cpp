/*
 * Answers resource requests from a process-wide map of paths to bytes. Tests fill the map through
 * the free functions; a module created by one of the registered factories looks paths up there,
 * fills the request's buffers and hashes, and pushes it onto the response queue within the Submit
 * call itself. The map and the log of requested paths share one mutex. A module needs its response
 * queue set before it accepts requests, while the memory limiter is optional.
 */
#include "tests/support/memory_module.h"

#include <cstring>
#include <mutex>

#include "engine/resource/memory_limiter.h"
#include "engine/resource/module_factory.h"
#include "engine/resource/resource_module.h"
#include "engine/resource/resource_request.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"

namespace testing_support {

namespace {

struct Served {
  std::mutex mutex;
  std::map<std::string, std::string> files;
  std::vector<std::string> requested;
};

Served& Repository() {
  // Allocated once and never deleted, so the repository stays usable while other static objects
  // are destroyed at exit.
  static Served* served = new Served();
  return *served;
}

// Logs the path before looking it up, so requests for missing files also show in RequestedPaths.
// The bytes are copied out under the lock, and a later ServeFile or StopServing cannot change an
// answer in progress.
bool Take(const std::string& path, std::string* bytes) {
  Served& served = Repository();
  std::lock_guard<std::mutex> lock(served.mutex);
  served.requested.push_back(path);
  auto found = served.files.find(path);
  if (found == served.files.end()) return false;
  *bytes = found->second;
  return true;
}

DataIO::iMemoryBuffer* BufferOf(const std::string& bytes) {
  DataIO::DataMemoryBuffer* buffer =
      new DataIO::DataMemoryBuffer(static_cast<int64_t>(bytes.size()));
  // An empty file skips the copy, so memcpy is not called on a zero-sized buffer whose pointer may
  // be null.
  if (!bytes.empty()) memcpy(buffer->GetData(), bytes.data(), bytes.size());
  return buffer;
}

// One class plays three parts, chosen by the constructor's flags: serves decides whether requests
// are accepted, prepares is the result of PrePatch. The name pointer is kept, not copied, so it
// must outlive the module; the factories pass literals.
class MemoryModule : public ResourceSystem::iModule {
 public:
  MemoryModule(const char16_t* name, bool serves, bool prepares = true)
      : name_(name), serves_(serves), prepares_(prepares) {}
  bool Initialize(XmlDocument*) override { return true; }
  void Cleanup() override {}
  bool PrePatch() override { return prepares_; }
  bool PostPatch() override { return true; }
  void SetLogger(Logger::iLogger*) override {}
  const char16_t* GetName() override { return name_; }
  void HandleUIResponse(DataIO::iMemoryBuffer*) override {}
  void AddLaunchArguments(ResourceSystem::LaunchArguments*) override {}
  void SetVariables(PatchClient::iVariableStore*) override {}
  void SetUI(PatchClient::iPatchStatusSink*, uint64_t) override {}
  void SetResponseQueue(ResourceSystem::ResponseQueue* queue) override { queue_ = queue; }
  bool Submit(ResourceSystem::ResourceRequest* request) override { return answer(request, false); }
  bool SubmitFront(ResourceSystem::ResourceRequest* request) override {
    return answer(request, true);
  }
  bool AbortAllRequests() override { return true; }
  bool ResumeRequests() override { return true; }
  void SetRepositories(const ResourceSystem::RepositoryList&) override {}
  void ClearRepositories() override {}
  void SetMemoryLimiter(ResourceSystem::iMemoryLimiter* limiter) override { limiter_ = limiter; }
  ResourceSystem::iEventNotifier* GetEventNotifier() override { return nullptr; }

 private:
  // Kind 1 asks for data, 2 for metadata and 3 for both. Kind 3 for "a/b" logs "a/b" and then
  // "a/b.meta"; if the data is missing, the metadata is not looked up. False means the request was
  // neither changed nor queued, whereas a missing file still returns true, with a failed status.
  bool answer(ResourceSystem::ResourceRequest* request, bool front) {
    if (!serves_ || queue_ == nullptr) return false;
    const std::string path =
        request->relativePath.Utf8() == nullptr ? "" : request->relativePath.Utf8();
    bool ok = true;
    std::string bytes;
    if (request->kind == 1 || request->kind == 3) {
      // Data already attached to the request is kept: it is not looked up, charged or hashed
      // again.
      if (request->data == nullptr) {
        ok = Take(path, &bytes);
        if (ok) {
          // The size is charged before the buffer is allocated.
          if (limiter_ != nullptr) limiter_->Reserve(static_cast<int64_t>(bytes.size()));
          request->data = BufferOf(bytes);
          request->dataHash = Lookup3Hash(bytes.data(), bytes.size(), 0);
        }
      }
    }
    if (ok && (request->kind == 2 || request->kind == 3)) {
      ok = Take(path + ".meta", &bytes);
      if (ok) {
        if (limiter_ != nullptr) limiter_->ForceReserve(static_cast<int64_t>(bytes.size()));
        request->metadata = BufferOf(bytes);
        request->metadataHash = Lookup3Hash(bytes.data(), bytes.size(), 0);
      }
    }
    request->status = ok ? ResourceSystem::kRequestDone : ResourceSystem::kRequestFailed;
    // Overrides the status set above, as a kind outside 1 to 3 skips both lookups and would
    // otherwise count as done.
    if (request->kind < 1 || request->kind > 3)
      request->status = ResourceSystem::kRequestUnknownKind;
    // Queued last, so that whoever takes the request out finds its status, buffers and hashes
    // filled in.
    if (front) {
      queue_->PushFront(request);
    } else {
      queue_->PushBack(request);
    }
    return true;
  }

  const char16_t* name_;
  bool serves_;
  bool prepares_;
  ResourceSystem::ResponseQueue* queue_ = nullptr;
  ResourceSystem::iMemoryLimiter* limiter_ = nullptr;
};

ResourceSystem::iModule* NewMemoryModule() { return new MemoryModule(u"memory", true); }
// Fails in PrePatch and also refuses requests.
ResourceSystem::iModule* NewUnpreparedModule() {
  return new MemoryModule(u"unprepared", false, false);
}
ResourceSystem::iModule* NewIdleHttpModule() { return new MemoryModule(u"http", false); }

}  // namespace

void RegisterMemoryModule() {
  ResourceSystem::RegisterModuleFactory(u"memory", &NewMemoryModule);
  ResourceSystem::RegisterModuleFactory(u"unprepared", &NewUnpreparedModule);
  // A factory already registered for "http" is left in place, so this must run after a real one
  // has been registered.
  if (ResourceSystem::FindModuleFactory(u"http") == nullptr) {
    ResourceSystem::RegisterModuleFactory(u"http", &NewIdleHttpModule);
  }
}

void ServeFiles(const std::map<std::string, std::string>& files) {
  Served& served = Repository();
  std::lock_guard<std::mutex> lock(served.mutex);
  // Files missing from the new map are no longer served; the log of requested paths is kept.
  served.files = files;
}

void ServeFile(const std::string& path, const std::string& bytes) {
  Served& served = Repository();
  std::lock_guard<std::mutex> lock(served.mutex);
  served.files[path] = bytes;
}

void StopServing(const std::string& path) {
  Served& served = Repository();
  std::lock_guard<std::mutex> lock(served.mutex);
  served.files.erase(path);
}

std::vector<std::string> RequestedPaths() {
  Served& served = Repository();
  std::lock_guard<std::mutex> lock(served.mutex);
  // The copy is made while the lock is held, so the caller gets a stable snapshot.
  return served.requested;
}

void ClearRequestedPaths() {
  Served& served = Repository();
  std::lock_guard<std::mutex> lock(served.mutex);
  served.requested.clear();
}

const char* MemoryModuleConfig() {
  return "<PatchConfig><Config><ResourceModules><Module name=\"memory\"/></ResourceModules>"
         "</Config></PatchConfig>";
}

}  // namespace testing_support
