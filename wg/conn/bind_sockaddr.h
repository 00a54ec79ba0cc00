#pragma once
// Endpoint <-> socket address for the UDP back ends. Included by bind_udp_linux.cpp and
// bind_udp_win.cpp after their own socket headers, which give sockaddr_storage the same shape.

#include <array>
#include <cstdint>
#include <cstring>

#include "wg/conn/bind.h"

namespace wg::sockaddr_conv {

inline Endpoint fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &sin.sin_addr, 4);
    return Endpoint::v4(a, ntohs(sin.sin_port));
  }
  auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), &sin6.sin6_addr, 16);
  return Endpoint::v6(a, ntohs(sin6.sin6_port));
}

// Fills ss and returns the length of the address written.
inline int toSockaddr(const Endpoint& ep, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ep.isV4()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(ep.port());
    std::memcpy(&sin.sin_addr, ep.addr().data(), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(ep.port());
  std::memcpy(&sin6.sin6_addr, ep.addr().data(), 16);
  return sizeof sin6;
}

}  // namespace wg::sockaddr_conv
