#pragma once
// IP address texts and the system's name resolver, behind a seam so tests resolve names
// without the network.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// An IPv4 or IPv6 address. IPv4 addresses are held in their IPv4-mapped IPv6 form, so an
// address that arrived as ::ffff:a.b.c.d counts as IPv4 too.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);

  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool isV4() const;
  bool isLoopback() const;
  // Dotted decimal for IPv4, else the shortest RFC 5952 form.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// Reads a literal address: dotted decimal IPv4 (four parts of 0-255 without leading zeros) or
// IPv6 text (with "::" and an optional trailing dotted IPv4 part; no zone, no brackets).
std::optional<IpAddress> parseIpAddress(std::string_view text);

// Host name lookup. Results keep the resolver's order; nothing is removed or added.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // All addresses of host (IPv4 and IPv6). Fails when the name does not resolve.
  virtual Result<std::vector<IpAddress>> lookup(const std::string& host) = 0;
};

// The operating system's resolver (getaddrinfo / GetAddrInfoW), with its own caching and
// time limits.
Resolver& systemResolver();
