#pragma once
// The system's name resolver, behind a seam so tests resolve names without the network.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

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
