/*
 * Runs the device provisioning exchange. Each attempt connects to the link-local bootstrap
 * endpoint scoped to the target's interface index, writes one serialized request built from the
 * assignment and the host's DNS servers, then reads until the parser yields a response and judges
 * it. retry_until_deadline repeats attempts with pauses through a RetryClock until one succeeds, a
 * deadline fixed at its start has passed, or the token is cancelled; provision_with_retry binds it
 * to the steady clock and the real attempt. spawn_provisioning_task and provisioning_starter run
 * that loop detached and send its outcome to the worker unless it was cancelled.
 */
#include "device_ip_provisioner.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <vector>

#include "dns_servers.h"
#include "pim_api_comms/parser.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "support/log.h"

namespace dazovo_usbd::device_ip_provisioner {
namespace {

using asio::ip::tcp;
using support::Error;
using support::Result;
namespace api = pim_api_comms::api;

// The socket operations below return their error codes as values, except the abort that the
// timeout's timer causes: that one is thrown, which is how `with_timeout` tells an operation it
// cut short (reported as elapsed) from one that failed on its own.
void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// Returns the connect error as a value, empty on success; only the timeout's abort leaves as an
// exception.
asio::awaitable<std::error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  co_return ec;
}

asio::awaitable<std::error_code> write_all(tcp::socket& socket, std::span<const uint8_t> bytes) {
  auto [ec, written] = co_await asio::async_write(
      socket, asio::buffer(bytes.data(), bytes.size()), asio::experimental::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  co_return ec;
}

// Carries both the error and the byte count, because read_bootstrap_response treats a zero count
// without an error as a closed connection.
struct ReadOutcome {
  std::error_code ec;
  std::size_t size = 0;
};

asio::awaitable<ReadOutcome> read_some(tcp::socket& socket, std::span<uint8_t> into) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(into.data(), into.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  co_return ReadOutcome{ec, n};
}

// The scope id picks the interface on which the link-local address is reached.
tcp::endpoint bootstrap_endpoint(uint32_t scope) {
  return tcp::endpoint(asio::ip::address_v6(kBootstrapAddress.octets, scope), kBootstrapPort);
}

pim_types::network::Ipv4Addr wire_v4(const support::Ipv4Address& address) {
  return pim_types::network::Ipv4Addr{address.octets};
}

// The alternative follows the address family: IPv4 addresses go out as Ipv4Addr, and anything else
// as Ipv6Addr.
pim_types::network::IpAddr wire_ip(const support::IpAddress& address) {
  pim_types::network::IpAddr out;
  if (address.is_v4()) {
    out.value = wire_v4(address.v4());
  } else {
    out.value = pim_types::network::Ipv6Addr{address.v6().octets};
  }
  return out;
}

// Only a usb provisioning reply is a success (its payload is not looked at); any other reply
// fails the attempt, with no cause.
Result<api::Response> judge(api::Response response) {
  // A usb reply of any other variant falls through to the unexpected-response error below, as does
  // any top-level alternative not tested here.
  if (const auto* usb = std::get_if<api::usb::Response>(&response.value)) {
    if (std::holds_alternative<api::usb::UsbProvisionNetworkResponse>(usb->value)) return response;
  } else if (std::holds_alternative<std::monostate>(response.value)) {
    return Error("USB bootstrap API returned an unknown response");
  } else if (const auto* text = std::get_if<std::string>(&response.value)) {
    return Error(fmt::format("USB bootstrap API returned an error response: {}", *text));
  }
  return Error(fmt::format("USB bootstrap API returned an unexpected response: {}",
                           api::debug_text(response)));
}

asio::awaitable<void> run_provisioning_task(DeviceIpProvisioner provisioner,
                                            DownstreamNetworkAssignment assignment,
                                            runtime::CancellationToken cancel,
                                            runtime::Sender<ProvisioningUpdate> results) {
  ProvisionOutcome outcome = co_await provisioner.provision_with_retry(assignment, cancel);
  // A cancelled run yields no value, so nothing is sent and the worker gets no update for it.
  if (!outcome) co_return;
  // A closed queue means the worker is gone; the update has nobody to go to.
  (void)results.send(ProvisioningUpdate{std::move(assignment), std::move(*outcome)});
}

}  // namespace

namespace {

class SteadyRetryClock final : public RetryClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  // Races the token against a timer created on the current executor.
  asio::awaitable<bool> pause(duration length, const runtime::CancellationToken& cancel) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    auto cancelled = runtime::cancel_branch(cancel);
    auto elapsed = runtime::timer_branch(timer);
    auto woken = co_await runtime::select_random(std::move(cancelled), std::move(elapsed));
    // Branch 1 is the timer, so true means the pause ran its full length.
    co_return woken.index() == 1;
  }
};

}  // namespace

