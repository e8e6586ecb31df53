// The root of TCPNET: owns the lists of connections and listening hosts,
// creates them, keeps a ban list and runs the event loop. Meant to be driven
// by one thread through Process, which holds the set lock for its whole pass;
// other threads that add sockets or set the logger wait for the pass to end.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_SET_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_SET_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/timer.h"
#include "login/tcpnet/tcpnet_list.h"
#include "login/tcpnet/tcpnet_object.h"
#include "login/tcpnet/tcpnet_socket.h"

class TCPNETConnection;
class TCPNETHost;

class TCPNETSet : public TCPNETObject, public iTCPNETSet {
 public:
  TCPNETSet();
  ~TCPNETSet() override;

  TCPNETHandle<iTCPNETHost> OpenHostSocket(const char* host, uint16_t port, uint32_t maxConnections,
                                           iTCPNETCallback* callback) override;
  TCPNETHandle<iTCPNETConnection> ConnectClientSocket(const char* host, uint16_t port,
                                                      iTCPNETCallback* callback) override;
  bool Broadcast(TCPNETHandle<iTCPNETMessage> message) override;
  TCPNETHandle<iTCPNETMessage> CreateMessage(uint16_t type) override;
  bool Process(uint32_t milliseconds) override;
  bool IsBanned(const platform::SocketAddressV4& address) override;
  void AddBan(const platform::SocketAddressV4& address, uint32_t seconds, uint32_t mask,
              const char* reason) override;
  void SetLogger(Logger::iLogger* logger) override;

  Logger::iLogger* GetLogger() { return logger_.load(); }
  // Whether one more socket fits: one wait covers at most 64 sockets, and
  // a set holding more could wait on none of them.
  bool HasRoom();
  // Links a connection into the connection list (under the set lock).
  void AddConnection(TCPNETConnection* connection);
  // Unlink from the lists; the event table is rebuilt at the next pass.
  void RemoveConnection(TCPNETConnection* connection);
  void RemoveHost(TCPNETHost* host);

 private:
  struct Ban {
    uint32_t mask;
    int64_t expiry;
  };

  bool OSProcess(uint32_t milliseconds);
  void RebuildEventTable();
  void ProcessTimeouts(int64_t now);
  void ExpireBans();
  template <typename... Args>
  void LogLine(int32_t level, const char* format, const Args&... args) {
    Logger::iLogger* logger = logger_.load();
    Logger::Log(logger, level, format, args...);
  }

  bool started_;
  TCPNETLinkedList<TCPNETConnection> connections_;
  TCPNETLinkedList<TCPNETHost> hosts_;
  std::map<uint32_t, Ban> bans_;
  TCPNETMutex_Win32 banLock_;
  std::vector<platform::SocketEvent*> events_;
  std::vector<TCPNETHandle<TCPNETSocket>> sockets_;
  std::atomic<bool> dirty_{false};
  int64_t nextSweep_ = 0;
  int64_t nextBanExpiry_ = 0;
  int64_t nextStatistics_ = 0;
  std::atomic<Logger::iLogger*> logger_{nullptr};
  Clock::iTimer* timer_;
};

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_SET_H_
