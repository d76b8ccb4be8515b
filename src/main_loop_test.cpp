#include "main_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/interface_watcher/fake_interface_watcher.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/log.h"
#include "testing/fake_sharing_backend.h"
#include "testing/run_coroutine.h"

namespace dazovo_usbd {
namespace {

using interface_selector::ResolvedTargetInterface;
using internet_sharing::DownstreamNetworkAssignment;
using platform::Interface;
using platform::InterfaceMap;
using platform::IpRecord;
using testing::FakeSharingBackend;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

IpRecord record(const char* ip, uint8_t prefix) { return {*support::IpAddress::parse(ip), prefix}; }

// Selects every interface whose name starts with "kiv" as the link of device "<name minus kiv>",
// or fails when told to.
class FakeSelector : public interface_selector::TargetInterfaceSelector {
 public:
  std::atomic<bool> fail{false};
  asio::awaitable<support::Result<std::vector<ResolvedTargetInterface>>> find_target_interfaces(
      const InterfaceMap& snapshot) const override {
    if (fail) co_return support::Error("no USB bus").context("failed to enumerate USB devices");
    std::vector<ResolvedTargetInterface> targets;
    for (const auto& [index, iface] : snapshot) {
      if (iface.name.starts_with("kiv")) targets.push_back({iface.name.substr(3), iface.name, iface.ips, index});
    }
    co_return targets;
  }
};

InterfaceMap host_with(std::vector<Interface> interfaces) {
  InterfaceMap map;
  for (auto& i : interfaces) map.emplace(i.index, i);
  return map;
}

const Interface kLoopback{1, "lo", "00:00:00:00:00:00", {record("127.0.0.1", 8)}};
const Interface kUplink{2, "eth0", "02:00:00:00:00:02", {record("192.168.1.2", 24)}};

TEST(LogIfaceUpdateEventTest, LogsEveryChangeInOrder) {
  support::logging::Capture capture("debug");
  platform::Update update;
  update.interfaces = host_with({kLoopback, kUplink});
  update.diff.added = {2, 9};
  update.diff.removed = {4};
  update.diff.modified[1] = {true, {record("172.31.255.253", 30)}, {}};
  update.diff.modified[7] = {false, {}, {record("fe80::1", 64), record("10.0.0.1", 8)}};
  log_iface_update_event(update);
  EXPECT_THAT(capture.messages("dazovo_usbd"),
              ElementsAre("change: added eth0 (index 2)", "change: added index 9", "change: removed index 4",
                          "change: modified lo (index 1)", "  hw addr changed",
                          "  ips added: [IpRecord { ip: 172.31.255.253, prefix_len: 30 }]",
                          "change: modified unknown (index 7)",
                          "  ips removed: [IpRecord { ip: fe80::1, prefix_len: 64 }, IpRecord { ip: "
                          "10.0.0.1, prefix_len: 8 }]"));
}

TEST(WatcherCallbackTest, QueuesUpdatesUntilShutdownAndReportsAClosedQueue) {
  support::logging::Capture capture("debug");
  runtime::CancellationToken shutdown;
  auto [sender, receiver] = runtime::unbounded_channel<platform::Update>();
  auto callback = make_watcher_callback(shutdown, sender);
  callback({host_with({kLoopback}), {{1}, {}, {}}});
  EXPECT_TRUE(receiver.try_recv().has_value());
  EXPECT_THAT(capture.messages("dazovo_usbd"), ElementsAre("--- interface event ---", "change: added lo (index 1)"));

  capture.clear();
  { auto gone = std::move(receiver); }
  callback({host_with({kLoopback}), {}});
  EXPECT_THAT(capture.messages("dazovo_usbd"),
              ElementsAre("--- interface event ---", "failed to queue interface update: channel closed"));

  capture.clear();
  shutdown.cancel();
  callback({host_with({kLoopback}), {{1}, {}, {}}});
  EXPECT_THAT(capture.messages("dazovo_usbd"), IsEmpty());
}

class SelectorTaskTest : public ::testing::Test {
 protected:
  // Runs the selector task over `updates` (then closes the queue) and returns the lists it sent.
  std::vector<std::vector<DownstreamNetworkAssignment>> run_over(std::vector<platform::Update> updates,
                                                                 bool worker_gone = false) {
    auto [update_tx, update_rx] = runtime::unbounded_channel<platform::Update>();
    auto [list_tx, list_rx] = runtime::unbounded_channel<std::vector<DownstreamNetworkAssignment>>();
    for (auto& u : updates) EXPECT_TRUE(update_tx.send(std::move(u)).ok());
    { auto closed = std::move(update_tx); }
    std::optional<decltype(list_rx)> receiver(std::move(list_rx));
    if (worker_gone) receiver.reset();
    testing::run_coroutine(run_selector(runtime::CancellationToken(), std::move(update_rx), selector_,
                                        service_sharing_config(), list_tx));
    std::vector<std::vector<DownstreamNetworkAssignment>> lists;
    if (receiver) {
      while (auto list = receiver->try_recv()) lists.push_back(std::move(*list));
    }
    return lists;
  }

