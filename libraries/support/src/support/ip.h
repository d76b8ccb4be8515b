// Host-side IP address values: IPv4 and IPv6 addresses, their text forms (dotted decimal;
// RFC 5952 compressed lower-case IPv6 with `::ffff:a.b.c.d` for mapped addresses) and a strict
// parser of the standard text forms (no leading zeros in IPv4 parts, no zone suffix).
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace support {

struct Ipv4Address {
  std::array<uint8_t, 4> octets{};

  static constexpr Ipv4Address from_u32(uint32_t v) {
    return {{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}};
  }
  constexpr uint32_t to_u32() const {
    return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) |
           uint32_t{octets[3]};
  }
  std::string to_string() const;
  static std::optional<Ipv4Address> parse(std::string_view text);

  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<uint8_t, 16> octets{};

  std::string to_string() const;
  static std::optional<Ipv6Address> parse(std::string_view text);
  bool is_loopback() const;
  bool is_unspecified() const;

  friend constexpr auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;
};

// An IPv4 or an IPv6 address.
class IpAddress {
 public:
  IpAddress() = default;
  IpAddress(Ipv4Address v4) : value_(v4) {}  // NOLINT: implicit like the address itself
  IpAddress(Ipv6Address v6) : value_(v6) {}  // NOLINT

  bool is_v4() const { return value_.index() == 0; }
  bool is_v6() const { return value_.index() == 1; }
  const Ipv4Address& v4() const { return std::get<0>(value_); }
  const Ipv6Address& v6() const { return std::get<1>(value_); }

  std::string to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }
  static std::optional<IpAddress> parse(std::string_view text);

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  std::variant<Ipv4Address, Ipv6Address> value_;
};

// `[fe80::1%3]:9999`
std::string scoped_socket_address(const Ipv6Address& address, uint32_t scope, uint16_t port);

}  // namespace support

template <>
struct fmt::formatter<support::Ipv4Address> : fmt::formatter<std::string_view> {
  auto format(const support::Ipv4Address& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<support::Ipv6Address> : fmt::formatter<std::string_view> {
  auto format(const support::Ipv6Address& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<support::IpAddress> : fmt::formatter<std::string_view> {
  auto format(const support::IpAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
