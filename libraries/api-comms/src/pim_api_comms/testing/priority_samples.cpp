/*
 * Builds fully populated sample replies: a network configuration with three interfaces, a device
 * information reply that embeds it, an app list of any length, and one list holding a reply of
 * each priority kind. Each function builds its values locally and returns them, so callers own
 * what they get and may change it. The app list derives every item's fields from its index, so two
 * lists of different lengths share their leading items.
 */
#include "pim_api_comms/testing/priority_samples.h"

#include <fmt/format.h>

#include <string>

namespace pim_api_comms::testing {

namespace priority = api::priority;
namespace apps = api::priority::get_apps_list;
namespace net = api::priority::get_network_config;
using pim_types::network::IpAddr;
using pim_types::network::Ipv4Addr;
using pim_types::network::Ipv6Addr;

namespace {

// Builds IPv6 addresses that share their first fifteen bytes and differ only in the last one.
Ipv6Addr v6(uint8_t last) {
  return Ipv6Addr{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, last}};
}

}  // namespace

net::NetworkConfig full_network_config() {
  net::NetworkConfig config;
  net::NetworkInterface eth;
  eth.name = "eth0";
  eth.addr.push_back(net::Addr{net::V4IfAddr{Ipv4Addr{{172, 31, 255, 254}},
                                             Ipv4Addr{{172, 31, 255, 255}},
                                             Ipv4Addr{{255, 255, 255, 252}}}});
  eth.addr.push_back(net::Addr{net::V6IfAddr{v6(0x55), std::nullopt, v6(0)}});
  eth.mac_addr = "02:11:22:33:44:55";
  eth.index = 2;
  net::NetworkInterface wlan;
  wlan.name = "wlan0";
  wlan.addr.push_back(net::Addr{net::V4IfAddr{Ipv4Addr{{192, 168, 1, 23}},
                                              Ipv4Addr{{192, 168, 1, 255}},
                                              Ipv4Addr{{255, 255, 255, 0}}}});
  wlan.mac_addr = "02:11:22:33:44:66";
  wlan.index = 3;
  net::NetworkInterface docker;
  docker.name = "docker0";
  docker.addr.push_back(net::Addr{net::V4IfAddr{Ipv4Addr{{172, 17, 0, 1}},
                                                Ipv4Addr{{172, 17, 255, 255}},
                                                Ipv4Addr{{255, 255, 0, 0}}}});
  docker.addr.push_back(net::Addr{net::V6IfAddr{v6(0x01), std::nullopt, v6(0)}});
  docker.mac_addr = "02:42:ac:11:00:01";
  docker.index = 4;
  // The interfaces carry indexes 2, 3 and 4.
  config.interfaces = {eth, wlan, docker};
  // The route numbers 2 and 3 are the indexes given to eth0 and wlan0.
  config.default_gateways = {net::DefaultRoute{2, IpAddr{Ipv4Addr{{172, 31, 255, 253}}}},
                             net::DefaultRoute{3, IpAddr{Ipv4Addr{{192, 168, 1, 1}}}}};
  config.dns_servers = {IpAddr{Ipv4Addr{{1, 1, 1, 1}}}, IpAddr{v6(0x53)}};
  return config;
}

