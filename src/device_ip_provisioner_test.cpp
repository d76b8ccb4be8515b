#include "device_ip_provisioner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "device_link.h"
#include "pim_api_comms/parser.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "support/log.h"
#include "testing/run_coroutine.h"

namespace dazovo_usbd::device_ip_provisioner {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSerial = "kiv4test0001";

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + fmt::format("provisioner-{}-{}", ::getpid(), name);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

DownstreamNetworkAssignment make_assignment(std::string name, uint32_t index) {
  DownstreamNetworkAssignment a;
  a.target.serial = kSerial;
  a.target.name = std::move(name);
  a.target.index = index;
  a.network = support::Ipv4Address{{172, 31, 255, 252}};
  a.host = support::Ipv4Address{{172, 31, 255, 253}};
  a.device_ip = support::Ipv4Address{{172, 31, 255, 254}};
  a.prefix_len = 30;
  return a;
}

// A short deadline and pauses for tests. The operation timeouts stay long enough that a device
// that answers always answers within them, however loaded the machine; tests that wait for a
// timeout shorten that one.
Timings quick() {
  Timings t;
  t.deadline = 1s;
  t.connect_timeout = 10s;
  t.write_timeout = 10s;
  t.read_timeout = 10s;
  t.pause_cap = 100ms;
  return t;
}

// "LEVEL message" for each record of the provisioner's target.
std::vector<std::string> provisioner_lines(const support::logging::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == kLogTarget) out.push_back(fmt::format("{} {}", level_name(r.level), r.message));
  }
  return out;
}

// Test-side waits for something another process or thread does; the guard only keeps a broken
// test from hanging.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 2000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BuildUsbProvisionNetworkRequest, FillsThePlanAndFallsBackToTheFixedDnsPair) {
  auto rt = runtime::Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  DeviceIpProvisioner provisioner(Timings{}, temp_path("missing-resolv.conf"));
  auto assignment = make_assignment("en5", 7);
  auto request = (*rt)->block_on(provisioner.build_usb_provision_network_request(assignment));
  auto frame = pim_api_comms::parser::serialize_message(request);
  EXPECT_EQ(hex(frame),
            "00000000" "2600000000000000"
            "29240522" "050506AC1FFFFE" "041E" "050506AC1FFFFD"
            "050705050601010101" "010705050608080808");
}

// A clock that moves only when told: by an attempt, for the time the attempt takes, or by a pause,
// which runs out at once unless the token is already cancelled.
class ManualClock final : public RetryClock {
 public:
  time_point now() const override { return now_; }
  asio::awaitable<bool> pause(duration length, const runtime::CancellationToken& cancel) const override {
    pauses_.push_back(length);
    if (cancel.is_cancelled()) co_return false;
    now_ += length;
    co_return true;
  }
  void advance(duration length) { now_ += length; }
  const std::vector<duration>& pauses() const { return pauses_; }

 private:
  mutable time_point now_ = time_point() + std::chrono::hours(1);
  mutable std::vector<duration> pauses_;
};

