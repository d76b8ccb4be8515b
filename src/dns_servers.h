// The DNS servers a device is told to use when it is given its address: the host's own name
// servers from its resolver configuration, without loopback, unspecified and repeated addresses,
// or the fixed pair 1.1.1.1, 8.8.8.8 when there are none. Nothing is cached: the file is read
// anew on every call, on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "support/ip.h"
#include "support/result.h"

namespace dazovo_usbd::dns_servers {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// The list to send to a device; never fails, never empty. Logs (at DEBUG) why detection failed,
// or the detected list.
asio::awaitable<std::vector<support::IpAddress>> resolve_usb_dns_servers(
    std::string resolv_conf_path = kResolvConfPath);

asio::awaitable<support::Result<std::vector<support::IpAddress>>> detect_host_dns_servers(
    std::string resolv_conf_path = kResolvConfPath);

// Reads the whole file as UTF-8 text and returns the addresses of its "nameserver" lines, in
// line order, normalised. A read failure (also text that is not UTF-8) is an error under the
// context "failed to read /etc/resolv.conf", whatever the path (it is a parameter for tests).
asio::awaitable<support::Result<std::vector<support::IpAddress>>>
detect_host_dns_servers_from_resolv_conf(std::string resolv_conf_path = kResolvConfPath);

// Drops loopback (IPv4 127.0.0.0/8, IPv6 ::1 only) and unspecified addresses and every repeat of
// an address already kept (within its family), keeping the order of first occurrences.
std::vector<support::IpAddress> normalize_dns_servers(std::vector<support::IpAddress> servers);

// 1.1.1.1 then 8.8.8.8.
std::vector<support::IpAddress> fallback_dns_servers();

}  // namespace dazovo_usbd::dns_servers
