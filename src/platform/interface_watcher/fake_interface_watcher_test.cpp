// What the fake adds to the shared contract: every differing list is its own update, in order,
// and the test can wait for the fake to be idle and see whether a watch is live.
#include "platform/interface_watcher/fake_interface_watcher.h"

#include <gtest/gtest.h>

#include "platform/interface_watcher/test_support/watcher_test_support.h"

namespace dazovo_usbd::platform {
namespace {

using testing::ip_record;
using testing::UpdateRecorder;

InterfaceMap with_addresses(int count) {
  Interface en{4, "en4", "02:00:00:00:00:04", {}};
  for (int i = 1; i <= count; ++i) en.ips.push_back(ip_record("10.0.0." + std::to_string(i) + "/24"));
  return {{4, en}};
}

TEST(FakeInterfaceWatcher, ReportsEveryDifferingListInOrder) {
  FakeInterfaceWatcher fake(with_addresses(0));
  UpdateRecorder recorder;
  auto handle = fake.watch(recorder.callback());
  ASSERT_TRUE(handle.ok());
  for (int i = 1; i <= 10; ++i) {
    fake.set_interfaces(with_addresses(i));
    if (i == 5) fake.set_interfaces(with_addresses(i));  // unchanged: not reported
  }
  fake.wait_idle();

  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 11u);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[static_cast<size_t>(i)].update.interfaces, with_addresses(i));
  }
  EXPECT_EQ(testing::check_consistent(calls), "");
}

TEST(FakeInterfaceWatcher, ListSetDuringTheFirstCallIsReportedAfterIt) {
  FakeInterfaceWatcher fake(with_addresses(1));
  UpdateRecorder recorder;
  bool first = true;
  auto callback = recorder.callback();
  auto handle = fake.watch([&](Update update) {
    if (first) {
      first = false;
      fake.set_interfaces(with_addresses(2));
    }
    callback(std::move(update));
  });
  ASSERT_TRUE(handle.ok());
  fake.wait_idle();
  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].update.interfaces, with_addresses(2));
  EXPECT_NE(calls[1].thread, std::this_thread::get_id());
}

TEST(FakeInterfaceWatcher, TellsWhetherAWatchIsLive) {
  FakeInterfaceWatcher fake;
  EXPECT_FALSE(fake.watching());
  UpdateRecorder recorder;
  {
    auto handle = fake.watch(recorder.callback());
    ASSERT_TRUE(handle.ok());
    EXPECT_TRUE(fake.watching());
  }
  EXPECT_FALSE(fake.watching());
  fake.wait_idle();  // returns at once without a watch

  fake.fail_next_watch(support::Error("no routing socket"));
  EXPECT_FALSE(fake.watch(recorder.callback()).ok());
  EXPECT_FALSE(fake.watching());
  EXPECT_EQ(fake.watch_count(), 1);
  // The failure is for one call only.
  EXPECT_TRUE(fake.watch(recorder.callback()).ok());
  EXPECT_EQ(fake.watch_count(), 2);
}

TEST(FakeInterfaceWatcher, HandleMayOutliveTheFake) {
  UpdateRecorder recorder;
  std::unique_ptr<WatchHandle> handle;
  {
    FakeInterfaceWatcher fake(with_addresses(1));
    auto watched = fake.watch(recorder.callback());
    ASSERT_TRUE(watched.ok());
    handle = std::move(*watched);
  }
  handle.reset();
  EXPECT_FALSE(recorder.callbacks_alive());
}

}  // namespace
}  // namespace dazovo_usbd::platform
