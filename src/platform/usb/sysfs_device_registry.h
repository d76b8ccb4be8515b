// The Linux implementation of the device registry, over sysfs, read afresh on every call:
// - every root hub and device entry of `<sysfs_root>/bus/usb/devices` is a service of class
//   "IOUSBDevice" with the integer properties "locationID", "idVendor" and "idProduct" (a property
//   whose attribute cannot be read or understood is absent);
// - its interface directories (`<device>:<config>.<interface>`, `<bus>-0:1.0` for a root hub) are
//   its children, of class "IOUSBInterface", in name order;
// - each `net/<name>` below an interface is a child of that interface, of class
//   "IOEthernetInterface", with the string property "BSD Name".
// Classes have no ancestors here: an entry conforms only to its own class, and only "IOUSBDevice"
// has services to match. Without a USB bus there are no services; a devices directory that cannot
// be read fails the search with kIoReturnError; a device or interface directory that cannot be read
// fails its child iterator with kIoReturnNoDevice; a plane other than "IOService" fails it with
// kIoReturnBadArgument.
#pragma once

#include <filesystem>

#include "platform/usb/internal/handle_table_registry.h"

namespace dazovo_usbd::platform::usb {

class SysfsDeviceRegistry final : public internal::HandleTableRegistry {
 public:
  explicit SysfsDeviceRegistry(std::filesystem::path sysfs_root = "/sys");

 protected:
  bool can_make_matching(std::string_view class_name) override;
  IoReturn find_services(std::string_view class_name, std::vector<internal::NodeKey>& services) override;
  IoReturn find_children(const internal::NodeKey& node, std::string_view plane,
                         std::vector<internal::NodeKey>& children) override;
  std::optional<internal::PropertyValue> read_property(const internal::NodeKey& node, std::string_view key) override;
  bool node_conforms_to(const internal::NodeKey& node, std::string_view class_name) override;

 private:
  std::filesystem::path devices_dir_;
};

}  // namespace dazovo_usbd::platform::usb
