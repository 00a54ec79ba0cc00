#pragma once
// Numeric endpoints: where the engine's datagrams go and come from.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wg {

// A numeric IPv4 or IPv6 address and a UDP port. Default-constructed: no endpoint (isValid()
// is false). IPv4 addresses are kept as such, never as IPv4-mapped IPv6.
class Endpoint {
 public:
  Endpoint() = default;
  static Endpoint v4(std::array<uint8_t, 4> addr, uint16_t port);
  static Endpoint v6(std::array<uint8_t, 16> addr, uint16_t port);

  // "192.0.2.1:51820" or "[2001:db8::1]:51820". Names are refused (no resolving), as are
  // zones, a missing or non-decimal port, and ports above 65535.
  static Result<Endpoint> parse(std::string_view text);

  bool isValid() const { return family_ != 0; }
  bool isV4() const { return family_ == 4; }
  bool isV6() const { return family_ == 6; }
  uint16_t port() const { return port_; }
  // The address bytes: 4 for IPv4, 16 for IPv6, none when not valid.
  std::span<const uint8_t> addr() const;
  // Address then port (big-endian): what identifies a sender, e.g. for cookies.
  std::string addrPortBytes() const;
  // The address alone in the text forms that parse() reads ("192.0.2.1", "2001:db8::1").
  std::string addrText() const;
  // The same text forms that parse() reads; "" when not valid.
  std::string toString() const;

  bool operator==(const Endpoint&) const = default;

 private:
  uint8_t family_ = 0;  // 0, 4 or 6
  uint16_t port_ = 0;
  std::array<uint8_t, 16> addr_{};
};

}  // namespace wg
