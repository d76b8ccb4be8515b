// The IP address messages of the device API: `Ipv4Addr` (four octets in one fixed32 field),
// `Ipv6Addr` (sixteen octets in one length-delimited field) and the message-enum `IpAddr`.
// Addresses are built from and compared as their octet arrays; all zeros is the empty value.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "bilrost/schema.h"

namespace pim_types::network {

struct Ipv4Addr {
  std::array<uint8_t, 4> octets{};  // address order, first octet first

  static constexpr auto bilrost_schema() {
    return bilrost::message("Ipv4Addr",
                            bilrost::field<1>("octets", &Ipv4Addr::octets, bilrost::fixed32));
  }
  friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};

  static constexpr auto bilrost_schema() {
    return bilrost::message("Ipv6Addr", bilrost::field<1>("octets", &Ipv6Addr::octets));
  }
  friend bool operator==(const Ipv6Addr&, const Ipv6Addr&) = default;
};

struct IpAddr {
  std::variant<std::monostate, Ipv4Addr, Ipv6Addr> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("IpAddr", &IpAddr::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("V4"),
                          bilrost::variant<2>("V6"));
  }
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

}  // namespace pim_types::network
