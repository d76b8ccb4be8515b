// The device registry for tests: an in-memory forest of entries, with the handle bookkeeping of
// the real registries (so `live_handles()` shows what a caller failed to release, and a double
// release faults), and switches for the failures the real registry can produce.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/usb/internal/handle_table_registry.h"

namespace dazovo_usbd::platform::usb::test_support {

using internal::OtherValue;
using internal::PropertyValue;

struct FakeEntry {
  std::string class_name;  // the only class the entry conforms to
  std::map<std::string, PropertyValue, std::less<>> properties;
  std::vector<FakeEntry> children;
  // When not success, asking for this entry's children fails with this status.
  IoReturn child_iterator_status = kIoReturnSuccess;
};

// An "IOUSBDevice" entry with "locationID", "idVendor" and "idProduct".
FakeEntry fake_usb_device(int64_t location_id, int64_t vendor_id, int64_t product_id,
                          std::vector<FakeEntry> children = {});
// An "IOUSBInterface" entry.
FakeEntry fake_usb_interface(std::vector<FakeEntry> children = {});
// An "IOEthernetInterface" entry with "BSD Name".
FakeEntry fake_ethernet(std::string bsd_name);

class FakeDeviceRegistry final : public internal::HandleTableRegistry {
 public:
  // Matching searches every entry of the forest, in pre-order.
  explicit FakeDeviceRegistry(std::vector<FakeEntry> roots = {});

  // Makes `service_matching` return none.
  bool matching_unavailable = false;
  // When not success, `get_matching_services` fails with this status.
  IoReturn matching_services_status = kIoReturnSuccess;

 protected:
  bool can_make_matching(std::string_view class_name) override;
  IoReturn find_services(std::string_view class_name, std::vector<internal::NodeKey>& services) override;
  IoReturn find_children(const internal::NodeKey& node, std::string_view plane,
                         std::vector<internal::NodeKey>& children) override;
  std::optional<PropertyValue> read_property(const internal::NodeKey& node, std::string_view key) override;
  bool node_conforms_to(const internal::NodeKey& node, std::string_view class_name) override;

 private:
  const FakeEntry& entry(const internal::NodeKey& node) const;

  std::vector<FakeEntry> roots_;
};

}  // namespace dazovo_usbd::platform::usb::test_support
