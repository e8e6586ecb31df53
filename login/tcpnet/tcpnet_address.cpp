/*
 * Turns host text into an address, parsing it before any name lookup, and prints addresses as
 * text.
 */
#include "login/tcpnet/tcpnet_address.h"

// Clearing *out first leaves a default address behind on failure.
bool ResolveAddress(const char* host, uint16_t port, platform::SocketAddressV4* out) {
  *out = platform::SocketAddressV4();
  if (host == nullptr) return false;
  uint32_t address = platform::ParseIPv4Address(host);
  // 255.255.255.255 reads as "no address" too and goes to the lookup.
  if (address == platform::kAddressNone && !platform::LookupHostIPv4(host, &address)) return false;
  out->address = address;
  out->port = port;
  return true;
}

std::string FormatIPv4(const platform::SocketAddressV4& address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address.address >> shift) & 0xFF);
  }
  return text;
}
