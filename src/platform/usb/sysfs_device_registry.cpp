/*
 * Supplies the handle-table registry's hooks from the sysfs USB devices directory, reading files
 * afresh on every call instead of keeping any copy. A node key is a path relative to that
 * directory, and its slash count decides whether it is a device, an interface or a network
 * interface. That kind fixes the node's class name, where find_children looks, and which keys
 * read_property answers. Attribute files that cannot be read or parsed make a property absent
 * rather than failing the call.
 */
#include "platform/usb/sysfs_device_registry.h"

#include <algorithm>
#include <system_error>

#include "platform/usb/internal/sysfs_usb.h"
#include "support/debug_text.h"

namespace dazovo_usbd::platform::usb {

namespace fs = std::filesystem;
using internal::NodeKey;
using internal::PropertyValue;

namespace {

// Node keys are paths below the devices directory: "1-1.4" for a device, "1-1.4/1-1.4:1.0" for one
// of its interfaces, "1-1.4/1-1.4:1.0/net/eth0" for a network interface of that.
enum class NodeKind { Device, Interface, Ethernet };

// "usb1" has no slash, "1-1/1-1:1.0" one and "1-1/1-1:1.0/net/eth0" three; two or more count as
// Ethernet.
NodeKind kind_of(const NodeKey& node) {
  switch (std::count(node.begin(), node.end(), '/')) {
    case 0:
      return NodeKind::Device;
    case 1:
      return NodeKind::Interface;
    default:
      return NodeKind::Ethernet;
  }
}

std::string_view class_of(NodeKind kind) {
  switch (kind) {
    case NodeKind::Device:
      return "IOUSBDevice";
    case NodeKind::Interface:
      return "IOUSBInterface";
    case NodeKind::Ethernet:
      return "IOEthernetInterface";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

}  // namespace

SysfsDeviceRegistry::SysfsDeviceRegistry(fs::path sysfs_root) : devices_dir_(internal::usb_devices_dir(sysfs_root)) {}

// Every class name can form a matching; find_services decides which ones have services.
bool SysfsDeviceRegistry::can_make_matching(std::string_view) { return true; }

IoReturn SysfsDeviceRegistry::find_services(std::string_view class_name, std::vector<NodeKey>& services) {
  // Another class finds no services, but the search still succeeds with an empty list.
  if (class_name != class_of(NodeKind::Device)) return kIoReturnSuccess;
  auto names = internal::list_device_entries(devices_dir_);
  if (!names.ok()) return kIoReturnError;
  services = std::move(*names);
  return kIoReturnSuccess;
}

IoReturn SysfsDeviceRegistry::find_children(const NodeKey& node, std::string_view plane,
                                            std::vector<NodeKey>& children) {
  if (plane != "IOService") return kIoReturnBadArgument;
  NodeKind kind = kind_of(node);
  // Network interfaces are leaves.
  if (kind == NodeKind::Ethernet) return kIoReturnSuccess;
  const bool device = kind == NodeKind::Device;
  // A device's interfaces are subdirectories of its own directory, while an interface's network
  // interfaces are entries of its net subdirectory.
  const fs::path dir = device ? devices_dir_ / node : devices_dir_ / node / "net";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An interface without a network interface has no `net` directory.
  if (!device && ec == std::errc::no_such_file_or_directory) return kIoReturnSuccess;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (device) {
      // A failed type check only sets type_ec and skips that entry, so the listing goes on.
      std::error_code type_ec;
      // Interface directories are the only subdirectories with a colon in their name ("1-1.4:1.0";
      // a root hub's is "1-0:1.0"); the others are child devices, endpoints and power settings.
      if (name.find(':') == std::string::npos || !it->is_directory(type_ec)) continue;
      children.push_back(node + "/" + name);
    } else {
      // The key keeps "net/" so that it has three slashes and kind_of classes it as Ethernet.
      children.push_back(node + "/net/" + name);
    }
  }
  // Partial results are dropped, so the caller gets a full list or none; a device directory that
  // is gone fails here, since only an interface's missing net directory is excused.
  if (ec) {
    children.clear();
    return kIoReturnNoDevice;
  }
  std::sort(children.begin(), children.end());
  return kIoReturnSuccess;
}

std::optional<PropertyValue> SysfsDeviceRegistry::read_property(const NodeKey& node, std::string_view key) {
  switch (kind_of(node)) {
    case NodeKind::Device: {
      const fs::path dir = devices_dir_ / node;
      if (key == "locationID") {
        auto location = internal::read_location_id(dir);
        if (!location.ok()) return std::nullopt;
        return PropertyValue(static_cast<int64_t>(*location));
      }
      if (key == "idVendor" || key == "idProduct") {
        // A literal is passed rather than key because read_usb_id takes a C string and a
        // string_view need not be null-terminated.
        auto id = internal::read_usb_id(dir, key == "idVendor" ? "idVendor" : "idProduct");
        if (!id.ok()) return std::nullopt;
        return PropertyValue(static_cast<int64_t>(*id));
      }
      return std::nullopt;
    }
    case NodeKind::Interface:
      return std::nullopt;
    case NodeKind::Ethernet:
      if (key != "BSD Name") return std::nullopt;
      // The BSD name is the last path component: "1-1/1-1:1.0/net/eth0" gives "eth0".
      return PropertyValue(support::utf8_lossy(node.substr(node.rfind('/') + 1)));
  }
  return std::nullopt;
}

bool SysfsDeviceRegistry::node_conforms_to(const NodeKey& node, std::string_view class_name) {
  return class_of(kind_of(node)) == class_name;
}

}  // namespace dazovo_usbd::platform::usb
