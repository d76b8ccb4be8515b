// The network preferences port on Linux.
//
// Every host interface is one network service, named after the interface, whose interface has the
// interface name as its BSD name; the services come in interface index order. The lock is an
// exclusive flock on a lock file (created when missing), held by the session until `unlock` or
// until the session is gone. Enabling a service and setting its IPv4 configuration are changes of
// the session; `commit` stores them; `apply` gives each stored service that has a manual
// configuration and was not disabled exactly that one IPv4 address on its link, through
// rtnetlink, removing the link's other IPv4 addresses. `refresh_interface` brings the link up and
// succeeds without a change when it already is. A manual configuration needs exactly one address
// and one contiguous subnet mask; any other is refused by `set_protocol_configuration`.
//
// Interface lists and rtnetlink requests act in the network namespace of the calling thread.
// Safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/network_preferences/network_preferences.h"

namespace dazovo_usbd::platform {

class LinuxNetworkPreferences final : public NetworkPreferences {
 public:
  static constexpr std::string_view kDefaultLockPath = "/run/vizive-zezo.preferences.lock";

  explicit LinuxNetworkPreferences(std::string lock_path = std::string(kDefaultLockPath));
  ~LinuxNetworkPreferences() override;
  LinuxNetworkPreferences(const LinuxNetworkPreferences&) = delete;
  LinuxNetworkPreferences& operator=(const LinuxNetworkPreferences&) = delete;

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

  // References not yet released.
  std::size_t live_objects() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dazovo_usbd::platform
