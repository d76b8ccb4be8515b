/*
 * Implements the in-memory preferences port over a map of numbered objects, each with a kind, the
 * scripted service position it stands for, and a reference count. Each handle is resolved through
 * `find`, which records a violation and yields null for a dead handle or one of the wrong kind.
 * Failure switches are checked only after that validation, so a call that is made to fail still
 * logs and still catches misuse. Session calls log before validating; object calls log only after,
 * since their line needs the object's label. `lock`, `unlock`, `commit` and `apply` share the one
 * `locked_` flag.
 */
#include "platform/network_preferences/fake_network_preferences.h"

#include <fmt/format.h>

#include "support/debug_text.h"

namespace dazovo_usbd::platform {

namespace {

// Renders the list as `debug_seq` does, each item written by `append_debug_str`, so a
// configuration's addresses and masks appear in the call log as text a test can compare.
std::string quoted_list(const std::vector<std::string>& items) {
  return support::debug_seq(items, [](std::string& out, const std::string& item) {
    support::append_debug_str(out, item);
  });
}

}  // namespace

// Ids start at 1 and only grow, so a released id is never handed out again and a later use of it
// is reported as not live instead of reaching a newer object.
uint64_t FakeNetworkPreferences::add(Object object) {
  uint64_t id = next_id_++;
  objects_.emplace(id, std::move(object));
  return id;
}

// The violation names the operation and, for a wrong kind, the object actually found: passing an
// array id to `retain_service` records "retain_service: services is of another kind".
FakeNetworkPreferences::Object* FakeNetworkPreferences::find(uint64_t id, Kind kind,
                                                             const char* operation) {
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    violations_.push_back(fmt::format("{}: object {} is not live", operation, id));
    return nullptr;
  }
  if (it->second.kind != kind) {
    violations_.push_back(fmt::format("{}: {} is of another kind", operation, label(it->second)));
    return nullptr;
  }
  return &it->second;
}

// The bracketed number is the object's `service` field, so the service, interface and protocol
// made from scripted service 2 log as `service[2]`, `interface[2]` and `protocol[2]`.
std::string FakeNetworkPreferences::label(const Object& object) const {
  switch (object.kind) {
    case Kind::session: return "preferences";
    case Kind::array: return "services";
    case Kind::service: return fmt::format("service[{}]", object.service);
    case Kind::interface: return fmt::format("interface[{}]", object.service);
    case Kind::protocol: return fmt::format("protocol[{}]", object.service);
  }
  return "?";
}

// The call is logged even when `fail.create` is set; that path adds no object, so `live_objects()`
// stays unchanged.
PreferencesSession FakeNetworkPreferences::create(std::string_view client_name) {
  calls_.push_back(fmt::format("create {}", support::debug_str(client_name)));
  if (fail.create) return {};
  return {add(Object{Kind::session, 0, 1, {}})};
}

// A second lock is recorded as a violation but still succeeds unless `fail.lock` is set; a failed
// lock leaves `locked_` as it was. `wait` is only logged.
bool FakeNetworkPreferences::lock(PreferencesSession session, bool wait) {
  calls_.push_back(fmt::format("lock wait={}", wait));
  if (find(session.id, Kind::session, "lock") == nullptr) return false;
  if (locked_) violations_.push_back("lock: already locked");
  if (fail.lock) return false;
  locked_ = true;
  return true;
}

// The flag is cleared even after recording an unlock without a lock, so the next lock is not
// reported as a second one.
void FakeNetworkPreferences::unlock(PreferencesSession session) {
  calls_.push_back("unlock");
  if (find(session.id, Kind::session, "unlock") == nullptr) return;
  if (!locked_) violations_.push_back("unlock: not locked");
  locked_ = false;
}

// Each call makes fresh service objects: with three scripted services this adds three services and
// then the array, four live objects, and releasing the array drops all four unless a service was
// retained.
ServiceArray FakeNetworkPreferences::copy_all_services(PreferencesSession session) {
  calls_.push_back("copy_all_services");
  if (find(session.id, Kind::session, "copy_all_services") == nullptr) return {};
  if (fail.copy_all_services) return {};
  Object array{Kind::array, 0, 1, {}};
  for (std::size_t i = 0; i < services.size(); ++i) {
    array.elements.push_back(add(Object{Kind::service, i, 1, {}}));
  }
  return {add(std::move(array))};
}

// Neither `service_count` nor `service_at` is logged; for a bad array the count is 0 after the
// violation is recorded.
std::size_t FakeNetworkPreferences::service_count(ServiceArray array) {
  Object* object = find(array.id, Kind::array, "service_count");
  return object == nullptr ? 0 : object->elements.size();
}

NetworkService FakeNetworkPreferences::service_at(ServiceArray array, std::size_t index) {
  Object* object = find(array.id, Kind::array, "service_at");
  if (object == nullptr) return {};
  if (index >= object->elements.size()) {
    violations_.push_back(fmt::format("service_at: index {} out of range", index));
    return {};
  }
  // The service is borrowed: no reference is added. Releasing it without retaining erases it, and
  // the array's later drop of that element records "release: object N is not live", which is how a
  // borrowed release shows up.
  return {object->elements[index]};
}

