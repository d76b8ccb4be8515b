// Reading USB devices from sysfs, shared by the enumeration and registry ports so both see the same
// devices with the same location IDs.
//
// `<root>/bus/usb/devices` holds one entry per root hub (`usb1`), device (`1-1.4`) and interface
// (`1-1.4:1.0`), usually symbolic links into `<root>/devices`. Attribute files end in a newline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace dazovo_usbd::platform::usb::internal {

std::filesystem::path usb_devices_dir(const std::filesystem::path& sysfs_root);

// The names of the root hub and device entries of `devices_dir`, sorted; interface entries are
// left out. A missing directory has none.
support::Result<std::vector<std::string>> list_device_entries(const std::filesystem::path& devices_dir);

// The text of an attribute file without its trailing newline; absent when the file does not exist
// (the device is gone, or does not have this attribute). Sysfs attributes are at most a page, so
// anything longer is refused rather than read.
support::Result<std::optional<std::string>> read_attribute(const std::filesystem::path& file);

// `idVendor` / `idProduct`: exactly four hexadecimal digits.
support::Result<uint16_t> parse_usb_id(std::string_view text);

// Bus number (1-255) in the top byte, then the ports of `devpath` ("1.4"; "0" for a root hub) one
// 4-bit nibble each from bits 20-23 downward. Ports must be 1-15 and at most six deep, or the
// location could not tell devices apart.
support::Result<uint32_t> make_location_id(std::string_view busnum, std::string_view devpath);

// The three attributes of `device_dir`, each required.
support::Result<uint16_t> read_usb_id(const std::filesystem::path& device_dir, const char* attribute);
support::Result<uint32_t> read_location_id(const std::filesystem::path& device_dir);

}  // namespace dazovo_usbd::platform::usb::internal