const RetryClock& steady_retry_clock() {
  static const SteadyRetryClock clock;
  return clock;
}

asio::awaitable<ProvisionOutcome> retry_until_deadline(const DownstreamNetworkAssignment& assignment,
                                                       const runtime::CancellationToken& cancel,
                                                       Timings timings, const RetryClock& clock,
                                                       Attempt attempt) {
  // The deadline is fixed once, before the first attempt, so time spent inside attempts counts
  // against it.
  const auto deadline = clock.now() + timings.deadline;
  const auto& target = assignment.target;
  uint32_t attempt_number = 0;
  for (;;) {
    // Cancellation is checked only here and during the pause; an attempt that has started is never
    // interrupted.
    if (cancel.is_cancelled()) co_return std::nullopt;
    ++attempt_number;
    Result<api::Response> response = co_await attempt();
    if (response.ok()) {
      VZ_LOG_INFO(kLogTarget,
                  "USB bootstrap probe succeeded for device {} on {} (remote=[{}%{}]:{}, "
                  "response={})",
                  target.serial, target.name, kBootstrapAddress, target.name, kBootstrapPort,
                  api::debug_text(*response));
      co_return Result<void>();
    }
    // The failed attempt's error, with this context added, becomes the final error if the deadline
    // has passed.
    Error error = std::move(response).error().context(fmt::format(
        "failed to send USB bootstrap request to {} at {}", target.serial, kBootstrapAddress));
    VZ_LOG_DEBUG(kLogTarget, "USB bootstrap probe attempt {} failed for device {} on {}: {}",
                 attempt_number, target.serial, target.name, error.chain());

    const auto now = clock.now();
    // Only a deadline strictly in the past ends the loop: no time left still allows one attempt.
    if (now > deadline) {
      co_return Result<void>(std::move(error).context(fmt::format(
          "USB bootstrap API did not become available within {} seconds",
          std::chrono::duration_cast<std::chrono::seconds>(timings.deadline).count())));
    }
    // Example: with a 1 s cap and 0.3 s left, the pause lasts 0.3 s. The loop then makes one more
    // attempt, and if it fails after the deadline, the loop returns its error.
    auto pause = clock.pause(std::min<RetryClock::duration>(timings.pause_cap, deadline - now), cancel);
    // False means the token won the race, which is reported as cancelled with no outcome.
    if (!co_await std::move(pause)) co_return std::nullopt;
  }
}

// The attempt lambda holds assignment by reference, which relies on the caller keeping it alive
// for the whole coroutine.
asio::awaitable<ProvisionOutcome> DeviceIpProvisioner::provision_with_retry(
    const DownstreamNetworkAssignment& assignment, const runtime::CancellationToken& cancel) const {
  // Named before it is awaited: g++ 12 can destroy temporaries inside a co_await expression twice.
  auto loop = retry_until_deadline(assignment, cancel, timings_, steady_retry_clock(),
                                   [this, &assignment] { return send_usb_ip_bootstrap_request(assignment); });
  co_return co_await std::move(loop);
}

asio::awaitable<Result<api::Response>> DeviceIpProvisioner::send_usb_ip_bootstrap_request(
    const DownstreamNetworkAssignment& assignment) const {
  const uint32_t scope = assignment.target.index;
  // The socket is closed when it is destroyed as the coroutine ends, on every return path.
  tcp::socket socket(co_await asio::this_coro::executor);

  // Operations are named before they are awaited: g++ 12 can destroy temporaries inside a
  // co_await expression twice.
  auto connect = connect_socket(socket, bootstrap_endpoint(scope));
  Result<std::error_code> connected =
      co_await runtime::with_timeout(std::move(connect), timings_.connect_timeout);
  // An error from with_timeout means the connect did not finish in time. A returned error code is
  // a connect failure of its own and is handled next.
  if (!connected) {
    co_return std::move(connected).error().context("timed out connecting to USB bootstrap API");
  }
  if (*connected) {
    co_return Error::from_error_code(*connected)
        .context(fmt::format("failed to connect to USB bootstrap API at {}",
                             support::scoped_socket_address(kBootstrapAddress, scope,
                                                            kBootstrapPort)));
  }

  // DNS servers are read again on every attempt, so a change to the resolv.conf file applies from
  // the next retry on.
  api::Request request = co_await build_usb_provision_network_request(assignment);
  // The whole framed request goes out in a single write_all under one timeout.
  std::vector<uint8_t> frame = pim_api_comms::parser::serialize_message(request);
  auto write = write_all(socket, frame);
  Result<std::error_code> written =
      co_await runtime::with_timeout(std::move(write), timings_.write_timeout);
  if (!written) {
    co_return std::move(written).error().context("timed out writing USB bootstrap request");
  }
  if (*written) {
    co_return Error::from_error_code(*written).context("failed to write USB bootstrap request");
  }

  Result<api::Response> response = co_await read_bootstrap_response(socket);
  // Read and parse errors pass through unchanged; only a parsed response is judged.
  if (!response) co_return std::move(response).error();
  co_return judge(std::move(*response));
}

