// A plain-socket peer on 127.0.0.1 for network tests: it speaks whatever
// bytes the test writes by hand (frames included), so a fault in the code
// under test cannot be hidden by the same fault on the other side.
// Every wait is bounded. A peer or listener is used by one thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_RAW_TCP_PEER_H_
#define TRELVAN_TESTS_SUPPORT_RAW_TCP_PEER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// Unsigned LEB128, written out by hand.
Bytes Leb128(uint64_t value);
// A frame: varint length, varint type, payload.
Bytes Frame(uint32_t type, const Bytes& payload);
Bytes Concat(const Bytes& a, const Bytes& b);

class RawTcpPeer {
 public:
  explicit RawTcpPeer(int fd);
  ~RawTcpPeer();
  RawTcpPeer(const RawTcpPeer&) = delete;
  RawTcpPeer& operator=(const RawTcpPeer&) = delete;

  // Connects to 127.0.0.1:port; null on failure.
  static std::unique_ptr<RawTcpPeer> Connect(uint16_t port, int timeoutMs = 5000);

  // Sends every byte; false on failure.
  bool Send(const Bytes& bytes);
  // Reads exactly `count` bytes unless the time runs out or the stream
  // ends; returns what arrived.
  Bytes Read(size_t count, int timeoutMs = 5000);
  // Whatever arrives until nothing has come for `quietMs`.
  Bytes ReadFor(int quietMs);
  // True when the other side has closed (end of stream or reset) within
  // the time; bytes still arriving are read and dropped.
  bool WaitClosed(int timeoutMs = 5000);
  void SetReceiveBuffer(int bytes);
  void ShutdownWrite();
  // Closes with a reset instead of a graceful end.
  void Abort();
  uint16_t LocalPort() const;

 private:
  int fd_;
};

class RawTcpListener {
 public:
  // Listens on 127.0.0.1 with a port the system chooses.
  RawTcpListener();
  ~RawTcpListener();
  RawTcpListener(const RawTcpListener&) = delete;
  RawTcpListener& operator=(const RawTcpListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connecting peer, null when none came in time.
  std::unique_ptr<RawTcpPeer> Accept(int timeoutMs = 5000);

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
uint16_t UnusedPort();

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_RAW_TCP_PEER_H_
