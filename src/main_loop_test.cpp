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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/interface_watcher/fake_interface_watcher.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/testing/rendezvous.h"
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
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

IpRecord record(const char* ip, uint8_t prefix) { return {*support::IpAddress::parse(ip), prefix}; }

// True when SIGINT would end the process: no handler is installed for it.
bool sigint_has_default_action() {
  struct sigaction disposition {};
  EXPECT_EQ(::sigaction(SIGINT, nullptr, &disposition), 0);
  return disposition.sa_handler == SIG_DFL;
}

// Selects every interface whose name starts with "kiv" as the link of device "<name minus kiv>",
// or fails when told to.
class FakeSelector : public interface_selector::TargetInterfaceSelector {
 public:
  std::atomic<bool> fail{false};
  // Called on the selector task's thread at the start of each evaluation; set before the run.
  std::function<void(const InterfaceMap&)> on_evaluate;

  asio::awaitable<support::Result<std::vector<ResolvedTargetInterface>>> find_target_interfaces(
      const InterfaceMap& snapshot) const override {
    if (on_evaluate) on_evaluate(snapshot);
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

// The queue closes while the callback is between its token check and its send (it logs
// "--- interface event ---" there). The failed send is reported unless the token was cancelled
// first, as it is when the selector ends with the shutdown.
TEST(WatcherCallbackTest, AQueueClosedAfterTheTokenCheckIsReportedOnlyOutsideAShutdown) {
  struct Case {
    const char* name;
    bool cancel_first;
    std::vector<std::string> lines;
  };
  for (const Case& c :
       {Case{"queue closed, token live", false,
             {"--- interface event ---", "failed to queue interface update: channel closed"}},
        Case{"token cancelled, then queue closed", true, {"--- interface event ---"}}}) {
    SCOPED_TRACE(c.name);
    support::logging::Capture capture("debug");
    runtime::CancellationToken shutdown;
    auto [sender, receiver] = runtime::unbounded_channel<platform::Update>();
    std::optional<runtime::Receiver<platform::Update>> selector_queue(std::move(receiver));
    capture.on_record([&](const support::logging::CapturedRecord& r) {
      if (r.message != "--- interface event ---") return;
      if (c.cancel_first) shutdown.cancel();
      selector_queue.reset();
    });
    auto callback = make_watcher_callback(shutdown, sender);
    callback({host_with({kLoopback}), {}});
    EXPECT_THAT(capture.messages("dazovo_usbd"), ElementsAreArray(c.lines));
  }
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

// Counts events from any thread; a test waits for a count.
class Tally {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True once the count has reached `at_least`, false if it has not after `limit`.
  bool wait_for(int at_least, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= at_least; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The whole main loop over fakes, on a runtime with several threads like the service's.
class RunTest : public ::testing::Test {
 protected:
  RunTest() : runtime_(std::move(runtime::Runtime::create(4)).value()) {}

  ServiceParts parts() {
    ServiceParts p;
    p.selector = selector_;
    p.sharing_config = service_sharing_config();
    p.backend = std::make_unique<FakeSharingBackend>(backend_);
    p.watcher = std::unique_ptr<platform::InterfaceWatcher>(new ForwardingWatcher(watcher_, watch_throws_));
    p.start_provisioning = [this](DownstreamNetworkAssignment a, runtime::CancellationToken,
                                  runtime::Sender<ProvisioningUpdate> results) {
      (void)results.send({std::move(a), support::Ok()});
      started_.add();
    };
    return p;
  }

  // Hands `watch` on to the test's watcher, which the test keeps to play the host; or throws,
  // as a watcher with a fault in it would.
  struct ForwardingWatcher : platform::InterfaceWatcher {
    ForwardingWatcher(std::shared_ptr<platform::FakeInterfaceWatcher> w, bool throws)
        : target(std::move(w)), throws_on_watch(throws) {}
    support::Result<std::unique_ptr<platform::WatchHandle>> watch(platform::UpdateCallback cb) override {
      if (throws_on_watch) throw std::runtime_error("watcher thread could not be started");
      return target->watch(std::move(cb));
    }
    std::shared_ptr<platform::FakeInterfaceWatcher> target;
    bool throws_on_watch;
  };

  std::vector<std::string> error_lines() {
    std::vector<std::string> errors;
    for (const auto& r : capture_.records()) {
      if (r.level == support::logging::Level::Error) errors.push_back(r.message);
    }
    return errors;
  }

  support::logging::Capture capture_{"debug"};
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<FakeSelector> selector_ = std::make_shared<FakeSelector>();
  std::shared_ptr<FakeSharingBackend::Log> backend_ = std::make_shared<FakeSharingBackend::Log>();
  std::shared_ptr<platform::FakeInterfaceWatcher> watcher_ =
      std::make_shared<platform::FakeInterfaceWatcher>(host_with({kLoopback, kUplink}));
  bool watch_throws_ = false;
  Tally started_;
};

TEST_F(RunTest, RunsUntilShutdownAndTearsDownInOrder) {
  runtime::CancellationToken shutdown;
  auto run_task = runtime::spawn(runtime_->executor(), run(shutdown, parts()));
  ASSERT_TRUE(watcher_->wait_watching(true));
  Interface device{5, "kiv1", "02:00:00:00:00:05", {}};
  watcher_->set_interfaces(host_with({kLoopback, kUplink, device}));
  watcher_->wait_idle();
  ASSERT_TRUE(started_.wait_for(1));
  shutdown.cancel();
  auto result = runtime_->block_on(run_task.join());
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->ok());
  EXPECT_FALSE(watcher_->watching());
  // `run` has joined the worker, whose shutdown disabled sharing.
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
  ASSERT_TRUE(watcher_->wait_watching(true));
  for (uint32_t i = 0; i < 10; ++i) {
    watcher_->set_interfaces(host_with({kLoopback, kUplink, Interface{10 + i, "kiv" + std::to_string(i), "", {}}}));
  }
  watcher_->wait_idle();
  ASSERT_TRUE(backend_->wait_for([](const std::vector<std::string>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("sync [kiv"); }) == 10;
  }));
  shutdown.cancel();
  ASSERT_TRUE(runtime_->block_on(run_task.join()).ok());
  auto lines = capture_.messages("dazovo_usbd");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--- interface event ---"), 11);  // the first list, then ten
}

// The selector evaluates the next update while the worker is held inside a backend call: each
// blocks its thread until the other has arrived, which only tasks running at the same time can do.
TEST_F(RunTest, TheSelectorAndTheWorkerRunAtTheSameTime) {
  runtime::testing::Rendezvous both(2);
  std::atomic<int> met{0};
  backend_->on_call = [&](const std::string& call) {
    if (call == "prepare kiv1" && both.arrive_and_wait()) ++met;
  };
  selector_->on_evaluate = [&](const InterfaceMap& snapshot) {
    if (snapshot.contains(6) && both.arrive_and_wait()) ++met;
  };
  runtime::CancellationToken shutdown;
  auto run_task = runtime::spawn(runtime_->executor(), run(shutdown, parts()));
  ASSERT_TRUE(watcher_->wait_watching(true));
  Interface first{5, "kiv1", "", {}};
  Interface second{6, "kiv2", "", {}};
  watcher_->set_interfaces(host_with({kLoopback, kUplink, first}));
  ASSERT_TRUE(backend_->wait_for([](const std::vector<std::string>& calls) { return !calls.empty(); }));
  watcher_->set_interfaces(host_with({kLoopback, kUplink, first, second}));
  ASSERT_TRUE(started_.wait_for(2));
  shutdown.cancel();
  ASSERT_TRUE(runtime_->block_on(run_task.join()).ok());
  EXPECT_EQ(met, 2);
}

// SIGINT while the service runs: the signal task's line comes before the main loop's, and the
// worker's shutdown disables sharing. Twice in one process, each time on a runtime of its own, as
// the first run's end must leave SIGINT to the second run's listener. Once they are over, SIGINT
// is still caught: raised then, it changes nothing. The host has no interface, so that no update
// is left for the selector when the worker ends (see the listener failure below).
TEST_F(RunTest, CtrlCShutsTheServiceDownInOrderAndLeavesSigintCaught) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    capture_.clear();
    backend_ = std::make_shared<FakeSharingBackend::Log>();
    watcher_ = std::make_shared<platform::FakeInterfaceWatcher>();
    std::promise<void> shut_down;
    auto shut_down_logged = shut_down.get_future();
    capture_.on_record([&shut_down](const support::logging::CapturedRecord& r) {
      if (r.message == "shutting down vizive-zezo") shut_down.set_value();
    });
    auto rt = std::move(runtime::Runtime::create(4)).value();
    auto console = runtime::spawn(rt->executor(), run_console(parts()));
    ASSERT_TRUE(watcher_->wait_watching(true));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(shut_down_logged.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    capture_.on_record(nullptr);
    auto result = rt->block_on(console.join());
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_TRUE(result->ok()) << result->error().chain();
    EXPECT_FALSE(watcher_->watching());
    EXPECT_THAT(backend_->snapshot(), ElementsAre("sync []"));
    auto lines = capture_.messages("dazovo_usbd");
    auto ctrl_c = std::find(lines.begin(), lines.end(), "received ctrl-c; shutting down vizive-zezo");
    ASSERT_NE(ctrl_c, lines.end());
    EXPECT_NE(std::find(ctrl_c, lines.end(), "shutting down vizive-zezo"), lines.end());
    EXPECT_THAT(error_lines(), IsEmpty());
  }
  EXPECT_FALSE(sigint_has_default_action());
  ASSERT_EQ(::raise(SIGINT), 0);
}

// The failed start leaves the host untouched: the worker ends with the backend it owns and never
// calls it, also when the token was cancelled before the start (a SIGINT listener that could not
// be set up, say), and also when `watch` throws instead of returning its error. Left to its
// shutdown, the worker would disable sharing before the backend goes.
TEST_F(RunTest, AWatcherThatCannotStartFailsTheRunWithoutAnyTeardown) {
  struct Case {
    const char* name;
    bool cancelled_before;
    bool watch_throws;
  };
  for (const Case& c : {Case{"token live", false, false}, Case{"token cancelled before the start", true, false},
                        Case{"watch throws", false, true}}) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    backend_ = std::make_shared<FakeSharingBackend::Log>();
    watch_throws_ = c.watch_throws;
    if (!c.watch_throws) {
      watcher_->fail_next_watch(support::Error("Permission denied (os error 13)")
                                    .context("failed to open the netlink event socket"));
    }
    runtime::CancellationToken shutdown;
    if (c.cancelled_before) shutdown.cancel();
    if (c.watch_throws) {
      EXPECT_THROW((void)runtime_->block_on(run(shutdown, parts())), std::runtime_error);
    } else {
      auto result = runtime_->block_on(run(shutdown, parts()));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().chain(), "failed to open the netlink event socket: Permission denied (os error 13)");
    }
    EXPECT_EQ(shutdown.is_cancelled(), c.cancelled_before);
    ASSERT_TRUE(backend_->wait_gone());
    EXPECT_THAT(backend_->snapshot(), IsEmpty());
    EXPECT_EQ(started_.count(), 0);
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

// The host has no interface, so no update is queued: with one queued before the cancel, the
// selector may still evaluate it (its select is random) after the worker has already ended, and
// say "failed to queue interface assignments: channel closed", which is allowed at any shutdown.
TEST_F(RunTest, ACtrlCListenerThatCannotBeSetUpCancelsAndTheServiceShutsDownInOrder) {
  watcher_ = std::make_shared<platform::FakeInterfaceWatcher>();
  auto out_of_descriptors = [](const asio::any_io_executor&) -> support::Result<std::shared_ptr<asio::signal_set>> {
    return support::Error::from_errno(EMFILE);
  };
  auto result = runtime_->block_on(run_console(parts(), out_of_descriptors));
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_FALSE(watcher_->watching());
  EXPECT_THAT(backend_->snapshot(), ElementsAre("sync []"));
  EXPECT_THAT(error_lines(), ElementsAre("failed to listen for ctrl-c: Too many open files (os error 24)"));
  EXPECT_THAT(capture_.messages("dazovo_usbd"), Contains("shutting down vizive-zezo"));
}

// Out of descriptors, both the SIGINT listener and the watcher fail: the run fails, and the
// listener's ERROR line is there when `run_console` returns (read before anything else can run on
// the runtime), also on one runtime thread, where the signal task can only start once the main
// loop has already failed.
TEST_F(RunTest, AListenerFailureIsReportedWhenTheWatcherCannotStartEither) {
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    capture_.clear();
    backend_ = std::make_shared<FakeSharingBackend::Log>();
    auto rt = std::move(runtime::Runtime::create(threads)).value();
    watcher_->fail_next_watch(support::Error::from_errno(EMFILE).context("failed to open the netlink event socket"));
    auto out_of_descriptors = [](const asio::any_io_executor&) -> support::Result<std::shared_ptr<asio::signal_set>> {
      return support::Error::from_errno(EMFILE);
    };
    using Returned = std::pair<support::Result<void>, std::vector<std::string>>;
    // The lambda outlives the coroutine: `block_on` returns only once it has ended.
    auto [result, errors] = rt->block_on([this](CtrlCListener listen) -> asio::awaitable<Returned> {
      auto ran = co_await run_console(parts(), std::move(listen));
      co_return Returned(std::move(ran), error_lines());
    }(out_of_descriptors));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), "failed to open the netlink event socket: Too many open files (os error 24)");
    EXPECT_THAT(errors, ElementsAre("failed to listen for ctrl-c: Too many open files (os error 24)"));
    ASSERT_TRUE(backend_->wait_gone());
    EXPECT_THAT(backend_->snapshot(), IsEmpty());
  }
}

