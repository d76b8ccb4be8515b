/*
 * Formats address records as debug text and computes the difference between two interface
 * snapshots, the form every watcher update carries.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/interface_watcher/interface_watcher.h"
#include "support/debug_text.h"

namespace dazovo_usbd::platform {

std::string debug_text(const IpRecord& record) {
  return fmt::format("IpRecord {{ ip: {}, prefix_len: {} }}", record.ip, record.prefix_len);
}

std::string debug_text(const std::vector<IpRecord>& records) {
  return support::debug_seq(records, [](std::string& out, const IpRecord& r) { out += debug_text(r); });
}

// Walks current in ascending index order, so added and modified come out sorted, then walks
// previous for removed. An index in both maps counts as modified only when its hardware address or
// address records differ; a new name alone is ignored.
UpdateDiff diff_snapshots(const InterfaceMap& previous, const InterfaceMap& current) {
  UpdateDiff diff;
  for (const auto& [index, iface] : current) {
    auto it = previous.find(index);
    if (it == previous.end()) {
      diff.added.push_back(index);
      continue;
    }
    const Interface& old = it->second;
    InterfaceDiff change;
    change.hw_addr_changed = old.hw_addr != iface.hw_addr;
    for (const auto& ip : iface.ips) {
      if (std::find(old.ips.begin(), old.ips.end(), ip) == old.ips.end()) change.addrs_added.push_back(ip);
    }
    for (const auto& ip : old.ips) {
      if (std::find(iface.ips.begin(), iface.ips.end(), ip) == iface.ips.end()) change.addrs_removed.push_back(ip);
    }
    if (change.hw_addr_changed || !change.addrs_added.empty() || !change.addrs_removed.empty()) {
      diff.modified.emplace(index, std::move(change));
    }
  }
  for (const auto& [index, iface] : previous) {
    if (!current.contains(index)) diff.removed.push_back(index);
  }
  return diff;
}

}  // namespace dazovo_usbd::platform
