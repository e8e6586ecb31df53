// Stand-ins for the network services (HTTP and sockets) until their Win32
// side exists: every call fails, so the patch client builds and runs but
// reaches no server. Delete this file once platform/win32/http.cpp and
// platform/win32/socket.cpp are here.
#include "platform/http.h"
#include "platform/socket.h"

namespace Platform {

namespace {
thread_local uint32_t g_last_error = 0;
}  // namespace

uint32_t HttpLastError() { return g_last_error; }
void SetHttpLastError(uint32_t error) { g_last_error = error; }

bool HttpCrackUrl(const char16_t*, uint32_t, HttpUrlComponents*) {
  SetHttpLastError(kHttpErrorInvalidUrl);
  return false;
}

HttpSession* OpenHttpSession(const char16_t*) {
  SetHttpLastError(kHttpErrorCannotConnect);
  return nullptr;
}

}  // namespace Platform

namespace platform {

bool SocketStartup() { return false; }
void SocketCleanup() {}
int32_t SocketLastError() { return kWsaENetDown; }
SocketHandle CreateStreamSocket() { return kInvalidSocket; }
bool CloseSocket(SocketHandle) { return false; }
bool SetSocketOption(SocketHandle, SocketOption, int32_t) { return false; }
bool ConnectSocket(SocketHandle, const SocketAddressV4&) { return false; }
bool BindSocket(SocketHandle, const SocketAddressV4&) { return false; }
bool ListenSocket(SocketHandle, int32_t) { return false; }
SocketHandle AcceptSocket(SocketHandle, SocketAddressV4*) { return kInvalidSocket; }
bool GetSocketName(SocketHandle, SocketAddressV4*) { return false; }
int32_t ReceiveSocket(SocketHandle, void*, int32_t) { return -1; }
int32_t SendSocket(SocketHandle, const void*, int32_t) { return -1; }
SocketEvent* CreateSocketEvent() { return nullptr; }
bool CloseSocketEvent(SocketEvent*) { return false; }
bool ResetSocketEvent(SocketEvent*) { return false; }
bool SelectSocketEvents(SocketHandle, SocketEvent*, uint32_t) { return false; }
uint32_t WaitForSocketEvents(uint32_t, SocketEvent* const*, uint32_t) { return kWaitFailed; }
bool EnumNetworkEvents(SocketHandle, SocketEvent*, NetworkEvents*) { return false; }
uint32_t ParseIPv4Address(const char*) { return kAddressNone; }
bool LookupHostIPv4(const char*, uint32_t*) { return false; }

}  // namespace platform
