// The USB enumeration port: every attached USB device with its identity and where it sits on the
// bus. The list is taken at once; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace dazovo_usbd::platform::usb {

struct UsbDeviceInfo {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::optional<std::string> serial_number;  // valid UTF-8; absent when the device reports none
  // Bus number in bits 24-31, then one 4-bit port number per hub tier from bits 20-23 downward.
  uint32_t location_id = 0;

  friend bool operator==(const UsbDeviceInfo&, const UsbDeviceInfo&) = default;
};

class UsbEnumerator {
 public:
  virtual ~UsbEnumerator() = default;
  // May block on the file system; safe to call from any thread.
  virtual support::Result<std::vector<UsbDeviceInfo>> list_devices() const = 0;
};

}  // namespace dazovo_usbd::platform::usb
