/*
 * Tests `Worker` and `run_worker` against a `FakeSharingBackend` whose shared `Log` records each
 * backend call as a string. The fixture's starter records each assignment and token in `started_`
 * instead of provisioning, and the tests feed results back by calling `handle_provisioning_update`
 * directly. `handle` runs `handle_assignments` to completion on a private io_context, so all
 * backend calls are recorded by the time it returns. Worker log lines are captured at debug level
 * and compared by text. `RunWorkerTest` spawns the full task and makes the starter itself trigger
 * the shutdown.
 */
#include "worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/task.h"
#include "support/log.h"
#include "testing/fake_sharing_backend.h"
#include "testing/run_coroutine.h"

namespace dazovo_usbd {
namespace {

using internet_sharing::DownstreamNetworkAssignment;
using testing::FakeSharingBackend;
using testing::run_coroutine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a /30 assignment: network 172.31.third.fourth, host +1, device +2; the defaults give
// .252, .253, .254, and fourth 248 gives .248, .249, .250, a second distinct subnet.
DownstreamNetworkAssignment link(std::string serial, std::string name, uint32_t index, uint8_t third = 255,
                                 uint8_t fourth = 252) {
  DownstreamNetworkAssignment a;
  a.target = {std::move(serial), std::move(name), {}, index};
  a.network = support::Ipv4Address{{172, 31, third, fourth}};
  a.host = support::Ipv4Address{{172, 31, third, static_cast<uint8_t>(fourth + 1)}};
  a.device_ip = support::Ipv4Address{{172, 31, third, static_cast<uint8_t>(fourth + 2)}};
  a.prefix_len = 30;
  return a;
}

struct Started {
  DownstreamNetworkAssignment assignment;
  runtime::CancellationToken cancel;
};

// Members are initialised in declaration order, so `backend_` and `channel_` exist before
// `worker_`, whose constructor uses both.
class WorkerTest : public ::testing::Test {
 protected:
  // The starter ignores the sender it receives; results reach the worker only through the direct
  // calls in the tests.
  WorkerTest()
      : channel_(runtime::unbounded_channel<ProvisioningUpdate>()),
        worker_(std::make_unique<FakeSharingBackend>(backend_),
                [this](DownstreamNetworkAssignment a, runtime::CancellationToken c,
                       runtime::Sender<ProvisioningUpdate>) { started_.push_back({std::move(a), c}); },
                channel_.first) {}

  void handle(std::vector<DownstreamNetworkAssignment> list) {
    run_coroutine(worker_.handle_assignments(std::move(list)));
  }
  std::vector<std::string> worker_lines() { return capture_.messages("dazovo_usbd"); }

