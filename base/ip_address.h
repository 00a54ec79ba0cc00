#pragma once
// IP addresses as values: IPv4 in 4 bytes, IPv6 in 16, each kept in the family it was written
// or received in. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is IPv6 until unmapped() makes
// it IPv4; code that takes both forms for one host unmaps first.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class IpAddress {
 public:
  // "::", the IPv6 unspecified address.
  IpAddress() = default;
  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);
  // From 4 or 16 bytes in network order; nothing from any other length.
  static std::optional<IpAddress> fromBytes(std::span<const uint8_t> bytes);
  // A literal address: dotted decimal IPv4 (four parts of 0-255, no leading zeros) or IPv6 in
  // any RFC 4291 text form, also with a dotted IPv4 tail. Names, zones ("%eth0"), brackets,
  // ports and spaces are refused.
  static std::optional<IpAddress> parse(std::string_view text);

  bool isV4() const { return size_ == 4; }
  bool isV6() const { return size_ == 16; }
  bool isV4Mapped() const;
  // The IPv4 address of an IPv4-mapped one; any other address as it is.
  IpAddress unmapped() const;
  // IPv4 as its IPv4-mapped IPv6 form; IPv6 as it is.
  std::array<uint8_t, 16> asV6() const;
  // 127.0.0.0/8 or ::1.
  bool isLoopback() const;
  // The address bytes in network order: 4 or 16.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  // Dotted decimal, or the RFC 5952 form: lowercase, the first longest run of two or more zero
  // groups shortened to "::", never a dotted tail. parse() reads it back as the same address.
  std::string text() const;

  bool operator==(const IpAddress& other) const {
    return size_ == other.size_ && bytes_ == other.bytes_;
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  size_t size_ = 16;
};
