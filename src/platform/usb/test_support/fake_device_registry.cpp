/*
 * Implements the registry hooks over an in-memory forest of entries addressed by position paths,
 * along with builders for typical USB device, interface and Ethernet entries. Child listing,
 * property reads and class checks resolve a path key back to its entry through `entry`, which
 * walks down from the roots one position at a time. Matching instead produces keys by walking the
 * forest itself. The failure switches on the registry, and on single entries, are checked before
 * results are produced, so a configured status comes back in their place.
 */
#include "platform/usb/test_support/fake_device_registry.h"

#include <fmt/format.h>

#include "support/fault.h"

namespace dazovo_usbd::platform::usb::test_support {

using internal::NodeKey;

// A node key is the path of child positions from a root, "0/2/1".
namespace {

NodeKey child_key(const NodeKey& parent, size_t position) {
  // A root gets a bare position ("2"); a deeper node extends its parent's path ("0" then "0/2"
  // then "0/2/1").
  return parent.empty() ? std::to_string(position) : parent + "/" + std::to_string(position);
}

// Pre-order: an entry's own key is added before those of its descendants, so a matching device
// inside a matching hub is listed after the hub.
void collect_matching(const std::vector<FakeEntry>& entries, const NodeKey& parent, std::string_view class_name,
                      std::vector<NodeKey>& out) {
  for (size_t i = 0; i < entries.size(); ++i) {
    NodeKey key = child_key(parent, i);
    if (entries[i].class_name == class_name) out.push_back(key);
    collect_matching(entries[i].children, key, class_name, out);
  }
}

}  // namespace

FakeEntry fake_usb_device(int64_t location_id, int64_t vendor_id, int64_t product_id, std::vector<FakeEntry> children) {
  FakeEntry device{"IOUSBDevice", {}, std::move(children)};
  device.properties.emplace("locationID", location_id);
  device.properties.emplace("idVendor", vendor_id);
  device.properties.emplace("idProduct", product_id);
  return device;
}

FakeEntry fake_usb_interface(std::vector<FakeEntry> children) {
  return FakeEntry{"IOUSBInterface", {}, std::move(children)};
}

FakeEntry fake_ethernet(std::string bsd_name) {
  FakeEntry ethernet{"IOEthernetInterface", {}, {}};
  ethernet.properties.emplace("BSD Name", std::move(bsd_name));
  return ethernet;
}

FakeDeviceRegistry::FakeDeviceRegistry(std::vector<FakeEntry> roots) : roots_(std::move(roots)) {}

const FakeEntry& FakeDeviceRegistry::entry(const NodeKey& node) const {
  const std::vector<FakeEntry>* level = &roots_;
  const FakeEntry* found = nullptr;
  size_t start = 0;
  // Each pass reads one path component, and `<=` lets the last one, which has no slash after it,
  // be read. For "0/2": position 0 of the roots, then position 2 of its children; start then
  // becomes 4 and the loop ends.
  while (start <= node.size()) {
    size_t slash = node.find('/', start);
    if (slash == NodeKey::npos) slash = node.size();
    size_t position = std::stoul(node.substr(start, slash - start));
    // A position past the end of its level faults here instead of indexing out of range.
    VZ_ASSERT(position < level->size(), fmt::format("fake registry node {} no longer exists", node));
    found = &(*level)[position];
    level = &found->children;
    start = slash + 1;
  }
  return *found;
}

bool FakeDeviceRegistry::can_make_matching(std::string_view) { return !matching_unavailable; }

IoReturn FakeDeviceRegistry::find_services(std::string_view class_name, std::vector<NodeKey>& services) {
  // A configured failure returns before the search, leaving `services` untouched.
  if (matching_services_status != kIoReturnSuccess) return matching_services_status;
  collect_matching(roots_, "", class_name, services);
  return kIoReturnSuccess;
}

IoReturn FakeDeviceRegistry::find_children(const NodeKey& node, std::string_view plane, std::vector<NodeKey>& children) {
  // Only the service plane is modelled; any other plane name is rejected as a bad argument.
  if (plane != "IOService") return kIoReturnBadArgument;
  const FakeEntry& parent = entry(node);
  // The key is resolved before the status is checked, so a bad key faults even when the entry is
  // set to fail.
  if (parent.child_iterator_status != kIoReturnSuccess) return parent.child_iterator_status;
  for (size_t i = 0; i < parent.children.size(); ++i) children.push_back(child_key(node, i));
  return kIoReturnSuccess;
}

std::optional<PropertyValue> FakeDeviceRegistry::read_property(const NodeKey& node, std::string_view key) {
  const FakeEntry& found = entry(node);
  auto it = found.properties.find(key);
  if (it == found.properties.end()) return std::nullopt;
  return it->second;
}

bool FakeDeviceRegistry::node_conforms_to(const NodeKey& node, std::string_view class_name) {
  // Conformance is exact equality with the entry's single class name, so asking about any other
  // class, however related, is false.
  return entry(node).class_name == class_name;
}

}  // namespace dazovo_usbd::platform::usb::test_support