// The product's own durations (30-second deadline, pauses of at most 1 second) on the manual
// clock, against devices whose every attempt fails after a fixed time.
TEST(RetryUntilDeadline, PausesTheShorterOfOneSecondAndTheTimeLeftAndGivesUpOnceTheDeadlineHasPassed) {
  using std::chrono::milliseconds;
  struct Case {
    std::string device;
    milliseconds attempt_takes;
    uint32_t attempts;
    milliseconds final_error_at;  // since the loop started
    milliseconds last_pause;      // every pause before it is a whole second
  };
  const std::vector<Case> cases = {
      // Attempt 30 ends at 29.3 s: the pause is the 0.7 s left, and attempt 31 ends after the
      // deadline.
      {"refuses at once", 10ms, 31, 30'010ms, 700ms},
      // Attempt 20 ends on the deadline: no time left is a pause of zero and one more attempt.
      {"fails after 550 ms", 550ms, 21, 30'550ms, 0ms},
      // Attempts every 6 seconds; the one that starts at 30 s still runs to its end.
      {"never completes a connect", 5'000ms, 6, 35'000ms, 1'000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    support::logging::Capture capture("debug");
    ManualClock clock;
    const auto started = clock.now();
    uint32_t attempts = 0;
    Attempt attempt = [&]() -> asio::awaitable<support::Result<pim_api_comms::api::Response>> {
      ++attempts;
      clock.advance(c.attempt_takes);
      co_return support::Error("Connection refused (os error 111)");
    };
    auto assignment = make_assignment("en5", 7);
    runtime::CancellationToken cancel;
    ProvisionOutcome outcome = testing::run_coroutine(
        retry_until_deadline(assignment, cancel, Timings{}, clock, std::move(attempt)));

    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().chain(),
              fmt::format("USB bootstrap API did not become available within 30 seconds: failed to "
                          "send USB bootstrap request to {} at fe80::1: Connection refused (os error 111)",
                          kSerial));
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(clock.now() - started), c.final_error_at);
    std::vector<RetryClock::duration> expected_pauses(c.attempts - 2, std::chrono::seconds(1));
    expected_pauses.push_back(c.last_pause);
    EXPECT_EQ(clock.pauses(), expected_pauses);
    auto lines = provisioner_lines(capture);
    ASSERT_EQ(lines.size(), c.attempts);
    EXPECT_THAT(lines.back(), StartsWith(fmt::format("DEBUG USB bootstrap probe attempt {} failed", c.attempts)));
  }
}

TEST(RetryUntilDeadline, ATokenThatWinsThePauseEndsTheLoopWithNothingToReport) {
  ManualClock clock;
  runtime::CancellationToken cancel;
  Attempt attempt = [&]() -> asio::awaitable<support::Result<pim_api_comms::api::Response>> {
    clock.advance(std::chrono::milliseconds(10));
    cancel.cancel();  // during the attempt, which still runs to its end
    co_return support::Error("Connection refused (os error 111)");
  };
  auto assignment = make_assignment("en5", 7);
  ProvisionOutcome outcome =
      testing::run_coroutine(retry_until_deadline(assignment, cancel, Timings{}, clock, std::move(attempt)));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(clock.pauses(), std::vector<RetryClock::duration>{std::chrono::seconds(1)});
}

// A one-shot server on the private namespace's loopback: accepts one connection, writes `reply`
// and closes it.
class LoopbackReplier {
 public:
  explicit LoopbackReplier(std::vector<uint8_t> reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ok_ = listener_ >= 0 &&
          ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 1) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    port_ = ntohs(address.sin_port);
    if (!ok_) return;
    thread_ = std::thread([this, reply = std::move(reply)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~LoopbackReplier() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
};

class ReadBootstrapResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vz_testing::enter_private_network_namespace().ok());
    auto up = vz_testing::run_command({vz_testing::ip_tool(), "link", "set", "lo", "up"});
    ASSERT_TRUE(up.ok()) << up.error().chain();
    auto rt = runtime::Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }

  support::Result<pim_api_comms::api::Response> read_reply(std::vector<uint8_t> bytes) {
    LoopbackReplier server(std::move(bytes));
    if (!server.ok()) return support::Error("the loopback server could not listen");
    DeviceIpProvisioner provisioner(quick());
    auto read = [&]() -> asio::awaitable<support::Result<pim_api_comms::api::Response>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(
          asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port()),
          asio::use_awaitable);
      co_return co_await provisioner.read_bootstrap_response(socket);
    };
    return runtime_->block_on(read());
  }

  std::unique_ptr<runtime::Runtime> runtime_;
};

