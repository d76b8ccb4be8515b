// The network preferences port: the host's network services and their IPv4 configuration, edited
// in a preferences session under a system-wide lock, then committed and applied.
//
// Objects are handed out as references with explicit ownership, as the system framework does:
// every reference that `create`, `copy_all_services`, `retain_service`, `service_interface` and
// `copy_ipv4_protocol` return is owned by the caller and is given back exactly once with
// `release`. A reference from `service_at` is borrowed from its array: it stays valid only while
// the array does, is never released, and must be retained to outlive it. A null reference (id 0)
// stands for "none" and is never released.
//
// Calls block the calling thread; `lock` with `wait` blocks while another client holds the lock.
// One object may be shared, but a session is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dazovo_usbd::platform {

// Any object of the port, as `release` takes it.
struct PreferencesObject {
  uint64_t id = 0;
};

template <class Tag>
struct PreferencesRef {
  uint64_t id = 0;

  explicit operator bool() const { return id != 0; }
  operator PreferencesObject() const { return {id}; }  // NOLINT: every reference is an object
  friend bool operator==(PreferencesRef, PreferencesRef) = default;
};

using PreferencesSession = PreferencesRef<struct PreferencesSessionTag>;
using ServiceArray = PreferencesRef<struct ServiceArrayTag>;
using NetworkService = PreferencesRef<struct NetworkServiceTag>;
using NetworkInterfaceRef = PreferencesRef<struct NetworkInterfaceTag>;
using NetworkProtocol = PreferencesRef<struct NetworkProtocolTag>;

inline constexpr std::string_view kIpv4ConfigMethodManual = "Manual";

// The IPv4 configuration of a service: its method and, for a manual one, the addresses and the
// subnet masks in dotted decimal.
struct Ipv4Configuration {
  std::string config_method;
  std::vector<std::string> addresses;
  std::vector<std::string> subnet_masks;

  friend bool operator==(const Ipv4Configuration&, const Ipv4Configuration&) = default;
};

class NetworkPreferences {
 public:
  virtual ~NetworkPreferences() = default;

  // A new session under `client_name`; null when none can be made.
  virtual PreferencesSession create(std::string_view client_name) = 0;
  // True once the session holds the lock; with `wait`, waits while another client holds it.
  virtual bool lock(PreferencesSession session, bool wait) = 0;
  virtual void unlock(PreferencesSession session) = 0;

  // Every network service, in the system's service order; null when there are none.
  virtual ServiceArray copy_all_services(PreferencesSession session) = 0;
  virtual std::size_t service_count(ServiceArray services) = 0;
  // Borrowed from `services`; `index` < `service_count(services)`.
  virtual NetworkService service_at(ServiceArray services, std::size_t index) = 0;
  // A reference of the caller's own to a borrowed service.
  virtual NetworkService retain_service(NetworkService service) = 0;

  // The service's interface, or null.
  virtual NetworkInterfaceRef service_interface(NetworkService service) = 0;
  virtual std::optional<std::string> interface_bsd_name(NetworkInterfaceRef interface) = 0;
  virtual bool set_service_enabled(NetworkService service, bool enabled) = 0;
  virtual std::optional<std::string> service_name(NetworkService service) = 0;
  // The service's IPv4 protocol, or null.
  virtual NetworkProtocol copy_ipv4_protocol(NetworkService service) = 0;
  virtual bool set_protocol_configuration(NetworkProtocol protocol,
                                          const Ipv4Configuration& configuration) = 0;

  // Stores the session's changes.
  virtual bool commit(PreferencesSession session) = 0;
  // Makes the stored changes of the session active on the host.
  virtual bool apply(PreferencesSession session) = 0;
  // Has the interface pick up its active configuration.
  virtual bool refresh_interface(std::string_view bsd_name) = 0;

  virtual void release(PreferencesObject object) = 0;
};

}  // namespace dazovo_usbd::platform
