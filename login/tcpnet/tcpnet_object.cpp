#include "login/tcpnet/tcpnet_object.h"

iTCPNETObject::~iTCPNETObject() = default;
iTCPNETCallback::~iTCPNETCallback() = default;
TCPNETMutex::~TCPNETMutex() = default;
TCPNETObject::~TCPNETObject() = default;

int32_t TCPNETObject::AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

// Counting under the object's lock would make every handle taken while
// another object's lock is held (a connection's set, a set's connections)
// an edge in the lock order, and the set and its connections lock each
// other both ways.
int32_t TCPNETObject::Release() {
  int32_t count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}