  support::logging::Capture capture_{"debug"};
  std::shared_ptr<FakeSelector> selector_ = std::make_shared<FakeSelector>();
};

TEST_F(SelectorTaskTest, PlansEachUpdateAndSendsEveryListIncludingEmptyOnes) {
  Interface device{5, "kiv0000000a", "02:00:00:00:00:05", {record("fe80::2", 64)}};
  auto lists = run_over({{host_with({kLoopback, kUplink, device}), {}}, {host_with({kLoopback}), {}}});
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].device_ip.to_string(), "172.31.255.214");
  EXPECT_THAT(lists[1], IsEmpty());
  EXPECT_THAT(capture_.messages("dazovo_usbd"),
              ElementsAre("matched interface: device=0000000a name='kiv0000000a' network=172.31.255.212/30 "
                          "host=172.31.255.213/30 device_ip=172.31.255.214 ips=[IpRecord { ip: fe80::2, "
                          "prefix_len: 64 }]",
                          "no matching interface found"));
}

TEST_F(SelectorTaskTest, SelectionAndPlanningFailuresSendNothing) {
  Interface bad_serial{5, "kivzz", "", {}};
  selector_->fail = true;
  auto lists = run_over({{host_with({kLoopback}), {}}});
  EXPECT_THAT(lists, IsEmpty());
  selector_->fail = false;
  lists = run_over({{host_with({kLoopback, bad_serial}), {}}});
  EXPECT_THAT(lists, IsEmpty());
  EXPECT_THAT(capture_.messages("dazovo_usbd"),
              ElementsAre("target interface selection failed: failed to enumerate USB devices: no USB bus",
                          "downstream network planning failed: device serial \"zz\" is not a hexadecimal "
                          "serial: invalid digit found in string"));
}

TEST_F(SelectorTaskTest, EndsWhenTheWorkerIsGone) {
  run_over({{host_with({kLoopback}), {}}, {host_with({kLoopback}), {}}}, /*worker_gone=*/true);
  EXPECT_THAT(capture_.messages("dazovo_usbd"),
              ElementsAre("no matching interface found", "failed to queue interface assignments: channel closed"));
}

// The whole main loop over fakes, on a runtime with several threads like the service's.
class RunTest : public ::testing::Test {
 protected:
  RunTest() : runtime_(std::move(runtime::Runtime::create(4)).value()) {}

  ServiceParts parts() {
    ServiceParts p;
    p.selector = selector_;
    p.sharing_config = service_sharing_config();
    p.backend = std::make_unique<FakeSharingBackend>(backend_);
    p.watcher = std::unique_ptr<platform::InterfaceWatcher>(new ForwardingWatcher(watcher_));
    p.start_provisioning = [this](DownstreamNetworkAssignment a, runtime::CancellationToken,
                                  runtime::Sender<ProvisioningUpdate> results) {
      started_ += 1;
      (void)results.send({std::move(a), support::Ok()});
    };
    return p;
  }

