// The registry lookup behind device-link selection: from USB location IDs to the BSD names of the
// Ethernet interfaces that the device registry shows below the KIV4 device at each location.
//
// Every registry handle obtained here is released before the function that obtained it returns,
// on every path. All calls block on the registry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/device_registry.h"
#include "support/result.h"

namespace dazovo_usbd::interface_selector::macos_usb_eth_resolver {

// A location is present exactly when a KIV4 device was found in the registry there, even with no
// Ethernet interface below it.
using LocationMap = std::map<uint32_t, std::set<std::string>>;

support::Result<LocationMap> resolve_interface_names(platform::usb::DeviceRegistry& registry,
                                                     const std::vector<uint32_t>& location_ids);

// Adds the BSD name of every Ethernet interface in the subtree of `entry` (itself included) to
// `names`. A subtree whose children cannot be had is skipped without a message. `entry` stays
// owned by the caller.
void collect_ethernet_bsd_names(platform::usb::DeviceRegistry& registry, platform::usb::RegistryHandle entry,
                                std::set<std::string>& names);

// The property `key` of `entry` when it is a number that converts exactly to a signed 64-bit integer.
std::optional<int64_t> get_integer_property(platform::usb::DeviceRegistry& registry,
                                            platform::usb::RegistryHandle entry, std::string_view key);

}  // namespace dazovo_usbd::interface_selector::macos_usb_eth_resolver
