/*
 * Finds the network interfaces of attached USB devices with one fixed vendor and product id. It
 * lists USB devices and keeps those with a serial number, asks the device registry for the BSD
 * interface names under each device's location id, and matches those names exactly against the
 * caller's interface snapshot. A device that maps to more than one snapshot interface, a repeated
 * serial, or a failure of the enumeration or of the registry lookup as a whole ends the call with
 * an error. Otherwise the targets come back sorted by interface index, then serial.
 */
#include "interface_selector/macos.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "interface_selector/macos_usb_eth_resolver.h"
#include "support/debug_text.h"
#include "support/fault.h"
#include "support/log.h"

namespace dazovo_usbd::interface_selector::macos {

namespace {

constexpr const char* kLogTarget = "dazovo_usbd::interface_selector::macos";
constexpr uint16_t kKivVendorId = 0x05c6;
constexpr uint16_t kKivProductId = 0x901d;

// Trims Unicode white space, then lowers only ASCII A-Z byte by byte, leaving every other byte as
// it is: " ABC12\t" becomes "abc12", and a serial of blanks becomes empty.
std::string normalize_serial(std::string_view raw) {
  std::string serial(support::trim_unicode_whitespace(raw));
  for (char& c : serial) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return serial;
}

}  // namespace

MacosTargetInterfaceSelector::MacosTargetInterfaceSelector(std::shared_ptr<const platform::usb::UsbEnumerator> usb,
                                                           std::shared_ptr<platform::usb::DeviceRegistry> registry)
    : usb_(std::move(usb)), registry_(std::move(registry)) {
  // Both ports are later used without null checks, so each must be non-null.
  VZ_ASSERT(usb_ != nullptr && registry_ != nullptr, "the selector needs both USB ports");
}

asio::awaitable<support::Result<std::vector<KivUsbDevice>>> MacosTargetInterfaceSelector::kiv_devices() const {
  auto listed = usb_->list_devices();
  if (!listed.ok()) co_return std::move(listed).error().context("failed to enumerate USB devices");
  std::vector<platform::usb::UsbDeviceInfo> matching;
  // Matching entries are moved out of listed, which is not read afterwards.
  for (auto& device : *listed) {
    // Both ids must match; a device with the two values swapped does not count.
    if (device.vendor_id == kKivVendorId && device.product_id == kKivProductId) matching.push_back(std::move(device));
  }
  VZ_LOG_DEBUG(kLogTarget, "nusb returned {} matching KIV4 USB device(s)", matching.size());
  std::vector<KivUsbDevice> devices;
  for (const auto& device : matching) {
    // Only a missing serial is skipped; an empty serial string is kept.
    if (!device.serial_number.has_value()) {
      VZ_LOG_DEBUG(kLogTarget, "skipping KIV4 USB device at location 0x{:08x} because it has no serial number",
                   device.location_id);
      continue;
    }
    devices.push_back(KivUsbDevice{normalize_serial(*device.serial_number), device.location_id});
  }
  co_return devices;
}

asio::awaitable<support::Result<std::vector<ResolvedTargetInterface>>>
MacosTargetInterfaceSelector::find_target_interfaces(const platform::InterfaceMap& snapshot) const {
  VZ_LOG_DEBUG(kLogTarget, "evaluating interface snapshot with {} interface(s)", snapshot.size());
  auto listed = co_await kiv_devices();
  // The error is passed on unchanged, because kiv_devices already added its context.
  if (!listed.ok()) co_return std::move(listed).error();
  std::vector<KivUsbDevice> devices = std::move(*listed);
  if (devices.empty()) {
    VZ_LOG_DEBUG(kLogTarget, "no KIV4 USB devices found");
    co_return std::vector<ResolvedTargetInterface>();
  }

  // Ascending location order fixes the order of the registry query and of the visits below; the
  // stable sort keeps enumeration order among equal location ids.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const KivUsbDevice& a, const KivUsbDevice& b) { return a.location_id < b.location_id; });
  std::vector<uint32_t> locations;
  locations.reserve(devices.size());
  for (const auto& device : devices) locations.push_back(device.location_id);
  auto resolved = macos_usb_eth_resolver::resolve_interface_names(*registry_, locations);
  if (!resolved.ok()) co_return std::move(resolved).error().context("failed to resolve related interface names via IOKit");
  // A location absent from the map had no matching registry device; a location present with an
  // empty set had one but no readable names below it.
  const macos_usb_eth_resolver::LocationMap& names_by_location = *resolved;
  VZ_LOG_DEBUG(kLogTarget, "IOKit resolved BSD names for {} of {} KIV4 USB device(s)", names_by_location.size(),
               devices.size());

  std::vector<ResolvedTargetInterface> targets;
  for (const auto& device : devices) {
    auto found = names_by_location.find(device.location_id);
    if (found == names_by_location.end()) {
      VZ_LOG_DEBUG(kLogTarget, "no related BSD interface names found for KIV4 device {} at location 0x{:08x}",
                   device.serial, device.location_id);
      continue;
    }
    const std::set<std::string>& names = found->second;
    std::vector<uint32_t> indexes;
    // Every snapshot interface is scanned for each device, and names are compared exactly,
    // including case and white space.
    for (const auto& [index, interface] : snapshot) {
      if (names.contains(interface.name)) indexes.push_back(index);
    }
    if (indexes.empty()) {
      VZ_LOG_DEBUG(kLogTarget,
                   "KIV4 device {} at location 0x{:08x} mapped to BSD names {}, but none were present in the "
                   "netwatcher snapshot",
                   device.serial, device.location_id,
                   support::debug_seq(
                       names, [](std::string& out, const std::string& name) { support::append_debug_str(out, name); },
                       '{', '}'));
      continue;
    }
    // One device with two snapshot interfaces fails the whole selection, discarding targets
    // already resolved for other devices.
    if (indexes.size() > 1) {
      co_return support::Error(fmt::format(
          "multiple interfaces matched KIV4 device at location 0x{:08x}: {}", device.location_id,
          support::pretty_debug_seq(indexes, [](std::string& out, uint32_t index) { out += std::to_string(index); })));
    }
    // at() cannot throw here, because the index was just taken from this snapshot.
    const platform::Interface& interface = snapshot.at(indexes.front());
    VZ_LOG_DEBUG(kLogTarget, "resolved KIV4 device {} at location 0x{:08x} to {} (index {})", device.serial,
                 device.location_id, interface.name, indexes.front());
    targets.push_back(ResolvedTargetInterface{device.serial, interface.name, interface.ips, indexes.front()});
  }
  co_return finalize_resolved_targets(std::move(targets));
}

support::Result<std::vector<ResolvedTargetInterface>> finalize_resolved_targets(
    std::vector<ResolvedTargetInterface> targets) {
  // The views point into the serials held in targets, which are not changed while the set is in
  // use.
  std::set<std::string_view> seen;
  for (const auto& target : targets) {
    // The first serial seen again is named: for x, y, y, x the error names y.
    if (!seen.insert(target.serial).second) {
      return support::Error(
          fmt::format("multiple network interfaces resolved to the same KIV4 device serial {}", target.serial));
    }
  }
  // Ascending index, with ties ordered byte-wise by serial, so "" < "B" < "a"; the stable sort
  // keeps input order for full ties.
  std::stable_sort(targets.begin(), targets.end(), [](const ResolvedTargetInterface& a, const ResolvedTargetInterface& b) {
    if (a.index != b.index) return a.index < b.index;
    return a.serial < b.serial;
  });
  return targets;
}

}  // namespace dazovo_usbd::interface_selector::macos
