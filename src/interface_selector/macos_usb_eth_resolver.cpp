/*
 * Finds the BSD names of Ethernet interfaces that sit below given USB devices in the device
 * registry, keyed by USB location ID. resolve_interface_names goes through every IOUSBDevice
 * service. It keeps a service only when the low 32 bits of its locationID were asked for and its
 * idVendor and idProduct equal the two constants. It then passes that service to
 * collect_ethernet_bsd_names, which walks the service's subtree depth-first. During that walk,
 * visit adds each entry's name and opens the entry's child iterator. Each handle obtained here is
 * held in a ScopedValue or ScopedObject, so it is released on every return path.
 */
#include "interface_selector/macos_usb_eth_resolver.h"

#include <fmt/format.h>

#include "support/debug_text.h"
#include "support/log.h"

namespace dazovo_usbd::interface_selector::macos_usb_eth_resolver {

using platform::usb::DeviceRegistry;
using platform::usb::kIoReturnSuccess;
using platform::usb::kNoHandle;
using platform::usb::RegistryHandle;
using platform::usb::ScopedObject;
using platform::usb::ScopedValue;
using platform::usb::ValueType;

namespace {

constexpr const char* kLogTarget = "dazovo_usbd::interface_selector::macos_usb_eth_resolver";
constexpr int64_t kKivVendorId = 0x05c6;
constexpr int64_t kKivProductId = 0x901d;

// Zero-padded to eight hex digits, so 0x1140000 prints as "0x01140000".
std::string location_text(uint32_t location) { return fmt::format("0x{:08x}", location); }

std::string names_debug(const std::set<std::string>& names) {
  return support::debug_seq(
      names, [](std::string& out, const std::string& name) { support::append_debug_str(out, name); }, '{', '}');
}

void add_bsd_name(DeviceRegistry& registry, RegistryHandle entry, std::set<std::string>& names) {
  // Only entries of the Ethernet interface class count; a "BSD Name" on any other entry is
  // ignored.
  if (!registry.conforms_to(entry, "IOEthernetInterface")) return;
  ScopedValue key(registry, registry.create_string("BSD Name"));
  if (!key) return;
  ScopedValue name(registry, registry.create_property(entry, key.get()));
  if (!name || registry.type_of(name.get()) != ValueType::String) return;
  names.insert(registry.string_text(name.get()));
}

// Adds `entry`'s own name, then returns the iterator over its children, or none when they cannot be had.
ScopedObject visit(DeviceRegistry& registry, RegistryHandle entry, std::set<std::string>& names) {
  add_bsd_name(registry, entry, names);
  RegistryHandle children = kNoHandle;
  // On failure the out-handle is reset, so the returned object is empty and the caller skips this
  // subtree.
  if (registry.child_iterator(entry, "IOService", &children) != kIoReturnSuccess) children = kNoHandle;
  return ScopedObject(registry, children);
}

}  // namespace

std::optional<int64_t> get_integer_property(DeviceRegistry& registry, RegistryHandle entry, std::string_view key) {
  ScopedValue key_string(registry, registry.create_string(key));
  if (!key_string) return std::nullopt;
  ScopedValue property(registry, registry.create_property(entry, key_string.get()));
  // A string-typed value such as "1445" is rejected here even though it spells a number.
  if (!property || registry.type_of(property.get()) != ValueType::Number) return std::nullopt;
  return registry.number_value(property.get());
}

void collect_ethernet_bsd_names(DeviceRegistry& registry, RegistryHandle entry, std::set<std::string>& names) {
  // Depth-first in pre-order with an explicit stack, so a deep registry cannot exhaust the thread's
  // stack. A level owns the child being walked (none for `entry`, which the caller owns) and the
  // iterator over that child's children; the iterator goes first, then the child.
  struct Level {
    ScopedObject entry;
    ScopedObject children;
  };
  std::vector<Level> stack;
  ScopedObject top = visit(registry, entry, names);
  // If the root's children cannot be had, visit has still added the root's own name.
  if (!top) return;
  // The root level wraps no handle, so popping it never releases the caller's entry.
  stack.push_back(Level{ScopedObject(registry, kNoHandle), std::move(top)});
  while (!stack.empty()) {
    // Always advances the deepest open iterator, which gives pre-order: a child's name is added
    // before its own children are walked.
    RegistryHandle next = registry.iterator_next(stack.back().children.get());
    if (next == kNoHandle) {
      stack.pop_back();
      continue;
    }
    // Owning `next` here releases it at the end of this pass whenever it is not pushed, that is,
    // when its children cannot be had.
    ScopedObject child(registry, next);
    ScopedObject grandchildren = visit(registry, next, names);
    if (grandchildren) stack.push_back(Level{std::move(child), std::move(grandchildren)});
  }
}

support::Result<LocationMap> resolve_interface_names(DeviceRegistry& registry, const std::vector<uint32_t>& location_ids) {
  LocationMap map;
  // An empty request returns before the registry is touched or anything is logged.
  if (location_ids.empty()) return map;
  VZ_LOG_DEBUG(kLogTarget, "looking up BSD names for location IDs {}",
               support::debug_seq(location_ids, [](std::string& out, uint32_t location) {
                 support::append_debug_str(out, location_text(location));
               }));
  // Duplicates collapse, and the set is ordered, so the closing report runs in ascending location
  // order.
  const std::set<uint32_t> wanted(location_ids.begin(), location_ids.end());

  RegistryHandle matching = registry.service_matching("IOUSBDevice");
  if (matching == kNoHandle) return support::Error("IOServiceMatching failed for IOUSBHostDevice");
  RegistryHandle services = kNoHandle;
  // The search takes the dictionary over, whatever its outcome.
  platform::usb::IoReturn status = registry.get_matching_services(matching, &services);
  if (status != kIoReturnSuccess) return support::Error(fmt::format("IOServiceGetMatchingServices failed with {}", status));
  ScopedObject iterator(registry, services);

  while (iterator) {
    ScopedObject service(registry, registry.iterator_next(iterator.get()));
    if (!service) break;
    std::optional<int64_t> location_property = get_integer_property(registry, service.get(), "locationID");
    if (!location_property.has_value()) continue;
    // Only the low 32 bits name a location.
    const auto location = static_cast<uint32_t>(static_cast<uint64_t>(*location_property));
    // For example, a locationID of 0x0101140000 becomes 0x01140000, and -0x7fe0000 becomes
    // 0xf8020000.
    if (!wanted.contains(location)) continue;
    std::optional<int64_t> vendor = get_integer_property(registry, service.get(), "idVendor");
    std::optional<int64_t> product = get_integer_property(registry, service.get(), "idProduct");
    // A missing vendor or product is an empty optional, which compares unequal to the constant, so
    // such devices are skipped too.
    if (vendor != kKivVendorId || product != kKivProductId) continue;
    // operator[] creates an empty set on first sight, so the location appears even if no name is
    // found; a second device at the same location adds to the same set.
    std::set<std::string>& names = map[location];
    collect_ethernet_bsd_names(registry, service.get(), names);
    VZ_LOG_DEBUG(kLogTarget, "location 0x{:08x} currently maps to BSD names {}", location, names_debug(names));
  }

  for (uint32_t location : wanted) {
    // A location left out of the map is only logged here, never reported as an error.
    if (!map.contains(location)) VZ_LOG_DEBUG(kLogTarget, "no matching IOUSB device found for location 0x{:08x}", location);
  }
  return map;
}

}  // namespace dazovo_usbd::interface_selector::macos_usb_eth_resolver
