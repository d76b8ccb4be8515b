// The USB-provisioning family: the request that gives a device its network settings over its USB
// link, and the device's acknowledgement.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "bilrost/schema.h"
#include "pim_types/network.h"

namespace pim_api_comms::api::usb {

struct UsbProvisionNetwork {
  pim_types::network::Ipv4Addr device_ip;  // the device's own address on the link
  uint32_t prefix_len = 0;                 // of the link's subnet
  pim_types::network::Ipv4Addr gateway;    // the host's address on the link
  std::vector<pim_types::network::IpAddr> dns_servers;  // in the order the device is to use them

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("UsbProvisionNetwork",
                            field<1>("device_ip", &UsbProvisionNetwork::device_ip),
                            field<2>("prefix_len", &UsbProvisionNetwork::prefix_len),
                            field<3>("gateway", &UsbProvisionNetwork::gateway),
                            field<4>("dns_servers", &UsbProvisionNetwork::dns_servers));
  }
  friend bool operator==(const UsbProvisionNetwork&, const UsbProvisionNetwork&) = default;
};

// Carries nothing: whatever fields arrive inside it are skipped.
struct UsbProvisionNetworkResponse {
  static constexpr auto bilrost_schema() { return bilrost::message("UsbProvisionNetworkResponse"); }
  friend bool operator==(const UsbProvisionNetworkResponse&,
                         const UsbProvisionNetworkResponse&) = default;
};

struct Request {
  std::variant<std::monostate, UsbProvisionNetwork> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("ProvisionNetwork"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::variant<std::monostate, UsbProvisionNetworkResponse> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("ProvisionNetwork"));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace pim_api_comms::api::usb
