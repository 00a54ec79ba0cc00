#include "wg/conn/endpoint.h"

#include <algorithm>

#include "base/ip_address.h"
#include "base/strings.h"

namespace wg {

Endpoint Endpoint::v4(std::array<uint8_t, 4> addr, uint16_t port) {
  Endpoint e;
  e.family_ = 4;
  e.port_ = port;
  std::copy(addr.begin(), addr.end(), e.addr_.begin());
  return e;
}

Endpoint Endpoint::v6(std::array<uint8_t, 16> addr, uint16_t port) {
  Endpoint e;
  e.family_ = 6;
  e.port_ = port;
  e.addr_ = addr;
  return e;
}

Result<Endpoint> Endpoint::parse(std::string_view text) {
  auto bad = [&] {
    return Error(strformat("invalid endpoint %.*s", static_cast<int>(text.size()), text.data()));
  };
  std::string_view host, port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return bad();
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  }
  if (port.empty() || port.size() > 5) return bad();
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad();
  auto addr = IpAddress::parse(host);
  if (!addr) return bad();
  Endpoint e;
  e.family_ = addr->isV4() ? 4 : 6;
  e.port_ = static_cast<uint16_t>(value);
  std::copy(addr->bytes().begin(), addr->bytes().end(), e.addr_.begin());
  return e;
}

std::span<const uint8_t> Endpoint::addr() const {
  return std::span<const uint8_t>(addr_.data(), family_ == 4 ? 4 : family_ == 6 ? 16 : 0);
}

std::string Endpoint::addrPortBytes() const {
  auto a = addr();
  std::string out(a.begin(), a.end());
  out.push_back(static_cast<char>(port_ >> 8));
  out.push_back(static_cast<char>(port_ & 0xff));
  return out;
}

std::string Endpoint::addrText() const {
  auto ip = IpAddress::fromBytes(addr());
  return ip ? ip->text() : "";
}

std::string Endpoint::toString() const {
  if (!isValid()) return "";
  if (isV4()) return strformat("%s:%u", addrText().c_str(), port_);
  return strformat("[%s]:%u", addrText().c_str(), port_);
}

}  // namespace wg
