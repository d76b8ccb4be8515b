/*
 * Keeps every handle the registry port hands out in one table, keyed by a rising number. Each
 * entry holds a matching dictionary, an iterator over node keys, an entry for one node, or a
 * property value. mutex_ guards the table. The tree itself is reached through can_make_matching,
 * find_services, find_children, read_property and node_conforms_to, which run with the lock
 * released after the needed node key or text has been copied out. Every operation first looks up
 * its handle and faults through VZ_FAULT when the handle is not held or is of the wrong kind.
 * Releasing erases the handle, and live_handles counts what remains.
 */
#include "platform/usb/internal/handle_table_registry.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "support/fault.h"

namespace dazovo_usbd::platform::usb::internal {

namespace {

// Combines lambdas into one visitor, so std::visit picks an overload for each alternative of
// PropertyValue.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Gives an int64 only when no value is lost. For example, uint64 9223372036854775808 gives none
// and 42u gives 42; 3.5 and NaN give none; -9223372036854775808.0 gives the int64 minimum.
std::optional<int64_t> exact_int64(const PropertyValue& value) {
  return std::visit(Overloaded{
                        [](int64_t v) -> std::optional<int64_t> { return v; },
                        [](uint64_t v) -> std::optional<int64_t> {
                          if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
                          return static_cast<int64_t>(v);
                        },
                        [](double v) -> std::optional<int64_t> {
                          // 2^63 is exactly representable; every integral double in [-2^63, 2^63) converts.
                          constexpr double kLimit = 9223372036854775808.0;
                          // The upper bound is exclusive because 2^63 itself overflows int64. The
                          // lower bound is inclusive because -2^63 fits.
                          if (!std::isfinite(v) || v != std::trunc(v) || v < -kLimit || v >= kLimit) return std::nullopt;
                          return static_cast<int64_t>(v);
                        },
                        [](const auto&) -> std::optional<int64_t> { VZ_FAULT("number_value of a value that is not a number"); },
                    },
                    value);
}

// The alternatives that type_of reports as Number.
bool is_number(const PropertyValue& value) {
  return std::holds_alternative<int64_t>(value) || std::holds_alternative<uint64_t>(value) ||
         std::holds_alternative<double>(value);
}

}  // namespace

// The caller holds mutex_. The counter only rises, so a released handle is not handed out again.
RegistryHandle HandleTableRegistry::add_locked(Object object) {
  RegistryHandle handle = next_handle_++;
  objects_.emplace(handle, std::move(object));
  return handle;
}

// The caller holds mutex_. Faults on a handle absent from the table, whether it was never issued
// or was already released; operation names the caller in the message.
HandleTableRegistry::Object& HandleTableRegistry::find_locked(RegistryHandle handle, std::string_view operation) {
  auto it = objects_.find(handle);
  if (it == objects_.end()) {
    VZ_FAULT(fmt::format("{} on registry handle {}, which is not held (never obtained or already released)",
                         operation, handle));
  }
  return it->second;
}

// Like find_locked, but also faults when the handle holds a different kind of object than T.
template <class T>
T& HandleTableRegistry::find_locked_as(RegistryHandle handle, std::string_view operation) {
  Object& object = find_locked(handle, operation);
  T* typed = std::get_if<T>(&object);
  if (typed == nullptr) VZ_FAULT(fmt::format("{} on registry handle {} of the wrong kind", operation, handle));
  return *typed;
}

// Returns a reference into the table that stays valid only while mutex_ is held and the handle
// remains; callers copy the text before unlocking.
const std::string& HandleTableRegistry::string_locked(RegistryHandle handle, std::string_view operation) {
  const auto* text = std::get_if<std::string>(&find_locked_as<Value>(handle, operation).value);
  if (text == nullptr) VZ_FAULT(fmt::format("{} on registry handle {}, which is not a string", operation, handle));
  return *text;
}

RegistryHandle HandleTableRegistry::service_matching(std::string_view class_name) {
  // Returns kNoHandle without touching the table when can_make_matching refuses the class name.
  if (!can_make_matching(class_name)) return kNoHandle;
  std::lock_guard lock(mutex_);
  return add_locked(Matching{std::string(class_name)});
}

IoReturn HandleTableRegistry::get_matching_services(RegistryHandle matching, RegistryHandle* iterator) {
  std::string class_name;
  {
    std::lock_guard lock(mutex_);
    // The dictionary leaves the table before the search, so it is consumed even when find_services
    // then fails.
    class_name = std::move(find_locked_as<Matching>(matching, "get_matching_services").class_name);
    objects_.erase(matching);
  }
  *iterator = kNoHandle;
  std::vector<NodeKey> services;
  // Runs without the lock, so a slow search does not hold up other handle operations.
  IoReturn status = find_services(class_name, services);
  if (status != kIoReturnSuccess) return status;
  std::lock_guard lock(mutex_);
  *iterator = add_locked(Iterator{std::move(services), 0});
  return kIoReturnSuccess;
}

RegistryHandle HandleTableRegistry::iterator_next(RegistryHandle iterator) {
  std::lock_guard lock(mutex_);
  Iterator& it = find_locked_as<Iterator>(iterator, "iterator_next");
  // At the end, every further call keeps returning kNoHandle, and the iterator stays held until it
  // is released.
  if (it.next == it.nodes.size()) return kNoHandle;
  NodeKey node = it.nodes[it.next++];
  // Each call makes a new Entry handle that must go back through object_release, even when it
  // names a node that was already returned.
  return add_locked(Entry{std::move(node)});
}

RegistryHandle HandleTableRegistry::create_string(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  return add_locked(Value{std::string(utf8)});
}

// Both handles stay held. The node and key text are copied under the lock, read_property runs
// unlocked, and only a property that is found gets a new handle.
RegistryHandle HandleTableRegistry::create_property(RegistryHandle entry, RegistryHandle key) {
  NodeKey node;
  std::string key_text;
  {
    std::lock_guard lock(mutex_);
    node = find_locked_as<Entry>(entry, "create_property").node;
    key_text = string_locked(key, "create_property");
  }
  std::optional<PropertyValue> value = read_property(node, key_text);
  if (!value.has_value()) return kNoHandle;
  std::lock_guard lock(mutex_);
  return add_locked(Value{std::move(*value)});
}

ValueType HandleTableRegistry::type_of(RegistryHandle value) {
  std::lock_guard lock(mutex_);
  Object& object = find_locked(value, "type_of");
  // A matching dictionary counts as a value of another type; iterators and entries fault below.
  if (std::holds_alternative<Matching>(object)) return ValueType::Other;
  const auto* held = std::get_if<Value>(&object);
  if (held == nullptr) VZ_FAULT(fmt::format("type_of on registry handle {}, which is not a value", value));
  if (is_number(held->value)) return ValueType::Number;
  if (std::holds_alternative<std::string>(held->value)) return ValueType::String;
  return ValueType::Other;
}

std::optional<int64_t> HandleTableRegistry::number_value(RegistryHandle number) {
  std::lock_guard lock(mutex_);
  // A string or other non-number value faults inside exact_int64.
  return exact_int64(find_locked_as<Value>(number, "number_value").value);
}

std::string HandleTableRegistry::string_text(RegistryHandle string) {
  std::lock_guard lock(mutex_);
  return string_locked(string, "string_text");
}

bool HandleTableRegistry::conforms_to(RegistryHandle entry, std::string_view class_name) {
  NodeKey node;
  {
    std::lock_guard lock(mutex_);
    node = find_locked_as<Entry>(entry, "conforms_to").node;
  }
  return node_conforms_to(node, class_name);
}

IoReturn HandleTableRegistry::child_iterator(RegistryHandle entry, std::string_view plane, RegistryHandle* iterator) {
  NodeKey node;
  {
    std::lock_guard lock(mutex_);
    node = find_locked_as<Entry>(entry, "child_iterator").node;
  }
  *iterator = kNoHandle;
  std::vector<NodeKey> children;
  IoReturn status = find_children(node, plane, children);
  if (status != kIoReturnSuccess) return status;
  std::lock_guard lock(mutex_);
  *iterator = add_locked(Iterator{std::move(children), 0});
  return kIoReturnSuccess;
}

void HandleTableRegistry::object_release(RegistryHandle object) {
  std::lock_guard lock(mutex_);
  Object& held = find_locked(object, "object_release");
  // Only iterators and entries may be released this way; values and matching dictionaries go
  // through cf_release.
  if (!std::holds_alternative<Iterator>(held) && !std::holds_alternative<Entry>(held)) {
    VZ_FAULT(fmt::format("object_release on registry handle {}, which is a value", object));
  }
  objects_.erase(object);
}

void HandleTableRegistry::cf_release(RegistryHandle value) {
  std::lock_guard lock(mutex_);
  Object& held = find_locked(value, "cf_release");
  // Only matching dictionaries and values may be released here; a registry object faults.
  if (!std::holds_alternative<Matching>(held) && !std::holds_alternative<Value>(held)) {
    VZ_FAULT(fmt::format("cf_release on registry handle {}, which is a registry object", value));
  }
  objects_.erase(value);
}

// Counts every handle still held, of any kind.
size_t HandleTableRegistry::live_handles() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

}  // namespace dazovo_usbd::platform::usb::internal