  support::logging::Capture capture_{"debug"};
  std::shared_ptr<FakeSharingBackend::Log> backend_ = std::make_shared<FakeSharingBackend::Log>();
  std::vector<Started> started_;
  std::pair<runtime::Sender<ProvisioningUpdate>, runtime::Receiver<ProvisioningUpdate>> channel_;
  Worker worker_;
};

TEST_F(WorkerTest, NewLinksArePreparedSyncedAndProvisioned) {
  handle({link("a", "en5", 5), link("b", "en6", 6, 255, 248)});
  // `calls` is read without the lock: the backend was driven on this thread and `run_coroutine`
  // has returned.
  EXPECT_THAT(backend_->calls, ElementsAre("prepare en5", "prepare en6", "sync [en5, en6]"));
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[0].assignment, link("a", "en5", 5));
  EXPECT_EQ(worker_.pending().size(), 2u);
  EXPECT_EQ(worker_.shared().size(), 2u);
  // First-time handling logs nothing; the debug lines appear only when a list repeats a device.
  EXPECT_THAT(worker_lines(), IsEmpty());
}

TEST_F(WorkerTest, SameListTwiceIsNotPreparedAgainAndReportsProgress) {
  handle({link("a", "en5", 5), link("b", "en6", 6, 255, 248)});
  // "a" becomes provisioned while "b" stays pending, giving one of each case for the repeated
  // list.
  worker_.handle_provisioning_update({link("a", "en5", 5), support::Ok()});
  backend_->calls.clear();
  handle({link("a", "en5", 5), link("b", "en6", 6, 255, 248)});
  // Both links are in `shared_` with equal assignments, so neither is prepared again, but the sync
  // still runs.
  EXPECT_THAT(backend_->calls, ElementsAre("sync [en5, en6]"));
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_THAT(worker_lines(), ElementsAre("device IP already provisioned for a on en5",
                                          "device IP provisioning already in progress for b on en6"));
}

// The test expects an assignment that differs only in its IP records to compare equal to the
// shared one, so the link is only synced again.
TEST_F(WorkerTest, IpRecordsDoNotMakeALinkChanged) {
  handle({link("a", "en5", 5)});
  backend_->calls.clear();
  auto with_ips = link("a", "en5", 5);
  with_ips.target.ips.push_back({*support::IpAddress::parse("172.31.255.253"), 30});
  handle({with_ips});
  EXPECT_THAT(backend_->calls, ElementsAre("sync [en5]"));
}

TEST_F(WorkerTest, EmptyListWithNothingSharedOnlyForgets) {
  handle({link("a", "en5", 5)});
  worker_.handle_provisioning_update({link("a", "en5", 5), support::Ok()});
  // The device moves to a link whose preparation fails: nothing is shared any more, but the
  // device is still listed, so it stays provisioned.
  backend_->failing_prepare = {"en7"};
  handle({link("a", "en7", 7)});
  ASSERT_THAT(worker_.shared(), IsEmpty());
  ASSERT_EQ(worker_.provisioned().size(), 1u);
  backend_->calls.clear();
  capture_.clear();
  // `shared_` is empty after the failed move to en7, so the empty list makes no backend call and
  // logs nothing, yet forgetting still drops "a" from `provisioned_`.
  handle({});
  EXPECT_THAT(backend_->calls, IsEmpty());
  EXPECT_THAT(worker_lines(), IsEmpty());
  EXPECT_THAT(worker_.provisioned(), IsEmpty());
}

TEST_F(WorkerTest, EmptyListAfterSharingDisablesOnceEvenWhenTeardownFails) {
  handle({link("a", "en5", 5)});
  backend_->calls.clear();
  // The expected calls show teardown reaching the fake as an empty sync, so `fail_sync` makes the
  // teardown fail.
  backend_->fail_sync = true;
  handle({});
  EXPECT_THAT(backend_->calls, ElementsAre("sync []"));
  EXPECT_THAT(worker_lines(), ElementsAre("no KIV4 interfaces remain; disabling internet sharing",
                                          "internet sharing teardown failed: sync failed: pfctl failed"));
  // `shared_` is cleared despite the failed teardown, so the empty list disables sharing only
  // once.
  EXPECT_THAT(worker_.shared(), IsEmpty());
  // Device "a" is no longer listed, so forgetting cancels its pending provisioning.
  EXPECT_TRUE(started_[0].cancel.is_cancelled());
}

TEST_F(WorkerTest, FailedPreparationLeavesTheLinkOut) {
  backend_->failing_prepare = {"en5", "en6"};
  handle({link("a", "en5", 5), link("b", "en6", 6, 255, 248)});
  // With both preparations failed the sync still runs, with no links.
  EXPECT_THAT(backend_->calls, ElementsAre("prepare en5", "prepare en6", "sync []"));
  EXPECT_THAT(worker_lines(),
              ElementsAre("internet sharing setup failed for en5: prepare failed for en5: no such service",
                          "internet sharing setup failed for en6: prepare failed for en6: no such service"));
  EXPECT_THAT(started_, IsEmpty());
  EXPECT_THAT(worker_.shared(), IsEmpty());
  // The next list prepares them again.
  backend_->failing_prepare.clear();
  backend_->calls.clear();
  handle({link("a", "en5", 5)});
  EXPECT_THAT(backend_->calls, ElementsAre("prepare en5", "sync [en5]"));
}

TEST_F(WorkerTest, FailedSyncKeepsSharedAndStartsNothing) {
  handle({link("a", "en5", 5)});
  backend_->fail_sync = true;
  backend_->calls.clear();
  handle({link("a", "en5", 5), link("b", "en6", 6, 255, 248)});
  // en5 was shared unchanged, so only en6 is prepared; the sync includes both.
  EXPECT_THAT(backend_->calls, ElementsAre("prepare en6", "sync [en5, en6]"));
  EXPECT_THAT(worker_lines(), ElementsAre("internet sharing sync failed: sync failed: pfctl failed"));
  // The failed sync starts nothing for "b", and `shared_` keeps only en5 from the first call.
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(worker_.shared().size(), 1u);
}

TEST_F(WorkerTest, ChangedIndexCancelsTheOldProvisioningAndStartsANewOne) {
  handle({link("a", "en5", 5)});
  // Changing the index from 5 to 7 makes the assignment differ, so the first token is cancelled
  // and a second provisioning starts with a new token.
  handle({link("a", "en5", 7)});
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_TRUE(started_[0].cancel.is_cancelled());
  EXPECT_FALSE(started_[1].cancel.is_cancelled());
  EXPECT_EQ(worker_.pending().at("a").assignment.target.index, 7u);
  // The old task's late result is dropped without a line.
  worker_.handle_provisioning_update({link("a", "en5", 5), support::Error("late")});
  EXPECT_THAT(worker_lines(), IsEmpty());
  EXPECT_EQ(worker_.pending().size(), 1u);
}

TEST_F(WorkerTest, DisappearedLinkIsCancelledAndItsResultIgnored) {
  handle({link("a", "en5", 5), link("b", "en6", 6, 255, 248)});
  // "b" is unchanged and stays pending; "a" is gone, so its provisioning is cancelled.
  handle({link("b", "en6", 6, 255, 248)});
  EXPECT_TRUE(started_[0].cancel.is_cancelled());
  // "a" is no longer pending, so its late success is ignored and never recorded as provisioned.
  worker_.handle_provisioning_update({link("a", "en5", 5), support::Ok()});
  EXPECT_THAT(worker_.provisioned(), IsEmpty());
}

TEST_F(WorkerTest, FailedProvisioningLogsOutermostMessageAndRetriesWithNextList) {
  handle({link("a", "en5", 5)});
  // Only the outermost context is expected in the log; the inner "refused" cause is not shown.
  worker_.handle_provisioning_update(
      {link("a", "en5", 5), support::Error("refused").context("USB bootstrap API did not become available within 30 seconds")});
  EXPECT_THAT(worker_lines(), ElementsAre("device IP provisioning failed for en5 (device a): USB bootstrap API "
                                          "did not become available within 30 seconds"));
  EXPECT_THAT(worker_.pending(), IsEmpty());
  EXPECT_THAT(worker_.provisioned(), IsEmpty());
  // The failure removed "a" from `pending_` without provisioning it, so the same list starts it
  // again.
  handle({link("a", "en5", 5)});
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(WorkerTest, ProvisionedDeviceWithNewSubnetIsProvisionedAgain) {
  handle({link("a", "en5", 5)});
  worker_.handle_provisioning_update({link("a", "en5", 5), support::Ok()});
  // Fourth octet 248 instead of 252 changes the subnet, so the provisioned entry no longer
  // matches.
  handle({link("a", "en5", 5, 255, 248)});
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(WorkerTest, ShutdownCancelsPendingAndDisablesEvenWithNothingShared) {
  // Shutting down with nothing shared still disables sharing, which shows up as an empty sync.
  run_coroutine(worker_.shut_down());
  EXPECT_THAT(backend_->calls, ElementsAre("sync []"));
  handle({link("a", "en5", 5)});
  backend_->calls.clear();
  run_coroutine(worker_.shut_down());
  EXPECT_TRUE(started_[0].cancel.is_cancelled());
  EXPECT_THAT(worker_.pending(), IsEmpty());
  EXPECT_THAT(backend_->calls, ElementsAre("sync []"));
}

TEST(RunWorkerTest, EndsAndDisablesSharingWhenTheTokenIsCancelledOrTheQueueCloses) {
  // The starter triggers the stop, by cancelling the token or by dropping the only list sender so
  // the list queue closes; either way the loop must end and `shut_down` must run.
  for (bool by_token : {true, false}) {
    SCOPED_TRACE(by_token);
    auto log = std::make_shared<FakeSharingBackend::Log>();
    // Named pairs rather than structured bindings: clang 14 cannot capture the latter in lambdas.
    auto lists = runtime::unbounded_channel<std::vector<DownstreamNetworkAssignment>>();
    auto results = runtime::unbounded_channel<ProvisioningUpdate>();
    auto& list_tx = lists.first;
    auto& list_rx = lists.second;
    auto& result_tx = results.first;
    auto& result_rx = results.second;
    runtime::CancellationToken shutdown;
    std::vector<Started> started;
    ASSERT_TRUE(list_tx.send({link("a", "en5", 5)}).ok());
    // The sender is moved into an optional so the starter can destroy it; `reset` then drops the
    // last sender and closes the queue.
    auto sender = std::optional(std::move(list_tx));
    auto task = [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto worker = runtime::spawn(
          executor, run_worker(shutdown, std::move(list_rx), result_tx, std::move(result_rx),
                               std::make_unique<FakeSharingBackend>(log),
                               [&](DownstreamNetworkAssignment a, runtime::CancellationToken c,
                                   runtime::Sender<ProvisioningUpdate> sender_for_task) {
                                 started.push_back({a, c});
                                 // Reporting the stop closes nothing: the worker holds a sender.
                                 if (by_token) {
                                   shutdown.cancel();
                                 } else {
                                   sender.reset();
                                 }
                                 (void)sender_for_task;
                               }));
      // Waits until `run_worker` has returned, including its `shut_down`.
      auto end = co_await worker.join();
      EXPECT_TRUE(end.ok());
    };
    run_coroutine(task());
    // A queued list, one preparation and sync, then the shutdown's empty sync.
    EXPECT_THAT(log->calls, ElementsAre("prepare en5", "sync [en5]", "sync []"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].cancel.is_cancelled());
  }
}

}  // namespace
}  // namespace dazovo_usbd
