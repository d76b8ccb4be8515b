// Internet sharing: the sharing configuration, the per-link subnet plan and the backend interface
// that turns planned links into host configuration.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "interface_selector/target_interface_selector.h"
#include "platform/interface_watcher/interface_watcher.h"
#include "support/ip.h"
#include "support/result.h"

namespace dazovo_usbd::internet_sharing {

using interface_selector::ResolvedTargetInterface;

// An IPv4 network: an address and a prefix length (not necessarily truncated).
struct Ipv4Net {
  support::Ipv4Address address;
  uint8_t prefix_len = 0;

  friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};

// `address` and `prefix_len` truncated to their network. A prefix length above 32 is an internal
// fault ("downstream IPv4 prefix lengths should always be valid").
Ipv4Net downstream_network(support::Ipv4Address address, uint8_t prefix_len);

// One device link with its planned subnet.
struct DownstreamNetworkAssignment {
  ResolvedTargetInterface target;
  support::Ipv4Address network;
  support::Ipv4Address host;       // the host's side of the link, the device's gateway
  support::Ipv4Address device_ip;  // the device's address
  uint8_t prefix_len = 0;
};

// Equal when serial, BSD name, interface index, network, host, device address and prefix length
// agree; the interface's IP records are not compared.
bool same_assignment(const DownstreamNetworkAssignment& a, const DownstreamNetworkAssignment& b);
inline bool operator==(const DownstreamNetworkAssignment& a, const DownstreamNetworkAssignment& b) {
  return same_assignment(a, b);
}

struct SharingConfig {
  support::Ipv4Address preferred_downstream_start;
  uint8_t downstream_prefix_len = 30;

  // One assignment per target, sorted by interface index, or a chained error and none at all.
  support::Result<std::vector<DownstreamNetworkAssignment>> plan_networks(
      const std::vector<ResolvedTargetInterface>& targets,
      const platform::InterfaceMap& snapshot) const;
};

// The host side of internet sharing. Owned and called by the worker task alone, one operation at
// a time.
class InternetSharingBackend {
 public:
  virtual ~InternetSharingBackend() = default;
  virtual asio::awaitable<support::Result<void>> prepare_downstream_interface(
      const DownstreamNetworkAssignment& assignment) = 0;
  virtual asio::awaitable<support::Result<void>> sync_sharing(
      const std::vector<DownstreamNetworkAssignment>& assignments) = 0;
  virtual asio::awaitable<support::Result<void>> disable_sharing() {
    co_return co_await sync_sharing({});
  }
};

}  // namespace dazovo_usbd::internet_sharing
