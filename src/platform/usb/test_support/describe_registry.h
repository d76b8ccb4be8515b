// A text picture of a device registry as seen through the port, for tests: every matching service
// with its whole subtree in the service plane, one entry a line, indented two spaces per level,
// with its class and its "locationID", "idVendor", "idProduct", "BSD Name" and "serial" properties.
// Every handle it obtains is released.
#pragma once

#include <string>
#include <string_view>

#include "platform/usb/device_registry.h"

namespace dazovo_usbd::platform::usb::test_support {

std::string describe_registry(DeviceRegistry& registry, std::string_view class_name = "IOUSBDevice");

}  // namespace dazovo_usbd::platform::usb::test_support
