// The events the patch controller's loop handles: quit, launch, stage
// messages and status changes. Any thread may create one and push it onto
// the controller's queue; the main thread takes it and deletes it.
#ifndef TRELVAN_APP_CONTROLLER_EVENT_H_
#define TRELVAN_APP_CONTROLLER_EVENT_H_

#include <cstdint>

#include "foundation/message_queue.h"
#include "foundation/wide_string.h"

namespace Trelvan {

class ControllerEvent {
 public:
  enum Type : int32_t {
    kQuit = 1,
    kLaunch = 2,
    kMessage = 3,
    kStatusChanged = 4,
  };

  explicit ControllerEvent(int32_t type) : type_(type) {}
  virtual ~ControllerEvent() = default;

  ControllerEvent(const ControllerEvent&) = delete;
  ControllerEvent& operator=(const ControllerEvent&) = delete;

  virtual int32_t getType() const { return type_; }
  virtual bool equals(const ControllerEvent& other) const { return type_ == other.getType(); }

 private:
  const int32_t type_;
};

// A stage marker of the engine: subtype kStageStarted or kStageCompleted.
class MessageEvent : public ControllerEvent {
 public:
  enum Subtype : int32_t { kStageStarted = 0, kStageCompleted = 1 };

  MessageEvent(int32_t subtype, const char16_t* stage)
      : ControllerEvent(kMessage), subtype_(subtype), stage_(stage) {}

  int32_t getSubtype() const { return subtype_; }
  const WideString& getStage() const { return stage_; }

 private:
  const int32_t subtype_;
  const WideString stage_;
};

// Non-owning: the loop deletes what it takes and what is left when it ends.
typedef MessageQueue<ControllerEvent*> ControllerQueue;

// Pushes `event` onto `queue`; when the queue refuses it (closed), deletes it
// and returns false. A null event (no memory) gives false.
inline bool postEvent(ControllerQueue* queue, ControllerEvent* event) {
  if (event == nullptr) return false;
  if (queue->PushBack(event) == 0) return true;
  delete event;
  return false;
}

}  // namespace Trelvan

#endif  // TRELVAN_APP_CONTROLLER_EVENT_H_