std::vector<uint8_t> bytes_of(std::string_view hex_text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex_text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex_text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST_F(ReadBootstrapResponse, ReturnsTheFirstFrameOrTheParsersError) {
  struct Case {
    std::string reply;
    std::string outcome;  // the response's debug text, or the error chain
  };
  const std::string truncated =
      "failed to decode Bilrost message: Response.ProvisionNetwork: Response.Usb: message or "
      "region truncated";
  const std::vector<Case> cases = {
      {"0102" "00000000" "0400000000000000" "2D020500",
       "Usb(ProvisionNetwork(UsbProvisionNetworkResponse))"},
      {"0102030405", "failed to parse USB bootstrap response: Failed to find message delimiter"},
      {"00000000" "0300000000000000" "2D0105",
       "failed to parse USB bootstrap response: Failed to parse message content: " + truncated +
           ": " + truncated},
      // Part of a frame, then the end of the stream.
      {"00000000" "0400000000000000" "2D02",
       "USB bootstrap connection closed before any response was received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto result = read_reply(bytes_of(c.reply));
    if (result.ok()) {
      EXPECT_EQ(pim_api_comms::api::debug_text(*result), c.outcome);
    } else {
      EXPECT_EQ(result.error().chain(), c.outcome);
    }
  }
}

TEST_F(ReadBootstrapResponse, ParseFailureKeepsTheParserErrorAsItsSource) {
  auto result = read_reply(bytes_of("0102030405"));
  ASSERT_FALSE(result.ok());
  const auto* source = result.error().source<pim_api_comms::parser::ParserError>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->kind(), pim_api_comms::parser::ParserError::Kind::InvalidMessageDelimiter);
}

// Provisioning over a real link: the device end is a simulator process in its own namespace.
class ProvisionerOverLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto link = vz_testing::DeviceLink::create();
    ASSERT_TRUE(link.ok()) << link.error().chain();
    link_ = std::move(*link);
    // Created after the link: the runtime's threads inherit the test's private namespace.
    auto rt = runtime::Runtime::create(2);
    ASSERT_TRUE(rt.ok()) << rt.error().chain();
    runtime_ = std::move(*rt);
    record_path_ = temp_path("record");
    resolv_conf_path_ = temp_path("resolv.conf");
    ::unlink(record_path_.c_str());
    write_file(resolv_conf_path_, "# fixture\nnameserver 9.9.9.9\nnameserver 2001:db8::53\n");
    assignment_ = make_assignment(link_->host_name(), link_->host_index());
  }

  void TearDown() override {
    simulator_.reset();
    runtime_.reset();
    ::unlink(record_path_.c_str());
    ::unlink(resolv_conf_path_.c_str());
  }

  void start_simulator(std::vector<std::string> args) {
    simulator_.reset();
    ::unlink(record_path_.c_str());
    args.insert(args.begin(), {"--interface", link_->device_name(), "--record", record_path_,
                               "--error-text", "device busy"});
    auto sim = vz_testing::SimulatorProcess::start(*link_, VZ_DEVICE_SIMULATOR_PATH, args);
    ASSERT_TRUE(sim.ok()) << sim.error().chain();
    simulator_ = std::move(*sim);
  }

  DeviceIpProvisioner provisioner(Timings timings) const {
    return DeviceIpProvisioner(timings, resolv_conf_path_);
  }

  support::Result<pim_api_comms::api::Response> one_attempt(Timings timings) {
    auto p = provisioner(timings);
    return runtime_->block_on(p.send_usb_ip_bootstrap_request(assignment_));
  }

  ProvisionOutcome provision(Timings timings, const runtime::CancellationToken& cancel = {}) {
    auto p = provisioner(timings);
    return runtime_->block_on(p.provision_with_retry(assignment_, cancel));
  }

  std::string connect_error_prefix() const {
    return fmt::format("failed to connect to USB bootstrap API at [fe80::1%{}]:9999",
                       link_->host_index());
  }

  std::unique_ptr<vz_testing::DeviceLink> link_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<vz_testing::SimulatorProcess> simulator_;
  std::string record_path_;
  std::string resolv_conf_path_;
  DownstreamNetworkAssignment assignment_;
};

