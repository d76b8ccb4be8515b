// USB enumeration for tests: a fixed list of devices, or a fixed error.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "platform/usb/usb_enumerator.h"

namespace dazovo_usbd::platform::usb::test_support {

class FakeUsbEnumerator final : public UsbEnumerator {
 public:
  explicit FakeUsbEnumerator(std::vector<UsbDeviceInfo> devices) : answer_(std::move(devices)) {}
  explicit FakeUsbEnumerator(support::Error error) : answer_(std::move(error)) {}

  support::Result<std::vector<UsbDeviceInfo>> list_devices() const override {
    if (const auto* error = std::get_if<support::Error>(&answer_)) return *error;
    return std::get<std::vector<UsbDeviceInfo>>(answer_);
  }

 private:
  std::variant<std::vector<UsbDeviceInfo>, support::Error> answer_;
};

}  // namespace dazovo_usbd::platform::usb::test_support
