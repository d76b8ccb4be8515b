// The device registry port: the registry of services that the operating system keeps for its
// devices, with the handful of operations the link selection relies on, shaped after the IOKit and
// CoreFoundation calls that provide them.
//
// Every object is named by an opaque handle (0 is none). Whoever obtains a handle owns one
// reference and gives it back exactly once: registry objects (iterators and the entries they
// return) with `object_release`, value objects (matching dictionaries, strings, properties) with
// `cf_release`. `get_matching_services` takes over the dictionary it is given. Using or releasing
// a handle that is not owned is a programming error.
//
// Implementations may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dazovo_usbd::platform::usb {

using RegistryHandle = uint64_t;
inline constexpr RegistryHandle kNoHandle = 0;

// A status code; 0 is success.
using IoReturn = int32_t;
inline constexpr IoReturn kIoReturnSuccess = 0;
inline constexpr IoReturn kIoReturnError = static_cast<IoReturn>(0xe00002bc);
inline constexpr IoReturn kIoReturnNoDevice = static_cast<IoReturn>(0xe00002c0);
inline constexpr IoReturn kIoReturnBadArgument = static_cast<IoReturn>(0xe00002c2);

enum class ValueType { Number, String, Other };

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;

  // A matching dictionary for the services of `class_name`, or none.
  virtual RegistryHandle service_matching(std::string_view class_name) = 0;
  // Consumes `matching` whatever the outcome; on success `*iterator` holds an iterator over the
  // matching services.
  virtual IoReturn get_matching_services(RegistryHandle matching, RegistryHandle* iterator) = 0;
  // The next registry entry, or none at the end.
  virtual RegistryHandle iterator_next(RegistryHandle iterator) = 0;

  // A string value holding `utf8`, or none.
  virtual RegistryHandle create_string(std::string_view utf8) = 0;
  // The value of the property named by the string `key`, or none when the entry has no such property.
  virtual RegistryHandle create_property(RegistryHandle entry, RegistryHandle key) = 0;
  virtual ValueType type_of(RegistryHandle value) = 0;
  // The number as a signed 64-bit integer when it converts exactly, else none.
  virtual std::optional<int64_t> number_value(RegistryHandle number) = 0;
  virtual std::string string_text(RegistryHandle string) = 0;

  virtual bool conforms_to(RegistryHandle entry, std::string_view class_name) = 0;
  // On success `*iterator` holds an iterator over the entry's children in `plane`.
  virtual IoReturn child_iterator(RegistryHandle entry, std::string_view plane, RegistryHandle* iterator) = 0;

  virtual void object_release(RegistryHandle object) = 0;
  virtual void cf_release(RegistryHandle value) = 0;
};

// Owns one handle and releases it with `Release` when it goes.
template <void (DeviceRegistry::*Release)(RegistryHandle)>
class ScopedHandle {
 public:
  ScopedHandle(DeviceRegistry& registry, RegistryHandle handle) : registry_(&registry), handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != kNoHandle) (registry_->*Release)(handle_);
  }
  ScopedHandle(ScopedHandle&& other) noexcept
      : registry_(other.registry_), handle_(std::exchange(other.handle_, kNoHandle)) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle& operator=(ScopedHandle&&) = delete;

  RegistryHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != kNoHandle; }

 private:
  DeviceRegistry* registry_;
  RegistryHandle handle_;
};

using ScopedObject = ScopedHandle<&DeviceRegistry::object_release>;
using ScopedValue = ScopedHandle<&DeviceRegistry::cf_release>;

}  // namespace dazovo_usbd::platform::usb
