// The device's serial number, tagged with the device's platform. Received as a reply of its own
// and inside the device information; only ever decoded and printed.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "bilrost/schema.h"

namespace pim_api_comms::api::serial_number {

struct SerialNumberDevice {
  // Every variant carries the serial number as text, so a variant is told apart by its index.
  static constexpr size_t kQXC4 = 1;
  static constexpr size_t kQXC3 = 2;
  static constexpr size_t kSelfHosted = 3;

  std::variant<std::monostate, std::string, std::string, std::string> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("SerialNumberDevice", &SerialNumberDevice::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("QXC4"),
                          variant<2>("QXC3"),
                          variant<3>("SelfHosted"));
  }
  friend bool operator==(const SerialNumberDevice&, const SerialNumberDevice&) = default;
};

}  // namespace pim_api_comms::api::serial_number