  // Hands `watch` on to the test's watcher, which the test keeps to play the host.
  struct ForwardingWatcher : platform::InterfaceWatcher {
    explicit ForwardingWatcher(std::shared_ptr<platform::FakeInterfaceWatcher> w) : target(std::move(w)) {}
    support::Result<std::unique_ptr<platform::WatchHandle>> watch(platform::UpdateCallback cb) override {
      return target->watch(std::move(cb));
    }
    std::shared_ptr<platform::FakeInterfaceWatcher> target;
  };

  // Polls (briefly sleeping) until `done` holds; the loop runs on the runtime's threads.
  template <class F>
  void wait_until(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done());
  }

  support::logging::Capture capture_{"debug"};
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<FakeSelector> selector_ = std::make_shared<FakeSelector>();
  std::shared_ptr<FakeSharingBackend::Log> backend_ = std::make_shared<FakeSharingBackend::Log>();
  std::shared_ptr<platform::FakeInterfaceWatcher> watcher_ =
      std::make_shared<platform::FakeInterfaceWatcher>(host_with({kLoopback, kUplink}));
  std::atomic<int> started_{0};
};

TEST_F(RunTest, RunsUntilShutdownAndTearsDownInOrder) {
  runtime::CancellationToken shutdown;
  auto run_task = runtime::spawn(runtime_->executor(), run(shutdown, parts()));
  wait_until([&] { return watcher_->watching(); });
  Interface device{5, "kiv1", "02:00:00:00:00:05", {}};
  watcher_->set_interfaces(host_with({kLoopback, kUplink, device}));
  watcher_->wait_idle();
  wait_until([&] { return started_ == 1; });
  shutdown.cancel();
  auto result = runtime_->block_on(run_task.join());
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->ok());
  EXPECT_FALSE(watcher_->watching());
  wait_until([&] { return backend_->snapshot().size() == 3; });
  EXPECT_THAT(backend_->snapshot(), ElementsAre("prepare kiv1", "sync [kiv1]", "sync []"));
  auto lines = capture_.messages("dazovo_usbd");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "starting USB network watcher");
  EXPECT_EQ(lines[1], "selector config: kiv4 vid=0x05c6 pid=0x901d");
  EXPECT_EQ(lines[2], "sharing config: upstream=auto preferred_downstream_start=172.31.255.252/30");
  EXPECT_THAT(lines, Contains("--- interface event ---"));
  EXPECT_THAT(lines, Contains("change: added kiv1 (index 5)"));
  EXPECT_THAT(lines, Contains("shutting down vizive-zezo"));
  EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("failed during shutdown"))));
}

TEST_F(RunTest, TenQuickChangesAreTenEvaluatedUpdates) {
  runtime::CancellationToken shutdown;
  auto run_task = runtime::spawn(runtime_->executor(), run(shutdown, parts()));
  wait_until([&] { return watcher_->watching(); });
  for (uint32_t i = 0; i < 10; ++i) {
    watcher_->set_interfaces(host_with({kLoopback, kUplink, Interface{10 + i, "kiv" + std::to_string(i), "", {}}}));
  }
  watcher_->wait_idle();
  wait_until([&] {
    auto calls = backend_->snapshot();
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("sync [kiv"); }) == 10;
  });
  shutdown.cancel();
  ASSERT_TRUE(runtime_->block_on(run_task.join()).ok());
  auto lines = capture_.messages("dazovo_usbd");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--- interface event ---"), 11);  // the first list, then ten
}

// The failed start leaves the host untouched: the worker ends with the backend it owns and never
// calls it, also when the token was cancelled before the start (a SIGINT listener that could not
// be set up, say). Left to its shutdown, the worker would disable sharing before the backend goes.
TEST_F(RunTest, AWatcherThatCannotStartFailsTheRunWithoutAnyTeardown) {
  for (bool cancelled_before : {false, true}) {
    SCOPED_TRACE(cancelled_before ? "token cancelled before the start" : "token live");
    capture_.clear();
    backend_ = std::make_shared<FakeSharingBackend::Log>();
    watcher_->fail_next_watch(support::Error("Permission denied (os error 13)")
                                  .context("failed to open the netlink event socket"));
    runtime::CancellationToken shutdown;
    if (cancelled_before) shutdown.cancel();
    auto result = runtime_->block_on(run(shutdown, parts()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), "failed to open the netlink event socket: Permission denied (os error 13)");
    EXPECT_EQ(shutdown.is_cancelled(), cancelled_before);
    wait_until([&] { return backend_->gone(); });
    EXPECT_THAT(backend_->snapshot(), IsEmpty());
    EXPECT_EQ(started_, 0);
    EXPECT_THAT(capture_.messages("dazovo_usbd"),
                ElementsAre("starting USB network watcher", "selector config: kiv4 vid=0x05c6 pid=0x901d",
                            "sharing config: upstream=auto preferred_downstream_start=172.31.255.252/30"));
  }
}