TEST_F(ProvisionerOverLink, SucceedsAndSendsThePlanWithTheHostDnsServers) {
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "success"}));
  support::logging::Capture capture("debug");
  ProvisionOutcome outcome = provision(quick());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().chain();

  EXPECT_THAT(read_lines(record_path_),
              ElementsAre(
                  "connection=1 content=2931052F"
                  "050506AC1FFFFE" "041E" "050506AC1FFFFD"
                  "050705050609090909"
                  "011409120510" "20010DB8000000000000000000000053"
                  " request=ProvisionNetwork device_ip=172.31.255.254 prefix_len=30 "
                  "gateway=172.31.255.253 dns_servers=[9.9.9.9, 2001:db8::53]"));
  EXPECT_THAT(
      provisioner_lines(capture),
      ElementsAre(fmt::format(
          "INFO USB bootstrap probe succeeded for device {} on {} (remote=[fe80::1%{}]:9999, "
          "response=Usb(ProvisionNetwork(UsbProvisionNetworkResponse)))",
          kSerial, link_->host_name(), link_->host_name())));
}

// One attempt against each way a device can fail it; the error is the attempt's own chain,
// before the retry loop adds its context.
TEST_F(ProvisionerOverLink, EachFailingAttemptHasItsOwnError) {
  struct Case {
    std::string behaviour;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {"error", "USB bootstrap API returned an error response: device busy"},
      {"unknown", "USB bootstrap API returned an unknown response"},
      {"unexpected", "USB bootstrap API returned an unexpected response: Usb(Unknown)"},
      {"two:unexpected,success", "USB bootstrap API returned an unexpected response: Usb(Unknown)"},
      {"close", "USB bootstrap connection closed before any response was received"},
      {"silent", "timed out waiting for USB bootstrap response: deadline has elapsed"},
      {"endless", "USB bootstrap response exceeded 1048576 bytes"},
      {"refuse", connect_error_prefix() + ": Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", c.behaviour}));
    Timings timings = quick();
    if (c.behaviour == "silent") timings.read_timeout = 300ms;
    auto result = one_attempt(timings);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), c.chain);
    // Every device that listens got exactly the one request.
    EXPECT_EQ(read_lines(record_path_).size(), c.behaviour == "refuse" ? 0u : 1u);
  }
}

TEST_F(ProvisionerOverLink, FirstOfTwoRepliesInOneWriteIsJudged) {
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "two:success,error"}));
  auto result = one_attempt(quick());
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(pim_api_comms::api::debug_text(*result), "Usb(ProvisionNetwork(UsbProvisionNetworkResponse))");
}

TEST_F(ProvisionerOverLink, SplitReplyIsAssembledWithATimeoutPerRead) {
  // Four pieces a second apart take longer than one read timeout, while each read waits only
  // about half of it.
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "split:4:1000"}));
  Timings timings = quick();
  timings.read_timeout = 2s;
  auto result = one_attempt(timings);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(read_lines(record_path_).size(), 1u);
}

TEST_F(ProvisionerOverLink, ConnectWithoutAnswerTimesOut) {
  // Without fe80::1 on the device end nobody answers neighbour discovery, so the connect hangs.
  ASSERT_TRUE(vz_testing::run_command({vz_testing::ip_tool(), "-6", "addr", "del", "fe80::1/64",
                                       "dev", link_->device_name()},
                                      link_->device_netns_fd())
                  .ok());
  Timings timings = quick();
  timings.connect_timeout = 200ms;
  auto result = one_attempt(timings);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "timed out connecting to USB bootstrap API: deadline has elapsed");
}

