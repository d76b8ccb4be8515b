// An in-memory network preferences store for tests: a scripted list of services, a switch for each
// failure the port can report, and a log of every call in order. It checks the ownership rules
// instead of trusting them: a reference released twice, a borrowed reference released, an object
// used after its release, a second lock and an unlock without a lock are recorded as violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_preferences/network_preferences.h"

namespace dazovo_usbd::platform {

class FakeNetworkPreferences final : public NetworkPreferences {
 public:
  struct Service {
    std::optional<std::string> name;
    std::optional<std::string> bsd_name;  // of its interface
    bool has_interface = true;
    bool has_ipv4 = true;
  };

  struct Failures {
    bool create = false;  // no session
    bool lock = false;
    bool copy_all_services = false;  // no array
    bool set_service_enabled = false;
    bool set_protocol_configuration = false;
    bool commit = false;
    bool apply = false;
    bool refresh_interface = false;
  };

  // The system's services, in service order. Calls log a service as `service[i]`, its interface
  // as `interface[i]` and its protocol as `protocol[i]`, i being its position here.
  std::vector<Service> services;
  Failures fail;

  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& violations() const { return violations_; }
  std::size_t live_objects() const { return objects_.size(); }
  bool locked() const { return locked_; }
  void clear_calls() { calls_.clear(); }

  PreferencesSession create(std::string_view client_name) override;
  bool lock(PreferencesSession session, bool wait) override;
  void unlock(PreferencesSession session) override;
  ServiceArray copy_all_services(PreferencesSession session) override;
  std::size_t service_count(ServiceArray services) override;
  NetworkService service_at(ServiceArray services, std::size_t index) override;
  NetworkService retain_service(NetworkService service) override;
  NetworkInterfaceRef service_interface(NetworkService service) override;
  std::optional<std::string> interface_bsd_name(NetworkInterfaceRef interface) override;
  bool set_service_enabled(NetworkService service, bool enabled) override;
  std::optional<std::string> service_name(NetworkService service) override;
  NetworkProtocol copy_ipv4_protocol(NetworkService service) override;
  bool set_protocol_configuration(NetworkProtocol protocol,
                                  const Ipv4Configuration& configuration) override;
  bool commit(PreferencesSession session) override;
  bool apply(PreferencesSession session) override;
  bool refresh_interface(std::string_view bsd_name) override;
  void release(PreferencesObject object) override;

 private:
  enum class Kind { session, array, service, interface, protocol };
  struct Object {
    Kind kind;
    std::size_t service = 0;  // the position of the service it stands for
    uint32_t refs = 1;
    std::vector<uint64_t> elements;  // an array's services, one reference each
  };

  uint64_t add(Object object);
  // The live object `id` of `kind`, or null after recording a violation.
  Object* find(uint64_t id, Kind kind, const char* operation);
  std::string label(const Object& object) const;
  void drop(uint64_t id);

  std::vector<std::string> calls_;
  std::vector<std::string> violations_;
  std::map<uint64_t, Object> objects_;
  uint64_t next_id_ = 1;
  bool locked_ = false;
};

}  // namespace dazovo_usbd::platform
