// The Linux implementation of USB enumeration, over sysfs.
#pragma once

#include <filesystem>

#include "platform/usb/usb_enumerator.h"

namespace dazovo_usbd::platform::usb {

// Reads `<sysfs_root>/bus/usb/devices`. A system without that directory has no USB devices; a
// directory that cannot be read is an error. A device whose attributes vanish while it is being
// read (it was unplugged) or cannot be understood is left out.
class SysfsUsbEnumerator final : public UsbEnumerator {
 public:
  explicit SysfsUsbEnumerator(std::filesystem::path sysfs_root = "/sys");
  support::Result<std::vector<UsbDeviceInfo>> list_devices() const override;

 private:
  std::filesystem::path sysfs_root_;
};

}  // namespace dazovo_usbd::platform::usb
