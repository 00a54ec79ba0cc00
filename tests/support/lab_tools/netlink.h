#pragma once
// The IPv4 configuration of the network namespace this process runs in, read and changed over
// rtnetlink through direct Linux system calls (linux_calls.h): links, addresses and the main
// routing table. The lab's stand-ins for the Windows network tools apply their commands with
// it. Test support only. Addresses are IPv4 in host byte order.
//
// Failures carry the kernel's errno as their code (linux_call::failure), so a tool can answer
// as its Windows original would for "exists already", "not found" and "unreachable".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/lab_tools/linux_calls.h"

namespace netlink {

inline constexpr uint16_t kArphrdEther = 1, kArphrdLoopback = 772, kArphrdNone = 0xFFFE;

struct Link {
  int index = 0;
  std::string name;
  uint16_t type = 0;  // ARPHRD_*
  std::vector<uint8_t> hardwareAddress;
  uint32_t mtu = 0;
  bool up = false;
};

struct Address {
  int index = 0;  // the link's
  uint32_t address = 0;
  int prefix = 32;
};

struct Route {
  uint32_t destination = 0;
  int prefix = 0;
  uint32_t gateway = 0;  // 0: none (on-link)
  int index = 0;         // outgoing link; 0 when not given
  uint32_t metric = 0;
};

// An on-link IPv6 route (what netsh's "interface ipv6 add route … ::" makes).
struct Route6 {
  std::array<uint8_t, 16> destination{};
  int prefix = 0;
  int index = 0;  // outgoing link
  uint32_t metric = 0;
};

class Socket {
 public:
  static Result<Socket> open();

  Result<std::vector<Link>> links();
  Result<std::vector<Address>> addresses();
  // The unicast routes of the main table.
  Result<std::vector<Route>> routes();
  std::optional<Link> linkNamed(const std::string& name);

  // The kernel picks the link from the gateway when route.index is 0.
  Error addRoute(const Route& route);
  // Deletes the route with that destination and prefix; gateway, index and metric narrow the
  // match when set.
  Error deleteRoute(const Route& route);
  Error addRoute6(const Route6& route);
  // Deletes the route with that destination and prefix on route.index.
  Error deleteRoute6(const Route6& route);
  Error addAddress(const Address& address);
  Error deleteAddress(const Address& address);
  Error setMtu(int index, uint32_t mtu);

 private:
  explicit Socket(UniqueLinuxFd fd) : fd_(std::move(fd)) {}
  // Sends one request and collects the replies: the messages of a dump, or the kernel's
  // acknowledgement of a change.
  Result<std::vector<std::string>> exchange(uint16_t type, uint16_t flags, const std::string& body);

  UniqueLinuxFd fd_;
  uint32_t sequence_ = 0;
};

// "a.b.c.d"; nothing when the text is not a dotted quad.
// "::/1", "8000::/1", "2001:db8::/32": an IPv6 prefix in netsh's form; nullopt otherwise.
std::optional<Route6> parsePrefix6(const std::string& text);
std::optional<uint32_t> parseAddress(const std::string& text);
std::string formatAddress(uint32_t address);
// 255.255.255.0 -> 24; nothing for a mask whose ones are not contiguous.
std::optional<int> prefixOfMask(uint32_t mask);
uint32_t maskOfPrefix(int prefix);

}  // namespace netlink