NetworkService FakeNetworkPreferences::retain_service(NetworkService service) {
  Object* object = find(service.id, Kind::service, "retain_service");
  if (object == nullptr) return {};
  calls_.push_back(fmt::format("retain {}", label(*object)));
  // The extra reference lets the service outlive its array: the array's release takes it from 2 to
  // 1, the caller's own release to 0.
  ++object->refs;
  return service;
}

NetworkInterfaceRef FakeNetworkPreferences::service_interface(NetworkService service) {
  Object* object = find(service.id, Kind::service, "service_interface");
  if (object == nullptr) return {};
  calls_.push_back(fmt::format("service_interface {}", label(*object)));
  std::size_t position = object->service;
  // With `has_interface` false the call is still logged but no object is made. `services.at`
  // throws `std::out_of_range` if `services` has been shortened below this position.
  if (!services.at(position).has_interface) return {};
  return {add(Object{Kind::interface, position, 1, {}})};
}

std::optional<std::string> FakeNetworkPreferences::interface_bsd_name(
    NetworkInterfaceRef interface) {
  Object* object = find(interface.id, Kind::interface, "interface_bsd_name");
  if (object == nullptr) return std::nullopt;
  calls_.push_back(fmt::format("interface_bsd_name {}", label(*object)));
  // Returns the scripted `bsd_name`, which may be empty even for a live interface.
  return services.at(object->service).bsd_name;
}

bool FakeNetworkPreferences::set_service_enabled(NetworkService service, bool enabled) {
  Object* object = find(service.id, Kind::service, "set_service_enabled");
  if (object == nullptr) return false;
  calls_.push_back(fmt::format("set_service_enabled {} {}", label(*object), enabled));
  // Nothing is stored; tests see the effect only through the logged line.
  return !fail.set_service_enabled;
}

std::optional<std::string> FakeNetworkPreferences::service_name(NetworkService service) {
  Object* object = find(service.id, Kind::service, "service_name");
  if (object == nullptr) return std::nullopt;
  calls_.push_back(fmt::format("service_name {}", label(*object)));
  return services.at(object->service).name;
}

NetworkProtocol FakeNetworkPreferences::copy_ipv4_protocol(NetworkService service) {
  Object* object = find(service.id, Kind::service, "copy_ipv4_protocol");
  if (object == nullptr) return {};
  calls_.push_back(fmt::format("copy_ipv4_protocol {}", label(*object)));
  std::size_t position = object->service;
  // Like `service_interface`, a service scripted without IPv4 yields an empty handle and no
  // object.
  if (!services.at(position).has_ipv4) return {};
  return {add(Object{Kind::protocol, position, 1, {}})};
}

bool FakeNetworkPreferences::set_protocol_configuration(NetworkProtocol protocol,
                                                        const Ipv4Configuration& configuration) {
  Object* object = find(protocol.id, Kind::protocol, "set_protocol_configuration");
  if (object == nullptr) return false;
  // Logs e.g. `set_protocol_configuration protocol[0] <method> <addresses> <masks>`; the
  // configuration itself is not kept.
  calls_.push_back(fmt::format("set_protocol_configuration {} {} {} {}", label(*object),
                               support::debug_str(configuration.config_method),
                               quoted_list(configuration.addresses),
                               quoted_list(configuration.subnet_masks)));
  return !fail.set_protocol_configuration;
}

bool FakeNetworkPreferences::commit(PreferencesSession session) {
  calls_.push_back("commit");
  if (find(session.id, Kind::session, "commit") == nullptr) return false;
  // A commit or apply without the lock is only a violation; the result still depends solely on the
  // failure switch.
  if (!locked_) violations_.push_back("commit: not locked");
  return !fail.commit;
}

bool FakeNetworkPreferences::apply(PreferencesSession session) {
  calls_.push_back("apply");
  if (find(session.id, Kind::session, "apply") == nullptr) return false;
  if (!locked_) violations_.push_back("apply: not locked");
  return !fail.apply;
}

bool FakeNetworkPreferences::refresh_interface(std::string_view bsd_name) {
  // Takes a name rather than a handle, so nothing is validated and no violation can arise.
  calls_.push_back(fmt::format("refresh_interface {}", support::debug_str(bsd_name)));
  return !fail.refresh_interface;
}

// Elements are moved out before `erase` destroys the object, then dropped one reference each: an
// array holding service A with 2 references and B with 1 leaves A at 1 and erases B.
void FakeNetworkPreferences::drop(uint64_t id) {
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    violations_.push_back(fmt::format("release: object {} is not live", id));
    return;
  }
  if (--it->second.refs > 0) return;
  std::vector<uint64_t> elements = std::move(it->second.elements);
  objects_.erase(it);
  for (uint64_t element : elements) drop(element);
}

void FakeNetworkPreferences::release(PreferencesObject object) {
  // Looked up here, before `drop` may erase it, so the log can carry the label; a dead id is
  // logged by its number.
  auto it = objects_.find(object.id);
  if (it == objects_.end()) {
    calls_.push_back(fmt::format("release {}", object.id));
    violations_.push_back(fmt::format("release: object {} is not live", object.id));
    return;
  }
  calls_.push_back(fmt::format("release {}", label(it->second)));
  drop(object.id);
}

}  // namespace dazovo_usbd::platform
