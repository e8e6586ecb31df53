/*
 * Records what a TCPNET set tells its callback, with one mutex over the records, the counters and
 * the settings. PumpUntil drives the set from the test's thread until a condition, typically on
 * those records, holds.
 */
#include "tests/support/recording_tcpnet_callback.h"

#include <chrono>

namespace testing_support {

// Type, position and payload are copied before the hook runs, so the record shows the message as
// handed over, whatever the hook reads from it.
bool RecordingTcpnetCallback::ReceivedMessage(TCPNETHandle<iTCPNETMessage> message) {
  Received r;
  r.type = message->GetType();
  r.position = message->GetPosition();
  const uint8_t* data = message->GetData();
  r.payload.assign(data, data + message->GetSize());
  std::function<void(TCPNETHandle<iTCPNETMessage>)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calling a copy leaves mutex_ free, so the hook may use the readers or replace itself.
    hook = hook_;
  }
  // Without a hook the message counts as read; a hook decides for itself.
  if (hook)
    hook(message);
  else
    message->SkipToEnd();
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored after the hook returns: during the first message's hook, message_count() is still 0.
  messages_.push_back(r);
  return true;
}

bool RecordingTcpnetCallback::NewConnection(TCPNETHandle<iTCPNETConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection that accept_ turns down is counted and kept as well.
  ++new_;
  connections_.push_back(connection);
  return accept_;
}

bool RecordingTcpnetCallback::ConnectionClosed(TCPNETHandle<iTCPNETConnection>) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++closed_;
  return true;
}

void RecordingTcpnetCallback::FreeUserData(void*) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++freed_;
}

void RecordingTcpnetCallback::set_accept(bool accept) {
  std::lock_guard<std::mutex> lock(mutex_);
  accept_ = accept;
}

void RecordingTcpnetCallback::set_on_message(
    std::function<void(TCPNETHandle<iTCPNETMessage>)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<RecordingTcpnetCallback::Received> RecordingTcpnetCallback::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t RecordingTcpnetCallback::message_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

int RecordingTcpnetCallback::new_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return new_;
}

int RecordingTcpnetCallback::closed_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

int RecordingTcpnetCallback::freed_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return freed_;
}

std::vector<TCPNETHandle<iTCPNETConnection>> RecordingTcpnetCallback::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void RecordingTcpnetCallback::Clear() {
  // Declared before the lock, so the handles are let go after mutex_ is released; a release that
  // led to FreeUserData would otherwise lock it twice. The counters keep their values.
  std::vector<TCPNETHandle<iTCPNETConnection>> drop;
  std::lock_guard<std::mutex> lock(mutex_);
  drop.swap(connections_);
  messages_.clear();
}

bool PumpUntil(iTCPNETSet* set, const std::function<bool()>& done, int64_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition comes before the clock, so one that already holds gives true without any Process
  // call, even with a timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    set->Process(10);
  }
  return true;
}

}  // namespace testing_support