// After a failed run nothing waits for SIGINT any more: a wait left pending would keep the signal
// task, and the signal set it holds, alive past the runtime. The signal task may start before the
// main loop fails or after it has returned: on one runtime thread it can only start after (its
// start is queued behind the main loop), on four it usually starts before. Either way it ends,
// and the set is released, without the runtime going away.
TEST_F(RunTest, AFailedRunLeavesNoSignalWaitBehind) {
  struct Case {
    const char* name;
    std::size_t threads;
    bool watch_throws;
  };
  for (const Case& c : {Case{"one thread", 1, false}, Case{"four threads", 4, false},
                        Case{"one thread, watch throws", 1, true}, Case{"four threads, watch throws", 4, true}}) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    auto rt = std::move(runtime::Runtime::create(c.threads)).value();
    watch_throws_ = c.watch_throws;
    if (!c.watch_throws) watcher_->fail_next_watch(support::Error("netlink socket refused"));
    std::promise<void> released;
    auto set_released = released.get_future();
    auto listen = [&](const asio::any_io_executor& executor) -> support::Result<std::shared_ptr<asio::signal_set>> {
      auto signals = listen_for_ctrl_c(executor);
      if (!signals.ok()) return signals;
      // The same set, with word sent here once its last owner lets go.
      std::shared_ptr<asio::signal_set> set = *signals;
      return std::shared_ptr<asio::signal_set>(set.get(), [set, &released](asio::signal_set*) mutable {
        set.reset();
        released.set_value();
      });
    };
    if (c.watch_throws) {
      EXPECT_THROW((void)rt->block_on(run_console(parts(), listen)), std::runtime_error);
    } else {
      auto result = rt->block_on(run_console(parts(), listen));
      ASSERT_FALSE(result.ok());
    }
    EXPECT_EQ(set_released.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (const auto& r : capture_.records()) EXPECT_NE(r.level, support::logging::Level::Error) << r.message;
    EXPECT_THAT(capture_.messages("dazovo_usbd"), Not(Contains("received ctrl-c; shutting down vizive-zezo")));
  }
}

