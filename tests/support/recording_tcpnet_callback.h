// A TCPNET callback for tests: records every message (type and payload
// bytes), connection and close it is told of, and can reject connections or
// run a hook on each message. Safe to call from any thread.
#ifndef TRELVAN_TESTS_SUPPORT_RECORDING_TCPNET_CALLBACK_H_
#define TRELVAN_TESTS_SUPPORT_RECORDING_TCPNET_CALLBACK_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "login/tcpnet/tcpnet.h"

namespace testing_support {

class RecordingTcpnetCallback : public iTCPNETCallback {
 public:
  struct Received {
    uint16_t type;
    std::vector<uint8_t> payload;
    uint32_t position;  // the read position when handed over
  };

  bool ReceivedMessage(TCPNETHandle<iTCPNETMessage> message) override;
  bool NewConnection(TCPNETHandle<iTCPNETConnection> connection) override;
  bool ConnectionClosed(TCPNETHandle<iTCPNETConnection> connection) override;
  void FreeUserData(void* userData) override;

  void set_accept(bool accept);
  // Runs on the processing thread for each message, before it is recorded.
  // Without a hook each message is marked read to its end.
  void set_on_message(std::function<void(TCPNETHandle<iTCPNETMessage>)> hook);

  std::vector<Received> messages();
  size_t message_count();
  int new_count();
  int closed_count();
  int freed_count();
  // Connections seen by NewConnection, in order (handles kept until Clear).
  std::vector<TCPNETHandle<iTCPNETConnection>> connections();
  void Clear();

 private:
  std::mutex mutex_;
  bool accept_ = true;
  std::function<void(TCPNETHandle<iTCPNETMessage>)> hook_;
  std::vector<Received> messages_;
  std::vector<TCPNETHandle<iTCPNETConnection>> connections_;
  int new_ = 0;
  int closed_ = 0;
  int freed_ = 0;
};

// Calls Process(10) until `done` holds or `timeoutMs` of real time pass.
bool PumpUntil(iTCPNETSet* set, const std::function<bool()>& done, int64_t timeoutMs = 5000);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_RECORDING_TCPNET_CALLBACK_H_
