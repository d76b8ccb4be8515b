// The device's serial number as it replies to the envelope's serial-number request, tagged with
// the device's platform. Also carried inside the device information (priority/device_info.h).
#pragma once

#include <string>
#include <variant>

#include "bilrost/schema.h"

namespace pim_api_comms::api::serial_number {

struct SerialNumberDevice {
  // Unknown, QXC4, QXC3, SelfHosted; each carries the serial number.
  std::variant<std::monostate, std::string, std::string, std::string> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("SerialNumberDevice", &SerialNumberDevice::value,
                          bilrost::empty_variant("Unknown"), variant<1>("QXC4"),
                          variant<2>("QXC3"), variant<3>("SelfHosted"));
  }
  friend bool operator==(const SerialNumberDevice&, const SerialNumberDevice&) = default;
};

}  // namespace pim_api_comms::api::serial_number
