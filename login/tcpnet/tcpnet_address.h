// IPv4 address helpers of TCPNET: resolving a host text and printing an
// address. Safe to call from any thread.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_ADDRESS_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_ADDRESS_H_

#include <cstdint>
#include <string>

#include "platform/socket.h"

// `host` as a dotted address, else looked up by name (its first address);
// `port` in *out. False when neither gives an address.
bool ResolveAddress(const char* host, uint16_t port, platform::SocketAddressV4* out);

// The address in dotted decimal, most significant byte first.
std::string FormatIPv4(const platform::SocketAddressV4& address);

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_ADDRESS_H_
