/*
 * Renders a device registry as indented text for tests. Each service matching a class name is
 * walked depth-first through its service-plane children, one line per entry, showing its
 * recognised class and a few chosen properties. The top-level function turns a failed matching
 * dictionary or a failed search into a one-line message instead of a tree. Each iterator and entry
 * handle is held by a scoped owner for as long as the walk uses it.
 */
#include "platform/usb/test_support/describe_registry.h"

#include <fmt/format.h>

namespace dazovo_usbd::platform::usb::test_support {

namespace {

void describe_entry(DeviceRegistry& registry, RegistryHandle entry, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  const char* kClasses[] = {"IOUSBDevice", "IOUSBInterface", "IOEthernetInterface"};
  const char* class_name = "?";
  // If an entry conforms to several of these classes, the last match in this order wins; "?" is
  // printed only when none match.
  for (const char* candidate : kClasses) {
    if (registry.conforms_to(entry, candidate)) class_name = candidate;
  }
  out += class_name;
  for (const char* key : {"locationID", "idVendor", "idProduct", "BSD Name", "serial"}) {
    ScopedValue key_string(registry, registry.create_string(key));
    ScopedValue value(registry, registry.create_property(entry, key_string.get()));
    // A key the entry lacks gives an empty value, and the key is left out of the line.
    if (!value) continue;
    switch (registry.type_of(value.get())) {
      case ValueType::Number: {
        auto number = registry.number_value(value.get());
        // A number that converts exactly prints in hex with a 0x prefix, so 18087936 becomes
        // 0x1140000; anything else prints as "inexact".
        out += fmt::format(" {}={}", key, number ? fmt::format("{:#x}", *number) : "inexact");
        break;
      }
      case ValueType::String:
        out += fmt::format(" {}=\"{}\"", key, registry.string_text(value.get()));
        break;
      case ValueType::Other:
        out += fmt::format(" {}=other", key);
        break;
    }
  }
  out += "\n";
  RegistryHandle children = kNoHandle;
  // A failed child lookup ends only this subtree, with a placeholder line one level deeper, rather
  // than stopping the whole description.
  if (registry.child_iterator(entry, "IOService", &children) != kIoReturnSuccess) {
    out.append(static_cast<size_t>(depth + 1) * 2, ' ');
    out += "(children unavailable)\n";
    return;
  }
  ScopedObject iterator(registry, children);
  // A null handle from the iterator ends the loop; each child is described at depth + 1, so it is
  // indented two more spaces.
  while (RegistryHandle child = registry.iterator_next(children)) {
    ScopedObject owned(registry, child);
    describe_entry(registry, child, depth + 1, out);
  }
}

}  // namespace

std::string describe_registry(DeviceRegistry& registry, std::string_view class_name) {
  RegistryHandle matching = registry.service_matching(class_name);
  if (matching == kNoHandle) return "no matching dictionary";
  RegistryHandle services = kNoHandle;
  IoReturn status = registry.get_matching_services(matching, &services);
  // Nothing has been written to the output yet, so a failed search yields only this message.
  if (status != kIoReturnSuccess) return fmt::format("search failed with {}", status);
  ScopedObject iterator(registry, services);
  std::string out;
  while (RegistryHandle service = registry.iterator_next(services)) {
    ScopedObject owned(registry, service);
    describe_entry(registry, service, 0, out);
  }
  return out;
}

}  // namespace dazovo_usbd::platform::usb::test_support