// While it lives, the process cannot open another descriptor: the soft limit is lowered to the
// lowest free descriptor number, which is the one the next open would take.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0 || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoFreeDescriptors() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST_F(RunTest, ACtrlCListenerThatCannotBeSetUpCancelsAndTheServiceShutsDownInOrder) {
  auto out_of_descriptors = [](const asio::any_io_executor&) -> support::Result<std::shared_ptr<asio::signal_set>> {
    return support::Error::from_errno(EMFILE);
  };
  auto result = runtime_->block_on(run_console(parts(), out_of_descriptors));
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_FALSE(watcher_->watching());
  EXPECT_THAT(backend_->snapshot(), ElementsAre("sync []"));
  std::vector<std::string> errors;
  for (const auto& r : capture_.records()) {
    if (r.level == support::logging::Level::Error) errors.push_back(r.message);
  }
  EXPECT_THAT(errors, ElementsAre("failed to listen for ctrl-c: Too many open files (os error 24)"));
  EXPECT_THAT(capture_.messages("dazovo_usbd"), Contains("shutting down vizive-zezo"));
}

// After a failed run nothing waits for SIGINT any more: a wait left pending would keep the signal
// task, and the signal set it holds, alive past the runtime.
TEST_F(RunTest, AFailedRunLeavesNoSignalWaitBehind) {
  watcher_->fail_next_watch(support::Error("netlink socket refused"));
  std::weak_ptr<asio::signal_set> listened;
  auto listen = [&](const asio::any_io_executor& executor) {
    auto signals = listen_for_ctrl_c(executor);
    if (signals.ok()) listened = *signals;
    return signals;
  };
  auto result = runtime_->block_on(run_console(parts(), listen));
  ASSERT_FALSE(result.ok());
  wait_until([&] { return listened.expired(); });
  for (const auto& r : capture_.records()) EXPECT_NE(r.level, support::logging::Level::Error) << r.message;
}

// The runtime wakes signal waits through a pipe that the first signal set of the process makes:
// with no descriptor left for it, the set-up fails with the system error instead of throwing.
TEST(ListenForCtrlCTest, FailsWithTheSystemErrorWhenNoDescriptorIsLeft) {
  {
    // The way through once with descriptors to spare, so that whatever the process initialises
    // once (a sanitizer's type checks among it) is in place before they run out: a set-up, and the
    // error that Asio throws. The pipe goes with the context's signal sets.
    asio::io_context spare;
    ASSERT_TRUE(listen_for_ctrl_c(spare.get_executor()).ok());
    std::system_error thrown(std::error_code(EMFILE, asio::error::get_system_category()), "signal_set_service pipe");
    ASSERT_EQ(support::Error::from_error_code(thrown.code()).chain(), "Too many open files (os error 24)");
  }
  asio::io_context context;
  asio::steady_timer reactor_user(context);  // the reactor exists first, as in the service
  std::optional<support::Result<std::shared_ptr<asio::signal_set>>> listening;
  {
    NoFreeDescriptors exhausted;
    ASSERT_TRUE(exhausted.active());
    listening = listen_for_ctrl_c(context.get_executor());
  }
  ASSERT_FALSE(listening->ok());
  EXPECT_EQ(listening->error().chain(), "Too many open files (os error 24)");
  // With descriptors back, listening works again.
  EXPECT_TRUE(listen_for_ctrl_c(context.get_executor()).ok());
}

}  // namespace
}  // namespace dazovo_usbd
