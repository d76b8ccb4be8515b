// Device IP provisioning: tells a device, over its USB bootstrap API at [fe80::1%link]:9999, the
// address, prefix length, gateway and DNS servers planned for its link, retrying until a 30-second
// deadline, and reports the outcome to the worker as one `ProvisioningUpdate`.
//
// One provisioning task runs per device link being provisioned. It owns its copy of the
// assignment, its cancellation token and its sender, and looks at the token only before each
// attempt and during the pause after a failed one: an attempt under way always runs to its end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internet_sharing/sharing.h"
#include "pim_api_comms/api.h"
#include "provisioning_update.h"
#include "runtime/cancellation_token.h"
#include "runtime/channel.h"
#include "support/ip.h"
#include "support/result.h"

namespace dazovo_usbd::device_ip_provisioner {

inline constexpr const char* kLogTarget = "dazovo_usbd::device_ip_provisioner";

// The device's end of the USB bootstrap API.
inline constexpr support::Ipv6Address kBootstrapAddress{
    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr uint16_t kBootstrapPort = 9999;

// One receive buffer per attempt, reused by every read of that attempt.
inline constexpr std::size_t kReceiveBufferSize = 8192;
// What one attempt reads at most while waiting for a complete response. The framing lets a device
// declare up to 2^64 - 1 content bytes, and each read restarts its timeout, so without this bound
// a device streaming an endless frame would make the attempt buffer without limit.
inline constexpr std::size_t kMaxResponseBytesPerAttempt = 1'048'576;

// The durations of the retry loop. Production uses the defaults; tests shorten them.
struct Timings {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(5);  // whole request
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(5);   // each read
  std::chrono::steady_clock::duration pause_cap = std::chrono::seconds(1);
};

inline constexpr const char* kDefaultResolvConfPath = "/etc/resolv.conf";

// How `provision_with_retry` ended: no value when cancelled (nothing to report), otherwise
// success or the final chained error.
using ProvisionOutcome = std::optional<support::Result<void>>;

// The time the retry loop runs on. The service uses the steady clock; tests substitute a manual
// clock to pin when each pause and the final error come, with the real durations.
class RetryClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~RetryClock() = default;
  virtual time_point now() const = 0;
  // Pauses for `length` unless `cancel` is cancelled first. True when the pause ran out; false
  // when the token won. When both are ready, either may win.
  virtual asio::awaitable<bool> pause(duration length, const runtime::CancellationToken& cancel) const = 0;
};

// The steady clock, with pauses that race a timer against the token in random order. Its pauses
// must run on a strand, like the rest of the provisioner.
const RetryClock& steady_retry_clock();

// One attempt of the retry loop: the accepted response or the attempt's own error.
using Attempt = std::function<asio::awaitable<support::Result<pim_api_comms::api::Response>>()>;

// The retry loop of `provision_with_retry`, with the attempt and the clock as parameters: attempts
// until one succeeds, the deadline has passed after a failed attempt, or the token is found
// cancelled (before an attempt or during the pause), pausing the shorter of `timings.pause_cap`
// and the time left after each failed attempt. `assignment`, `cancel` and `clock` must outlive
// the returned coroutine.
asio::awaitable<ProvisionOutcome> retry_until_deadline(const DownstreamNetworkAssignment& assignment,
                                                       const runtime::CancellationToken& cancel,
                                                       Timings timings, const RetryClock& clock,
                                                       Attempt attempt);

// Stateless: holds only its timings and the path DNS servers are read from, so copies are free to
// hand to any number of tasks. Its coroutines must run on a strand (or a single-threaded
// executor), since their timeouts and selects race operations on the caller's executor.
class DeviceIpProvisioner {
 public:
  explicit DeviceIpProvisioner(Timings timings = {},
                               std::string resolv_conf_path = kDefaultResolvConfPath)
      : timings_(timings), resolv_conf_path_(std::move(resolv_conf_path)) {}

  // Attempts until one succeeds, the deadline has passed after a failed attempt, or the token is
  // found cancelled (before an attempt or during the pause). `assignment` and `cancel` must
  // outlive the returned coroutine.
  asio::awaitable<ProvisionOutcome> provision_with_retry(
      const DownstreamNetworkAssignment& assignment, const runtime::CancellationToken& cancel) const;

  // One attempt: connect, build and write the request, read and judge the reply. Returns the
  // accepted response. The connection is closed when the attempt ends, whatever the outcome.
  asio::awaitable<support::Result<pim_api_comms::api::Response>> send_usb_ip_bootstrap_request(
      const DownstreamNetworkAssignment& assignment) const;

  // The provisioning request for `assignment`, with the host's DNS servers read now.
  asio::awaitable<pim_api_comms::api::Request> build_usb_provision_network_request(
      const DownstreamNetworkAssignment& assignment) const;

  // The first complete response that arrives on `socket`, read through a fresh parser and buffer.
  asio::awaitable<support::Result<pim_api_comms::api::Response>> read_bootstrap_response(
      asio::ip::tcp::socket& socket) const;

  const Timings& timings() const { return timings_; }

 private:
  Timings timings_;
  std::string resolv_conf_path_;
};

// The provisioning task: runs `provision_with_retry` on a strand of its own on `executor`,
// detached, and then sends the update unless it was cancelled. A closed queue loses the update
// without a log line.
void spawn_provisioning_task(const asio::any_io_executor& executor, DeviceIpProvisioner provisioner,
                             DownstreamNetworkAssignment assignment,
                             runtime::CancellationToken cancel,
                             runtime::Sender<ProvisioningUpdate> results);

// The worker's way to start provisioning tasks on `executor`.
ProvisioningStarter provisioning_starter(asio::any_io_executor executor,
                                         DeviceIpProvisioner provisioner = DeviceIpProvisioner());

}  // namespace dazovo_usbd::device_ip_provisioner
