// The sharing backend: the host side of each device link gets a manual IPv4 configuration through
// the network preferences, and the links' traffic is shared to the upstream interface of the
// default route through one pf NAT anchor, with IPv4 forwarding and pf switched on.
//
// Owned by the worker task, which calls it one operation at a time. The anchor file's directory
// creation, read and write and every network preferences call (the wait for the preferences lock
// included) run directly on the calling thread; commands are awaited without blocking it. The
// backend logs nothing: every failure is returned as a chained error.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internet_sharing/sharing.h"
#include "platform/network_preferences/network_preferences.h"
#include "platform/process/process_launcher.h"
#include "support/result.h"

namespace dazovo_usbd::internet_sharing {

// The pf configuration last loaded with success.
struct AppliedPfState {
  std::vector<Ipv4Net> networks;  // one truncated source network per link, in link order
  std::string upstream;           // BSD name of the upstream interface

  friend bool operator==(const AppliedPfState&, const AppliedPfState&) = default;
};

// Where the backend writes and what it runs. The defaults are the service's; tests point them
// at a scratch directory and stand-in programs.
struct MacosSharingPaths {
  std::string anchor_directory = "/etc/pf.anchors";
  std::string anchor_file = "/etc/pf.anchors/vizive-zezo";
  std::string route_program = "/sbin/route";
  std::string sysctl_program = "/usr/sbin/sysctl";
  std::string pfctl_program = "/sbin/pfctl";
};

inline constexpr std::string_view kPfAnchor = "com.apple/vizive-zezo";
inline constexpr std::string_view kPreferencesClientName = "vizive-zezo";

class MacosInternetSharing final : public InternetSharingBackend {
 public:
  MacosInternetSharing(std::shared_ptr<platform::ProcessLauncher> launcher,
                       std::shared_ptr<platform::NetworkPreferences> preferences,
                       MacosSharingPaths paths = {});

  asio::awaitable<support::Result<void>> prepare_downstream_interface(
      const DownstreamNetworkAssignment& assignment) override;
  asio::awaitable<support::Result<void>> sync_sharing(
      const std::vector<DownstreamNetworkAssignment>& assignments) override;

  // Runs `program` with `args`; success only for a zero exit status.
  asio::awaitable<support::Result<void>> run_command(const std::string& program,
                                                     const std::vector<std::string>& args);
  // Flushes the anchor's NAT rules.
  asio::awaitable<support::Result<void>> remove_pf_rules();
  // The BSD name of the default route's interface.
  asio::awaitable<support::Result<std::string>> get_upstream_iface();

  // A copy of the applied state; empty until a non-empty `sync_sharing` succeeds.
  std::optional<AppliedPfState> applied() const;

 private:
  void store_applied(std::optional<AppliedPfState> state);
  support::Result<void> write_anchor_file(const std::string& text) const;

  std::shared_ptr<platform::ProcessLauncher> launcher_;
  std::shared_ptr<platform::NetworkPreferences> preferences_;
  MacosSharingPaths paths_;
  // Held only to copy or replace the state, never across a command, a file operation or a
  // preferences call; nothing that holds it suspends.
  mutable std::mutex applied_mutex_;
  std::optional<AppliedPfState> applied_;
};

// The first service, in service order, whose interface has the BSD name `bsd_name`: a reference
// of the caller's own, to be released.
support::Result<platform::NetworkService> find_service_for_bsd_name(
    platform::NetworkPreferences& preferences, platform::PreferencesSession session,
    std::string_view bsd_name);

}  // namespace dazovo_usbd::internet_sharing
