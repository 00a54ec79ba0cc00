// Endpoints and numeric address texts.

#include "wg/conn/endpoint.h"

#include <algorithm>
#include <cstring>

namespace wg {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || !isDigit(s[i])) return false;
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // "010" would be octal elsewhere
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool parseV6(std::string_view s, uint8_t out[16]) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // group index where "::" stands
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (s.size() == 2) {
      std::memset(out, 0, 16);
      return true;
    }
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    if (count == 8) return false;
    // An IPv4 tail takes the last two groups.
    size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (count > 6 || !parseV4(piece, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    uint16_t value = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return false;
      value = static_cast<uint16_t>(value << 4 | h);
    }
    groups[count++] = value;
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      return false;  // trailing single ':'
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count == 8) return false;  // "::" must stand for at least one group
  uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    std::copy(groups, groups + gap, full);
    std::copy(groups + gap, groups + count, full + 8 - (count - gap));
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<uint8_t>(full[g] >> 8);
    out[2 * g + 1] = static_cast<uint8_t>(full[g]);
  }
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> parseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    std::vector<uint8_t> out(16);
    if (parseV6(text, out.data())) return out;
  } else {
    std::vector<uint8_t> out(4);
    if (parseV4(text, out.data())) return out;
  }
  return Error(strformat("invalid IP address %.*s", static_cast<int>(text.size()), text.data()));
}

std::string formatIpAddress(std::span<const uint8_t> addr) {
  if (addr.size() == 4) return strformat("%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  if (addr.size() != 16) return "";
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += strformat("%x", g[i]);
  }
  return out;
}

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
    if (!isDigit(c)) return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad();
  auto addr = parseIpAddress(host);
  if (!addr) return bad();
  Endpoint e;
  e.family_ = addr->size() == 4 ? 4 : 6;
  e.port_ = static_cast<uint16_t>(value);
  std::copy(addr->begin(), addr->end(), e.addr_.begin());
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

std::string Endpoint::addrText() const { return formatIpAddress(addr()); }

std::string Endpoint::toString() const {
  if (!isValid()) return "";
  if (isV4()) return strformat("%s:%u", addrText().c_str(), port_);
  return strformat("[%s]:%u", addrText().c_str(), port_);
}

}  // namespace wg
