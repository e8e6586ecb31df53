// The interface of a resource module: something the resource manager hands
// requests to and broadcasts the engine's life-cycle calls to. Each module
// says which of its operations run on which thread; the manager calls them
// as its own header describes.
#ifndef TRELVAN_ENGINE_RESOURCE_RESOURCE_MODULE_H_
#define TRELVAN_ENGINE_RESOURCE_RESOURCE_MODULE_H_

#include <cstdint>
#include <map>
#include <vector>

#include "engine/resource/resource_request.h"
#include "foundation/message_queue.h"
#include "foundation/wide_string.h"

class XmlDocument;

namespace DataIO {
class iMemoryBuffer;
}
namespace Logger {
class iLogger;
}
namespace PatchClient {
class iPatchStatusSink;
class iVariableStore;
}  // namespace PatchClient

namespace ResourceSystem {

class iMemoryLimiter;

// Finished requests travel back to the engine on this queue; it owns none.
using ResponseQueue = MessageQueue<ResourceRequest*>;
// Repository base URLs, tried in order.
using RepositoryList = std::vector<WideString>;
// Launch arguments by name, ordered by UTF-16 code units.
using LaunchArguments = std::map<WideString, WideString>;

// Receives engine events (ids 1 to 8 with a text).
class iEventNotifier {
 public:
  virtual ~iEventNotifier() = default;
  // True when the event was delivered.
  virtual bool EventNotify(uint32_t event, const char16_t* text) = 0;
};

class iModule {
 public:
  // Frees everything the module owns; Cleanup has run or runs here.
  virtual ~iModule() = default;

  // `module` is positioned on the module's "Module" element. False: the
  // module is unusable and is deleted unregistered.
  virtual bool Initialize(XmlDocument* module) = 0;
  // Stops the module's threads; called once before deletion.
  virtual void Cleanup() = 0;
  // False fails the main patch.
  virtual bool PrePatch() = 0;
  // False withholds completion.
  virtual bool PostPatch() = 0;
  // Called before Initialize; not owned.
  virtual void SetLogger(Logger::iLogger* logger) = 0;
  // The module's unique name, compared case-insensitively.
  virtual const char16_t* GetName() = 0;
  // The user's answer to a credentials prompt; read during the call only.
  virtual void HandleUIResponse(DataIO::iMemoryBuffer* buffer) = 0;
  // Adds the module's launch arguments.
  virtual void AddLaunchArguments(LaunchArguments* arguments) = 0;
  // Not owned.
  virtual void SetVariables(PatchClient::iVariableStore* variables) = 0;
  // The sink (not owned, may be null) and the field mask for reports.
  virtual void SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask) = 0;
  // Where finished requests go; not owned.
  virtual void SetResponseQueue(ResponseQueue* queue) = 0;
  // True: the module took the request and will put it on the response
  // queue. False: the request stays with the caller.
  virtual bool Submit(ResourceRequest* request) = 0;
  // As Submit, ahead of the requests already queued.
  virtual bool SubmitFront(ResourceRequest* request) = 0;
  // In-flight work stops, queued requests are destroyed.
  virtual bool AbortAllRequests() = 0;
  // The module accepts requests again.
  virtual bool ResumeRequests() = 0;
  virtual void SetRepositories(const RepositoryList& repositories) = 0;
  virtual void ClearRepositories() = 0;
  // Not owned.
  virtual void SetMemoryLimiter(iMemoryLimiter* limiter) = 0;
  // A notifier for engine events, or null.
  virtual iEventNotifier* GetEventNotifier() = 0;
};

}  // namespace ResourceSystem

#endif  // TRELVAN_ENGINE_RESOURCE_RESOURCE_MODULE_H_
