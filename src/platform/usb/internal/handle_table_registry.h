// The handle bookkeeping shared by the device registry implementations: a table from handle to the
// object it names, so an implementation only describes its tree of nodes. Handles are never
// reused, so a second release of one, or a use after its release, is caught as a fault.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/usb/device_registry.h"

namespace dazovo_usbd::platform::usb::internal {

// A property of a type that is neither number nor string (data, boolean, ...).
struct OtherValue {
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};
// The numbers a property can hold are kept in their own type, so whether one converts exactly to a
// signed 64-bit integer is decided as the registry would decide it.
using PropertyValue = std::variant<int64_t, uint64_t, double, std::string, OtherValue>;

// Names one node of an implementation's tree; its meaning is up to the implementation.
using NodeKey = std::string;

class HandleTableRegistry : public DeviceRegistry {
 public:
  RegistryHandle service_matching(std::string_view class_name) final;
  IoReturn get_matching_services(RegistryHandle matching, RegistryHandle* iterator) final;
  RegistryHandle iterator_next(RegistryHandle iterator) final;
  RegistryHandle create_string(std::string_view utf8) final;
  RegistryHandle create_property(RegistryHandle entry, RegistryHandle key) final;
  ValueType type_of(RegistryHandle value) final;
  std::optional<int64_t> number_value(RegistryHandle number) final;
  std::string string_text(RegistryHandle string) final;
  bool conforms_to(RegistryHandle entry, std::string_view class_name) final;
  IoReturn child_iterator(RegistryHandle entry, std::string_view plane, RegistryHandle* iterator) final;
  void object_release(RegistryHandle object) final;
  void cf_release(RegistryHandle value) final;

  // Handles obtained and not yet released (a consumed matching dictionary counts as released).
  size_t live_handles() const;

 protected:
  // The hooks below are called without the table's lock held, possibly from several threads.
  virtual bool can_make_matching(std::string_view class_name) = 0;
  virtual IoReturn find_services(std::string_view class_name, std::vector<NodeKey>& services) = 0;
  virtual IoReturn find_children(const NodeKey& node, std::string_view plane, std::vector<NodeKey>& children) = 0;
  virtual std::optional<PropertyValue> read_property(const NodeKey& node, std::string_view key) = 0;
  virtual bool node_conforms_to(const NodeKey& node, std::string_view class_name) = 0;

 private:
  struct Matching {
    std::string class_name;
  };
  struct Iterator {
    std::vector<NodeKey> nodes;
    size_t next = 0;
  };
  struct Entry {
    NodeKey node;
  };
  struct Value {
    PropertyValue value;
  };
  using Object = std::variant<Matching, Iterator, Entry, Value>;

  RegistryHandle add_locked(Object object);
  Object& find_locked(RegistryHandle handle, std::string_view operation);
  template <class T>
  T& find_locked_as(RegistryHandle handle, std::string_view operation);
  const std::string& string_locked(RegistryHandle handle, std::string_view operation);

  mutable std::mutex mutex_;
  std::unordered_map<RegistryHandle, Object> objects_;
  RegistryHandle next_handle_ = 1;
};

}  // namespace dazovo_usbd::platform::usb::internal
