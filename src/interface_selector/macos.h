// The selector of device links: lists the attached KIV4 USB devices, finds the BSD names of the
// Ethernet interfaces below each in the device registry, and looks those names up in the
// interface snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interface_selector/target_interface_selector.h"
#include "platform/usb/device_registry.h"
#include "platform/usb/usb_enumerator.h"

namespace dazovo_usbd::interface_selector::macos {

// One attached KIV4 device.
struct KivUsbDevice {
  std::string serial;  // trimmed of Unicode white space, A-Z lower-cased; may be empty
  uint32_t location_id = 0;

  friend bool operator==(const KivUsbDevice&, const KivUsbDevice&) = default;
};

// Keeps nothing between calls; may be called from any thread. Its operations complete without
// suspending: every platform call is synchronous and blocks the calling thread. Only `main` builds
// the real ports; tests hand in fakes.
class MacosTargetInterfaceSelector final : public TargetInterfaceSelector {
 public:
  MacosTargetInterfaceSelector(std::shared_ptr<const platform::usb::UsbEnumerator> usb,
                               std::shared_ptr<platform::usb::DeviceRegistry> registry);

  asio::awaitable<support::Result<std::vector<ResolvedTargetInterface>>> find_target_interfaces(
      const platform::InterfaceMap& snapshot) const override;

  // The attached KIV4 devices that have a serial number, in enumeration order.
  asio::awaitable<support::Result<std::vector<KivUsbDevice>>> kiv_devices() const;

 private:
  std::shared_ptr<const platform::usb::UsbEnumerator> usb_;
  std::shared_ptr<platform::usb::DeviceRegistry> registry_;
};

// Fails on the first serial that repeats one before it; otherwise sorts by interface index, then
// serial (byte-wise), keeping the given order among equals.
support::Result<std::vector<ResolvedTargetInterface>> finalize_resolved_targets(
    std::vector<ResolvedTargetInterface> targets);

}  // namespace dazovo_usbd::interface_selector::macos
