/*
 * Lists USB devices by reading each sysfs device entry's vendor ID, product ID, location and
 * optional serial. A device whose reads fail is logged at debug level and skipped, so only a
 * failure to list the devices directory fails the whole call.
 */
#include "platform/usb/sysfs_usb_enumerator.h"

#include <fmt/format.h>

#include "platform/usb/internal/sysfs_usb.h"
#include "support/debug_text.h"
#include "support/log.h"

namespace dazovo_usbd::platform::usb {

namespace {

constexpr const char* kLogTarget = "dazovo_usbd::platform::usb";

// All attributes are read before any field is set, and the first failure returns with nothing of
// the device kept; an absent serial file leaves serial_number unset, while an empty one gives an
// empty string.
support::Result<UsbDeviceInfo> read_device(const std::filesystem::path& dir) {
  UsbDeviceInfo info;
  auto vendor = internal::read_usb_id(dir, "idVendor");
  if (!vendor.ok()) return std::move(vendor).error();
  auto product = internal::read_usb_id(dir, "idProduct");
  if (!product.ok()) return std::move(product).error();
  auto location = internal::read_location_id(dir);
  if (!location.ok()) return std::move(location).error();
  auto serial = internal::read_attribute(dir / "serial");
  if (!serial.ok()) return std::move(serial).error();
  info.vendor_id = *vendor;
  info.product_id = *product;
  info.location_id = *location;
  if (serial->has_value()) info.serial_number = support::utf8_lossy(**serial);
  return info;
}

}  // namespace

SysfsUsbEnumerator::SysfsUsbEnumerator(std::filesystem::path sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}

support::Result<std::vector<UsbDeviceInfo>> SysfsUsbEnumerator::list_devices() const {
  const std::filesystem::path dir = internal::usb_devices_dir(sysfs_root_);
  auto names = internal::list_device_entries(dir);
  if (!names.ok()) return std::move(names).error();
  std::vector<UsbDeviceInfo> devices;
  // At most one entry per listed name is kept, so this reservation covers the whole result.
  devices.reserve(names->size());
  for (const std::string& name : *names) {
    auto device = read_device(dir / name);
    if (!device.ok()) {
      // One device that is being unplugged, or that this code cannot place, must not hide the others.
      VZ_LOG_DEBUG(kLogTarget, "skipping USB device {}: {}", support::utf8_lossy(name), device.error().chain());
      continue;
    }
    devices.push_back(std::move(*device));
  }
  return devices;
}

}  // namespace dazovo_usbd::platform::usb
