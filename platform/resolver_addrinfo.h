#pragma once
// The addresses of a resolver's answer list, for both platforms' resolvers: addrinfo (Linux)
// and ADDRINFOW (Windows) share their layout. Included after the platform's socket headers.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/resolver.h"

// IPv4 and IPv6 entries in the list's order, an IPv4-mapped one as IPv4; other families are
// skipped.
template <class AddrInfo>
std::vector<IpAddress> addressesOf(const AddrInfo* list) {
  std::vector<IpAddress> out;
  for (const AddrInfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      out.push_back(IpAddress::v4(b[0], b[1], b[2], b[3]));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      out.push_back(IpAddress::v6(bytes).unmapped());
    }
  }
  return out;
}
