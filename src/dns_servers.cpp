/*
 * Reads a resolver configuration file on the blocking pool and keeps the addresses of its
 * well-formed "nameserver" lines, dropping loopback, unspecified and repeated ones. Callers use
 * resolve_usb_dns_servers, which goes through detect_host_dns_servers to
 * detect_host_dns_servers_from_resolv_conf. It substitutes the fixed fallback pair when detection
 * fails or leaves nothing. The line parsing helpers are pure functions over string views, so the
 * read is the only step that touches the file system.
 */
#include "dns_servers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "runtime/blocking_pool.h"
#include "support/debug_text.h"
#include "support/log.h"

namespace dazovo_usbd::dns_servers {

namespace {

constexpr const char* kTarget = "dazovo_usbd::dns_servers";

// Reads until read returns 0, retrying reads interrupted by a signal and closing the descriptor on
// every path out. Opening a directory succeeds and its first read fails, which the tests expect as
// EISDIR.
support::Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Error::from_errno(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is copied before close, because close may overwrite it.
      int error = errno;
      ::close(fd);
      return support::Error::from_errno(error);
    }
  }
  ::close(fd);
  // The check covers the whole text, so one bad byte anywhere, even inside a comment line, fails
  // the read rather than dropping only its own line.
  if (!support::is_valid_utf8(text)) return support::Error("stream did not contain valid UTF-8");
  return text;
}

// The address a line names, if it is a well-formed "nameserver" line.
std::optional<support::IpAddress> nameserver_of_line(std::string_view line) {
  // Trimming first lets a comment marker after indentation still be seen, and strips the carriage
  // return of a CRLF line, as the CRLF tests show.
  std::string_view trimmed = support::trim_unicode_whitespace(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') return std::nullopt;
  auto tokens = support::split_unicode_whitespace(trimmed);
  if (tokens.size() < 2 || tokens[0] != "nameserver") return std::nullopt;
  // A second token that does not parse gives nullopt, so that line is skipped; the tests show zone
  // suffixes, brackets and leading zeros are rejected.
  return support::IpAddress::parse(tokens[1]);
}

std::vector<support::IpAddress> nameservers_of_text(std::string_view text) {
  std::vector<support::IpAddress> servers;
  while (!text.empty()) {
    // For a last line without '\n', find returns npos and substr takes the rest. The break below
    // then ends the loop, because remove_prefix(npos + 1) would wrap to 0 and loop forever.
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (auto address = nameserver_of_line(line)) servers.push_back(*address);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return servers;
}

bool is_loopback(const support::IpAddress& address) {
  return address.is_v4() ? address.v4().octets[0] == 127 : address.v6().is_loopback();
}

bool is_unspecified(const support::IpAddress& address) {
  return address.is_v4() ? address.v4().to_u32() == 0 : address.v6().is_unspecified();
}

}  // namespace

// Takes the list by value and moves each kept address out of it; the set holds only addresses
// already kept, never filtered ones.
std::vector<support::IpAddress> normalize_dns_servers(std::vector<support::IpAddress> servers) {
  std::vector<support::IpAddress> kept;
  // Addresses of different families never compare equal, so a mapped IPv6 address and its IPv4
  // counterpart are both kept.
  std::set<support::IpAddress> seen;
  for (auto& address : servers) {
    if (is_loopback(address) || is_unspecified(address)) continue;
    if (!seen.insert(address).second) continue;
    kept.push_back(std::move(address));
  }
  return kept;
}

std::vector<support::IpAddress> fallback_dns_servers() {
  return {support::Ipv4Address{{1, 1, 1, 1}}, support::Ipv4Address{{8, 8, 8, 8}}};
}

asio::awaitable<support::Result<std::vector<support::IpAddress>>>
detect_host_dns_servers_from_resolv_conf(std::string resolv_conf_path) {
  // A named job, not a temporary inside the co_await: g++ 12 destroys such a temporary's
  // captures twice.
  auto read = [path = std::move(resolv_conf_path)] { return read_text_file(path); };
  // The read runs off the runtime threads, so a slow file such as a FIFO does not stall other
  // tasks; the FIFO test depends on this.
  auto text = co_await runtime::run_blocking(std::move(read));
  if (!text) co_return std::move(text).error().context("failed to read /etc/resolv.conf");
  // An empty list after normalisation is still success here; the caller chooses the fallback.
  co_return normalize_dns_servers(nameservers_of_text(*text));
}

asio::awaitable<support::Result<std::vector<support::IpAddress>>> detect_host_dns_servers(
    std::string resolv_conf_path) {
  co_return co_await detect_host_dns_servers_from_resolv_conf(std::move(resolv_conf_path));
}

asio::awaitable<std::vector<support::IpAddress>> resolve_usb_dns_servers(
    std::string resolv_conf_path) {
  auto detected = co_await detect_host_dns_servers(std::move(resolv_conf_path));
  // Failure and an empty result both end in the fallback pair, but only failure is logged, so a
  // loopback-only file falls back silently.
  if (!detected) {
    VZ_LOG_DEBUG(kTarget, "failed to detect host DNS servers for USB bootstrap: {}",
                 detected.error().chain());
    co_return fallback_dns_servers();
  }
  if (detected->empty()) co_return fallback_dns_servers();
  VZ_LOG_DEBUG(kTarget, "using detected host DNS servers for USB bootstrap: {}",
               support::debug_seq(*detected, [](std::string& out, const support::IpAddress& a) {
                 out += a.to_string();
               }));
  co_return std::move(*detected);
}

}  // namespace dazovo_usbd::dns_servers
