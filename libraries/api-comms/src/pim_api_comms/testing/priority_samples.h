// For tests, fuzz seeds and benchmarks only: priority replies with every field set, the shapes a
// real device sends at their fullest.
#pragma once

#include <cstddef>
#include <vector>

#include "pim_api_comms/api.h"

namespace pim_api_comms::testing {

// Three interfaces (IPv4 and IPv6 addresses, broadcast and netmask), two default routes, an IPv4
// and an IPv6 name server.
api::priority::get_network_config::NetworkConfig full_network_config();

// All nineteen fields set, the network configuration above included: about 550 bytes encoded.
api::priority::get_info::Info full_device_info();

// `count` apps, each with every field set and its own names: about 110 bytes encoded per app.
api::priority::get_apps_list::AppsList apps_list(size_t count);

// One reply of every variant of the priority one-of, in tag order, `Unknown` first; the device
// information and a 50-app list among them.
std::vector<api::priority::Response> every_priority_reply();

}  // namespace pim_api_comms::testing
