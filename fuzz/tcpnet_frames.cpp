// The TCPNET frame reader fed from a scripted peer: a client connection of
// a set reads the input (after its first byte) as the byte stream a login
// server sends, then the end of the stream. Every frame that arrives is
// turned into a login reply and parsed as the network client does. The
// first byte picks the connection's limits: a small maximum message size,
// disconnecting on oversized frames, and a flood limit.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "login/library/login_message_types.h"
#include "login/library/login_response.h"
#include "login/tcpnet/tcpnet.h"
#include "tests/fuzz_os/fuzz_os.h"

namespace {

class ReplyCallback : public iTCPNETCallback {
 public:
  bool ReceivedMessage(TCPNETHandle<iTCPNETMessage> message) override {
    const uint32_t type = ResponseTypeForMessageId(message->GetType());
    LoginServerResponsePtr response;
    if (type != 0 && CreateResponse(&response, type)) {
      message->SetByteOrder(1);
      response->Parse(message.Get());
    }
    return true;
  }
  bool NewConnection(TCPNETHandle<iTCPNETConnection>) override { return true; }
  bool ConnectionClosed(TCPNETHandle<iTCPNETConnection>) override {
    closed = true;
    return true;
  }
  void FreeUserData(void*) override {}

  bool closed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_support::DiscardingLogger log;
  ReplyCallback callback;
  uint16_t port = 0;
  const int listener = fuzz_os::LoopbackListener(&port);
  if (listener < 0) return 0;
  TCPNETHandle<iTCPNETSet> set = CreateTCPNETSet();
  set->SetLogger(&log);
  TCPNETHandle<iTCPNETConnection> connection =
      set->ConnectClientSocket("127.0.0.1", port, &callback);
  if (!connection) return 0;
  connection->SetLogger(&log);
  const uint8_t options = data[0];
  if (options & 1) connection->SetMaxMessageSize(64);
  connection->SetDisconnectOnOversize((options & 2) != 0);
  if (options & 4) connection->SetFloodLimit(true, 10, 256);
  // The connect has reached the backlog already; take it and script it.
  const int peer = fuzz_os::AcceptPeer(listener);
  if (peer >= 0) fuzz_os::SendAndEnd(peer, data + 1, size - 1);
  // A pass of 0 ms handles one pending event and returns; the end of the
  // stream closes the connection within a few. Bounded in any case.
  for (int pass = 0; pass < 2000 && !callback.closed; ++pass) set->Process(0);
  connection->Close();
  connection.Reset();
  set->Process(0);
  set.Reset();
  if (peer >= 0) fuzz_os::ClosePeer(peer);
  return 0;
}