asio::awaitable<api::Request> DeviceIpProvisioner::build_usb_provision_network_request(
    const DownstreamNetworkAssignment& assignment) const {
  std::vector<support::IpAddress> dns =
      co_await dns_servers::resolve_usb_dns_servers(resolv_conf_path_);
  api::usb::UsbProvisionNetwork provision;
  provision.device_ip = wire_v4(assignment.device_ip);
  provision.prefix_len = assignment.prefix_len;
  provision.gateway = wire_v4(assignment.host);
  provision.dns_servers.reserve(dns.size());
  for (const auto& server : dns) provision.dns_servers.push_back(wire_ip(server));
  api::usb::Request usb;
  usb.value = std::move(provision);
  api::Request request;
  request.value = std::move(usb);
  co_return request;
}

asio::awaitable<Result<api::Response>> DeviceIpProvisioner::read_bootstrap_response(
    tcp::socket& socket) const {
  // A fresh parser and buffer per attempt, so nothing read in a failed attempt carries into the
  // next one.
  pim_api_comms::parser::Parser parser;
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  std::size_t total = 0;
  for (;;) {
    // Checked before every read, which caps the bytes read in one attempt at
    // kMaxResponseBytesPerAttempt.
    if (total >= kMaxResponseBytesPerAttempt) {
      co_return Error(fmt::format("USB bootstrap response exceeded {} bytes",
                                  kMaxResponseBytesPerAttempt));
    }
    // The last read shrinks to the remaining allowance. Example: after 1,044,480 bytes, the span
    // is min(8192, 4096) = 4096 bytes.
    std::span<uint8_t> into(buffer.data(),
                            std::min(buffer.size(), kMaxResponseBytesPerAttempt - total));
    auto read_op = read_some(socket, into);
    Result<ReadOutcome> read =
        co_await runtime::with_timeout(std::move(read_op), timings_.read_timeout);
    if (!read) {
      co_return std::move(read).error().context("timed out waiting for USB bootstrap response");
    }
    // End of stream, reported either as eof or as a successful zero-byte read, fails the attempt.
    if (read->ec == asio::error::eof || (!read->ec && read->size == 0)) {
      co_return Error("USB bootstrap connection closed before any response was received");
    }
    if (read->ec) {
      co_return Error::from_error_code(read->ec).context("failed to read USB bootstrap response");
    }
    total += read->size;
    // Only this read's bytes are passed, and the same parser object is used across iterations.
    auto messages = parser.deserialize_messages(std::span<const uint8_t>(buffer.data(), read->size));
    if (!messages) {
      co_return Error::from_source(std::move(messages).error())
          .context("failed to parse USB bootstrap response");
    }
    // The first complete message is returned, and any further messages parsed from the same read
    // are dropped.
    if (!messages->empty()) co_return std::move(messages->front());
  }
}

// Takes everything by value so that the spawned coroutine owns its copies once this returns.
void spawn_provisioning_task(const asio::any_io_executor& executor, DeviceIpProvisioner provisioner,
                             DownstreamNetworkAssignment assignment,
                             runtime::CancellationToken cancel,
                             runtime::Sender<ProvisioningUpdate> results) {
  // Dropping the handle detaches the task: nobody waits for it.
  (void)runtime::spawn(executor, run_provisioning_task(std::move(provisioner), std::move(assignment),
                                                       std::move(cancel), std::move(results)));
}

ProvisioningStarter provisioning_starter(asio::any_io_executor executor,
                                         DeviceIpProvisioner provisioner) {
  // Captures the executor and one provisioner; each call hands a copy of that provisioner to a new
  // task.
  return [executor = std::move(executor), provisioner = std::move(provisioner)](
             DownstreamNetworkAssignment assignment, runtime::CancellationToken cancel,
             runtime::Sender<ProvisioningUpdate> results) {
    spawn_provisioning_task(executor, provisioner, std::move(assignment), std::move(cancel),
                            std::move(results));
  };
}

}  // namespace dazovo_usbd::device_ip_provisioner
