// The device's network configuration: its interfaces with their addresses, its default routes and
// its name servers. A reply of its own and also part of the device information.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/schema.h"
#include "pim_types/network.h"

namespace pim_api_comms::api::priority::get_network_config {

// Describes the device's network configuration as plain structs that bilrost decodes. Each
// struct's bilrost_schema binds wire tags to its members, and the defaulted operator== lets
// decoded values be compared whole. NetworkConfig holds the interface, default-route and
// name-server lists. Each NetworkInterface holds a list of Addr, a oneof that is empty, a V4IfAddr
// or a V6IfAddr; both of these pair a required address with an optional broadcast and netmask. A
// field missing from the bytes keeps its default, so an absent ip reads as all zeros while an
// absent optional stays empty.
struct V4IfAddr {
  pim_types::network::Ipv4Addr ip;
  // Absent stays std::nullopt, but a present field with an empty payload holds the all-zero
  // address, as the Addr tests show for netmask and broadcast.
  std::optional<pim_types::network::Ipv4Addr> broadcast;
  std::optional<pim_types::network::Ipv4Addr> netmask;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("V4IfAddr",
                            field<1>("ip", &V4IfAddr::ip),
                            field<2>("broadcast", &V4IfAddr::broadcast),
                            field<3>("netmask", &V4IfAddr::netmask));
  }
  friend bool operator==(const V4IfAddr&, const V4IfAddr&) = default;
};

struct V6IfAddr {
  pim_types::network::Ipv6Addr ip;
  std::optional<pim_types::network::Ipv6Addr> broadcast;
  std::optional<pim_types::network::Ipv6Addr> netmask;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("V6IfAddr",
                            field<1>("ip", &V6IfAddr::ip),
                            field<2>("broadcast", &V6IfAddr::broadcast),
                            field<3>("netmask", &V6IfAddr::netmask));
  }
  friend bool operator==(const V6IfAddr&, const V6IfAddr&) = default;
};

struct Addr {
  // Unknown, V4, V6.
  std::variant<std::monostate, V4IfAddr, V6IfAddr> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    // The monostate alternative is the empty variant, so a payload with no field, or whose only
    // field has tag 3, decodes to Unknown; a payload carrying both tag 1 and tag 2 is a
    // ConflictingFields error.
    return bilrost::oneof("Addr", &Addr::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("V4"),
                          variant<2>("V6"));
  }
  friend bool operator==(const Addr&, const Addr&) = default;
};

struct NetworkInterface {
  std::string name;
  // Each address is its own tag-2 field, and a repeat of the tag adds the next element, so the
  // list keeps wire order.
  std::vector<Addr> addr;
  std::optional<std::string> mac_addr;
  // A decoded value that does not fit in 32 bits is an OutOfDomainValue error, not a truncation.
  uint32_t index = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("NetworkInterface",
                            field<1>("name", &NetworkInterface::name),
                            field<2>("addr", &NetworkInterface::addr),
                            field<3>("mac_addr", &NetworkInterface::mac_addr),
                            field<4>("index", &NetworkInterface::index));
  }
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

struct DefaultRoute {
  // Without field 1 the route keeps device empty rather than 0; a value beyond 32 bits is an
  // OutOfDomainValue error.
  std::optional<uint32_t> device;
  // A single field: a second tag-2 field in one route is an UnexpectedlyRepeated error.
  pim_types::network::IpAddr addr;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("DefaultRoute",
                            field<1>("device", &DefaultRoute::device),
                            field<2>("addr", &DefaultRoute::addr));
  }
  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

struct NetworkConfig {
  std::vector<NetworkInterface> interfaces;
  std::vector<DefaultRoute> default_gateways;
  std::vector<pim_types::network::IpAddr> dns_servers;  // in the device's order

  // Unknown tags before, between or after these three are skipped when decoding.
  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("NetworkConfig",
                            field<1>("interfaces", &NetworkConfig::interfaces),
                            field<2>("default_gateways", &NetworkConfig::default_gateways),
                            field<3>("dns_servers", &NetworkConfig::dns_servers));
  }
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

}  // namespace pim_api_comms::api::priority::get_network_config
