#include "platform/resolver.h"

#include <cstdio>

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted decimal, strictly: four parts, each 1-3 digits, 0-255, no leading zero.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    // The three-digit limit keeps value at 999 or below. A fourth digit stays unread and then
    // fails the dot or end-of-text test. 256 and 01 fail the range and leading-zero checks below,
    // while a single 0 passes.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are written from the left as if there were no gap, then those after "::" are moved to the
// end. For ::1 the gap is at 0 and j ends at 2, so shift is 14: bytes 0-1 move to 14-15 and the
// others become zero.
std::optional<std::array<uint8_t, 16>> parseV6(std::string_view text) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == text.size()) return out;
  }
  int j = 0;  // bytes written
  while (j < 16) {
    // A group of 1-4 hex digits.
    int value = 0;
    size_t start = i;
    while (i < text.size() && hexValue(text[i]) >= 0 && i - start < 4)
      value = value * 16 + hexValue(text[i++]);
    if (i == start) return std::nullopt;
    if (i < text.size() && hexValue(text[i]) >= 0) return std::nullopt;  // more than 4 digits
    if (i < text.size() && text[i] == '.') {
      // Trailing dotted IPv4 part.
      if (ellipsis < 0 && j != 12) return std::nullopt;
      // Four bytes are about to be written, so with more than 12 in use they would run past the
      // end of out.
      if (j > 12) return std::nullopt;
      // The digits just read as hex are really the first decimal part, so parsing restarts at the
      // group's start and must use up the rest of the text.
      auto v4 = parseV4(text.substr(start));
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[j++] = b;
      i = text.size();
      break;
    }
    out[j++] = static_cast<uint8_t>(value >> 8);
    out[j++] = static_cast<uint8_t>(value);
    if (i == text.size()) break;
    if (text[i] != ':' || i + 1 == text.size()) return std::nullopt;
    ++i;
    if (text[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = j;
      ++i;
      if (i == text.size()) break;
    }
  }
  if (i != text.size()) return std::nullopt;
  if (j < 16) {
    if (ellipsis < 0) return std::nullopt;
    int shift = 16 - j;
    // Copies from the last byte down, because source and destination can overlap.
    for (int k = j - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.bytes = bytes;
  return ip;
}

bool IpAddress::isV4() const {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin());
}

// For IPv4 the whole 127.x.x.x range counts; for IPv6 only ::1 does.
bool IpAddress::isLoopback() const {
  if (isV4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string IpAddress::text() const {
  char buf[64];
  if (isV4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g)
    groups[g] = static_cast<uint16_t>(bytes[2 * g] << 8 | bytes[2 * g + 1]);
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A lone zero group is printed as 0.
    if (g - start > bestLen && g - start >= 2) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (auto v4 = parseV4(text)) return IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  if (auto v6 = parseV6(text)) return IpAddress::v6(*v6);
  return std::nullopt;
}
