#pragma once
// What the tunnel is built with: the exit node it talks to and the adapter's addressing. The
// session fills it from the control server's record; the tunnel knows nothing of that record.

#include <cstdint>
#include <string>
#include <vector>

struct TunnelParameters {
  std::string endpoint;          // host:port of the exit node, given to the engine unchanged
  std::string nodePublicKey;     // the exit node's key, standard Base64 of 32 bytes
  std::string address;           // the adapter's IPv4 address, optionally with "/prefix"
  std::vector<std::string> dns;  // servers set on the adapter by a global tunnel

  bool operator==(const TunnelParameters&) const = default;
};

// What a global tunnel's block lets pass outside it besides the endpoint: the control server
// (for the long-poll, and to connect again while the line is down) and the direct hosts.
struct TunnelShield {
  std::vector<std::string> centerAddresses;  // literal IPs
  uint16_t centerPort = 443;
  std::vector<std::string> directAddresses;  // literal IPs
  bool allowLan = false;                     // the LAN's private ranges too (never DNS)

  bool operator==(const TunnelShield&) const = default;
};