// Once a listener has been set up, SIGINT is caught until the process exits, also after every set
// that waited for it has gone.
TEST(ListenForCtrlCTest, SigintStaysCaughtOnceAListenerWasSetUp) {
  {
    asio::io_context context;
    ASSERT_TRUE(listen_for_ctrl_c(context.get_executor()).ok());
  }
  EXPECT_FALSE(sigint_has_default_action());
  ASSERT_EQ(::raise(SIGINT), 0);  // with its default action, this would end the test
}

// The runtime wakes signal waits through a pipe that the first signal set of the process makes,
// and the registration that keeps SIGINT caught needs an I/O context of its own: with no
// descriptor left for either, the set-up fails with the system error instead of throwing. Both
// are made by the process's first listener and kept until it exits, so this needs a process in
// which no listener has been set up yet, as ctest gives each test.
TEST(ListenForCtrlCTest, FailsWithTheSystemErrorWhenNoDescriptorIsLeft) {
  if (!sigint_has_default_action()) GTEST_SKIP() << "a SIGINT listener was set up earlier in this process";
  {
    // The way through once with descriptors to spare, so that whatever the process initialises
    // once (a sanitizer's type checks among it) is in place before they run out: a signal set, and
    // the error that Asio throws. The pipe goes with the set.
    asio::io_context spare;
    auto set = std::make_shared<asio::signal_set>(spare, SIGUSR2);
    std::system_error thrown(std::error_code(EMFILE, asio::error::get_system_category()), "signal_set_service pipe");
    ASSERT_EQ(support::Error::from_error_code(thrown.code()).chain(), "Too many open files (os error 24)");
  }
  struct Case {
    const char* name;
    bool pipe_made;
  };
  for (const Case& c : {Case{"no pipe yet", false}, Case{"the pipe made by another signal set", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context other;
    std::optional<asio::signal_set> holding_the_pipe;
    if (c.pipe_made) holding_the_pipe.emplace(other, SIGUSR2);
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
  }
  // With descriptors back, listening works.
  asio::io_context context;
  EXPECT_TRUE(listen_for_ctrl_c(context.get_executor()).ok());
}

}  // namespace
}  // namespace dazovo_usbd
