// Device-link selection: which interfaces of a snapshot are the USB-Ethernet links of attached
// KIV4 devices, and which device each belongs to.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interface_watcher/interface_watcher.h"
#include "support/result.h"

namespace dazovo_usbd::interface_selector {

// One selected device link.
struct ResolvedTargetInterface {
  std::string serial;  // trimmed, A-Z lower-cased USB serial number
  std::string name;    // BSD interface name
  std::vector<platform::IpRecord> ips;
  uint32_t index = 0;

  friend bool operator==(const ResolvedTargetInterface&, const ResolvedTargetInterface&) = default;
};

// Shared by the main loop and the selector task; implementations hold no state between calls and
// may be used from any thread.
class TargetInterfaceSelector {
 public:
  virtual ~TargetInterfaceSelector() = default;
  // The device links of `snapshot`, sorted by interface index, then serial.
  virtual asio::awaitable<support::Result<std::vector<ResolvedTargetInterface>>> find_target_interfaces(
      const platform::InterfaceMap& snapshot) const = 0;
};

}  // namespace dazovo_usbd::interface_selector