TEST_F(ProvisionerOverLink, RetriesUntilTheDeviceAnswers) {
  ASSERT_NO_FATAL_FAILURE(
      start_simulator({"--first", "2=close", "--first", "1=error", "--behaviour", "success"}));
  support::logging::Capture capture("debug");
  Timings timings = quick();
  timings.deadline = 20s;
  ProvisionOutcome outcome = provision(timings);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().chain();

  // The request is rebuilt, with the DNS servers read again, for every attempt.
  auto records = read_lines(record_path_);
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].substr(records[i].find(' ')), records[0].substr(records[0].find(' ')));
  }
  const std::string attempt = fmt::format(
      "DEBUG USB bootstrap probe attempt {{}} failed for device {} on {}: failed to send USB "
      "bootstrap request to {} at fe80::1: ",
      kSerial, link_->host_name(), kSerial);
  auto lines = provisioner_lines(capture);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], fmt::format(fmt::runtime(attempt), 1) +
                          "USB bootstrap connection closed before any response was received");
  EXPECT_EQ(lines[1], fmt::format(fmt::runtime(attempt), 2) +
                          "USB bootstrap connection closed before any response was received");
  EXPECT_EQ(lines[2], fmt::format(fmt::runtime(attempt), 3) +
                          "USB bootstrap API returned an error response: device busy");
  EXPECT_THAT(lines[3], StartsWith("INFO "));
  EXPECT_EQ(capture.messages("dazovo_usbd::dns_servers").size(), 4u);
}

// A reply from another family is logged in its debug form, where device-sent text cannot carry
// terminal control sequences: U+009B and ESC print as escapes, never as the raw bytes.
TEST_F(ProvisionerOverLink, UnexpectedReplyTextIsEscapedInTheAttemptLine) {
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--first", "1=token", "--error-text",
                                           "\xC2\x9B" "2J\x1B]0;x\x07", "--behaviour", "success"}));
  support::logging::Capture capture("debug");
  ProvisionOutcome outcome = provision(quick());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().chain();

  auto lines = provisioner_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("DEBUG USB bootstrap probe attempt 1 failed for device {} on {}: "
                                  "failed to send USB bootstrap request to {} at fe80::1: USB "
                                  "bootstrap API returned an unexpected response: "
                                  "Priority(GetToken(Token {{ token: \"\\u{{9b}}2J\\u{{1b}}]0;x"
                                  "\\u{{7}}\" }}))",
                                  kSerial, link_->host_name(), kSerial));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(line.find('\x1B'), std::string::npos);
  }
}

TEST_F(ProvisionerOverLink, RefusedConnectionsAreRetriedUntilTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "refuse"}));
  support::logging::Capture capture("debug");
  Timings timings = quick();  // 1 s deadline, pauses of 100 ms
  ProvisionOutcome outcome = provision(timings);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  const std::string attempt_chain =
      fmt::format("failed to send USB bootstrap request to {} at fe80::1: {}: Connection refused "
                  "(os error 111)",
                  kSerial, connect_error_prefix());
  EXPECT_EQ(outcome->error().message(), "USB bootstrap API did not become available within 1 seconds");
  EXPECT_EQ(outcome->error().chain(),
            "USB bootstrap API did not become available within 1 seconds: " + attempt_chain);

  auto lines = provisioner_lines(capture);
  // Refusals come back at once, so attempts follow each other about every pause; how many fit
  // in the second depends on the machine's load, but no pause is shorter than 100 ms except the
  // last, cut to the deadline, so there can be no more than 12.
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 12u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], fmt::format("DEBUG USB bootstrap probe attempt {} failed for device {} "
                                    "on {}: {}",
                                    i + 1, kSerial, link_->host_name(), attempt_chain));
  }
  // The DNS servers are read only once a connection is up.
  EXPECT_TRUE(capture.messages("dazovo_usbd::dns_servers").empty());
}

TEST_F(ProvisionerOverLink, CancelledBeforeTheFirstAttemptSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "success"}));
  runtime::CancellationToken cancel;
  cancel.cancel();
  EXPECT_FALSE(provision(quick(), cancel).has_value());
  EXPECT_TRUE(read_lines(record_path_).empty());
}