priority::get_info::Info full_device_info() {
  namespace info = priority::get_info;
  info::Info out;
  out.agent_version = "4.12.3";
  out.agent_target = info::AgentTarget::QXC4;
  out.os = "Debian GNU/Linux";
  out.os_id = "debian";
  out.os_version = "12 (bookworm)";
  out.os_version_id = "12";
  out.flavor = "headless";
  // The serial number goes into the alternative keyed by kQXC4, the same target that agent_target
  // names.
  out.serial_number.value.emplace<api::serial_number::SerialNumberDevice::kQXC4>("kiv4-0001a2b3");
  out.model = "KIV4 Pro";
  out.architecture = "aarch64";
  out.is_pre_setup = true;
  out.internet_available.value = info::InternetAvailable{};
  out.is_adopted_to_hub = false;
  // The second GPU has no second value, so both a present and an absent optional appear in one
  // reply.
  out.gpu_support.value = info::GpuDevices{
      {info::GpuDevice{"Mali-G610", "5f0e3a1c-8b7d-4e26-9c31-0a7b6d2e4f18"},
       info::GpuDevice{"NPU", std::nullopt}}};
  out.is_dockerized = true;
  out.docker_installer_version = "24.0.7";
  out.network_config = full_network_config();
  out.http_api_port = 8080;
  out.local_time = "2026-12-12T17:22:47+01:00";
  return out;
}

// Item i gets id 1000 + i, names padded to three digits, version "1.(i % 7).i" and port 3000 + i.
// For i = 4 that is app_id "com.example.app004", version "1.4.4", update version "1.4.5", status
// 4, enabled, a failed detail and port 3004.
apps::AppsList apps_list(size_t count) {
  apps::AppsList list;
  list.items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    apps::AppsListItem item;
    item.id = 1000 + i;
    item.app_id = fmt::format("com.example.app{:03}", i);
    item.app_version = fmt::format("1.{}.{}", i % 7, i);
    item.identifier = fmt::format("app-{:03}", i);
    // The status cycles through the underlying values 0 to 10.
    item.status = static_cast<apps::AppStatus>(i % 11);
    item.public_urls = {fmt::format("https://kiv4.local/apps/app{:03}/", i)};
    item.enabled = i % 2 == 0;
    item.frontend_port = static_cast<uint16_t>(3000 + i);
    // Every third item, starting with the first, carries an installing detail with progress i %
    // 100; the other items carry the same failed detail.
    if (i % 3 == 0) {
      item.status_detail = apps::AppStatusDetail{
          apps::InstallingDetail{apps::Progress{static_cast<uint32_t>(i % 100)}}};
    } else {
      item.status_detail = apps::AppStatusDetail{apps::FailedDetail{"pull failed", 7}};
    }
    apps::Update update;
    // Every update has progress 40, and its version is the item's own version with the last number
    // raised by one.
    update.status.value = apps::Progress{40};
    update.app_version = fmt::format("1.{}.{}", i % 7, i + 1);
    item.update = update;
    list.items.push_back(std::move(item));
  }
  return list;
}

std::vector<priority::Response> every_priority_reply() {
  namespace firmware = priority::firmware_update;
  namespace shell = priority::shell_command;
  std::vector<priority::Response> out;
  // The first entry is the default-constructed reply.
  out.push_back({});
  out.push_back({priority::Status{}});
  out.push_back({apps_list(50)});
  out.push_back({full_device_info()});
  out.push_back({priority::Token{"eyJhbGciOiJFUzI1NiJ9.e30.c2lnbmF0dXJl"}});
  out.push_back({priority::app_connection::AppConnection{"client-7", "token-7"}});
  out.push_back({priority::RebootStarted{}});
  out.push_back({priority::ClientId{"client-7"}});
  out.push_back({firmware::FirmwareUpdateOutput{firmware::FirmwareUpdateRollback{"bad image"}}});
  out.push_back({firmware::FirmwareUpdateAborted{}});
  out.push_back({priority::QXCSetupOutput{"setting up"}});
  out.push_back({priority::UnlockDeviceResp{}});
  out.push_back({priority::QXCStartSetupOutput{""}});
  out.push_back({priority::QXCFactoryResetOutput{std::nullopt}});
  out.push_back({shell::ShellCommandOutcome{
      shell::ShellCommandTerminatedOutcome{-2, shell::ShellCommandOutput{"hi\n", "warn\n"}}}});
  out.push_back({priority::SelfHostedUpdateOutput{}});
  out.push_back({full_network_config()});
  return out;
}

}  // namespace pim_api_comms::testing
