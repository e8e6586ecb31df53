#include "login/tcpnet/tcpnet_object.h"

iTCPNETObject::~iTCPNETObject() = default;
iTCPNETCallback::~iTCPNETCallback() = default;
TCPNETMutex::~TCPNETMutex() = default;
TCPNETObject::~TCPNETObject() = default;

int32_t TCPNETObject::AddRef() {
  Lock();
  int32_t count = ++count_;
  Unlock();
  return count;
}

int32_t TCPNETObject::Release() {
  Lock();
  int32_t count = --count_;
  Unlock();
  // The lock is free again before the object (and its lock) goes away.
  if (count == 0) delete this;
  return count;
}