TEST_F(ProvisionerOverLink, TaskCancelledDuringThePauseEndsWithoutAnUpdate) {
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "refuse"}));
  support::logging::Capture capture("debug");
  Timings timings = quick();
  timings.deadline = 60s;
  timings.pause_cap = 60s;  // the task sits in its first pause until cancelled
  auto [sender, receiver] = runtime::unbounded_channel<ProvisioningUpdate>();
  runtime::CancellationToken cancel;
  spawn_provisioning_task(runtime_->executor(), provisioner(timings), assignment_, cancel,
                          std::move(sender));
  ASSERT_TRUE(eventually([&] { return !provisioner_lines(capture).empty(); }));
  cancel.cancel();
  // The task ends, dropping its sender, without sending anything.
  auto update = runtime_->block_on(runtime::with_timeout(receiver.recv(), 20s));
  ASSERT_TRUE(update.ok()) << "the task did not end";
  EXPECT_FALSE(update->has_value());
  EXPECT_EQ(provisioner_lines(capture).size(), 1u);
}

TEST_F(ProvisionerOverLink, TaskCancelledDuringAnAttemptStillSendsItsSuccess) {
  // The reply's second half comes a second after the request was recorded: the test cancels in
  // between, while the attempt waits for it.
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "split:2:1000"}));
  support::logging::Capture capture("debug");
  Timings timings = quick();
  auto [sender, receiver] = runtime::unbounded_channel<ProvisioningUpdate>();
  runtime::CancellationToken cancel;
  spawn_provisioning_task(runtime_->executor(), provisioner(timings), assignment_, cancel,
                          std::move(sender));
  ASSERT_TRUE(eventually([&] { return !read_lines(record_path_).empty(); }));
  cancel.cancel();
  auto update = runtime_->block_on(runtime::with_timeout(receiver.recv(), 20s));
  ASSERT_TRUE(update.ok()) << "the task did not end";
  ASSERT_TRUE(update->has_value());
  const ProvisioningUpdate& u = **update;
  EXPECT_TRUE(u.result.ok());
  EXPECT_EQ(u.assignment.target.serial, kSerial);
  EXPECT_EQ(u.assignment.target.index, link_->host_index());
  EXPECT_EQ(u.assignment.device_ip, assignment_.device_ip);
  EXPECT_THAT(provisioner_lines(capture), ElementsAre(StartsWith("INFO ")));
}

TEST_F(ProvisionerOverLink, TaskSendsTheFinalErrorAndToleratesAClosedQueue) {
  ASSERT_NO_FATAL_FAILURE(start_simulator({"--behaviour", "unknown"}));
  Timings timings = quick();
  {
    auto [sender, receiver] = runtime::unbounded_channel<ProvisioningUpdate>();
    spawn_provisioning_task(runtime_->executor(), provisioner(timings), assignment_, {},
                            std::move(sender));
    auto update = runtime_->block_on(runtime::with_timeout(receiver.recv(), 20s));
    ASSERT_TRUE(update.ok()) << "the task did not end";
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->result.error().chain(),
              fmt::format("USB bootstrap API did not become available within 1 seconds: failed "
                          "to send USB bootstrap request to {} at fe80::1: USB bootstrap API "
                          "returned an unknown response",
                          kSerial));
  }
  // With the receiver gone the update is dropped; the task still runs to its end.
  auto [sender, receiver] = runtime::unbounded_channel<ProvisioningUpdate>();
  auto starter = provisioning_starter(runtime_->executor(), provisioner(timings));
  size_t before = read_lines(record_path_).size();
  { auto dropped = std::move(receiver); }
  starter(assignment_, {}, sender);
  ASSERT_TRUE(eventually([&] { return read_lines(record_path_).size() > before; }));
}

}  // namespace
}  // namespace dazovo_usbd::device_ip_provisioner
