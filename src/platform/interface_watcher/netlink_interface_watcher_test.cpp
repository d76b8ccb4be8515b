// The netlink watcher against real links in a private network namespace: what a read contains,
// and what the watcher reports for changes the shared contract test does not cover.
#include "platform/interface_watcher/netlink_interface_watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "platform/interface_watcher/test_support/watcher_test_support.h"

namespace dazovo_usbd::platform {
namespace {

using testing::check_consistent;
using testing::ip_record;
using testing::UpdateRecorder;

// Collects the interface indexes of a diff map in ascending order, the map's own order, so a test
// can compare the set of modified interfaces with one vector.
std::vector<uint32_t> keys_of(const std::map<uint32_t, InterfaceDiff>& map) {
  std::vector<uint32_t> keys;
  for (const auto& [index, _] : map) keys.push_back(index);
  return keys;
}

// Each test runs in a fresh network namespace, so the only links present are loopback and the ones
// the test creates, and indexes and names never clash with the host's.
class NetlinkWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(netns_.failure(), "");
    ip({"link", "set", "lo", "up"});
  }

  // These helpers fail the current test through gtest assertions; since they return void, a failed
  // command stops only the helper, and the test continues, usually failing on a later check.
  static void ip(const std::vector<std::string>& arguments) {
    auto result = testing::run_ip(arguments);
    ASSERT_TRUE(result.ok()) << result.error().chain();
  }
  static void batch(const std::vector<std::string>& commands) {
    auto result = testing::run_ip_batch(commands);
    ASSERT_TRUE(result.ok()) << result.error().chain();
  }
  // `if_nametoindex` returns 0 for an unknown name; that is flagged here instead of letting a
  // lookup of index 0 fail later with a less useful message.
  static uint32_t index_of(const std::string& name) {
    uint32_t index = if_nametoindex(name.c_str());
    EXPECT_NE(index, 0u) << name;
    return index;
  }
  static std::vector<IpRecord> records(const std::vector<std::string>& texts) {
    std::vector<IpRecord> result;
    for (const auto& text : texts) result.push_back(ip_record(text));
    return result;
  }
  // The kernel lists IPv6 addresses of one scope newest first; the tests compare sets.
  static InterfaceMap sorted(InterfaceMap map) {
    // Sorts each interface's addresses by address, then prefix length, so that two maps compare
    // equal whenever they hold the same addresses, whatever order the kernel used.
    for (auto& [_, i] : map) {
      std::sort(i.ips.begin(), i.ips.end(), [](const IpRecord& a, const IpRecord& b) {
        return std::tie(a.ip, a.prefix_len) < std::tie(b.ip, b.prefix_len);
      });
    }
    return map;
  }

  testing::NetnsScope netns_;
};

// The bridge's address is given in mixed case ("02:ab:CD:...") and expected back lower-case; `lo`
// reports an all-zero hardware address, unlike the tun device, which reports an empty one.
TEST_F(NetlinkWatcherTest, ReadsEveryLinkWithItsHardwareAddressAndAddresses) {
  ip({"link", "add", "vzbr0", "address", "02:ab:CD:00:00:01", "type", "bridge"});
  ip({"address", "add", "10.1.0.1/24", "dev", "vzbr0"});
  ip({"address", "add", "10.2.0.1/16", "dev", "vzbr0"});
  ip({"address", "add", "2001:db8:1::1/64", "dev", "vzbr0"});
  ip({"address", "add", "2001:db8:1::2/80", "dev", "vzbr0"});
  // A tun device has no hardware address; point-to-point addresses report the local side.
  ip({"tuntap", "add", "dev", "vzt0", "mode", "tun"});
  ip({"address", "add", "10.9.0.1", "peer", "10.9.0.2/32", "dev", "vzt0"});
  ip({"address", "add", "2001:db8:9::1", "peer", "2001:db8:9::2/128", "dev", "vzt0"});
  ip({"link", "add", "vzva", "address", "02:00:00:00:0a:0a", "type", "veth", "peer", "name", "vzvb", "address",
      "02:00:00:00:0b:0b"});

  auto list = read_interface_list();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  InterfaceMap expected;
  auto add = [&](const std::string& name, const std::string& hw, const std::vector<std::string>& ips) {
    uint32_t index = index_of(name);
    expected[index] = Interface{index, name, hw, records(ips)};
  };
  add("lo", "00:00:00:00:00:00", {"127.0.0.1/8", "::1/128"});
  add("vzbr0", "02:ab:cd:00:00:01", {"10.1.0.1/24", "10.2.0.1/16", "2001:db8:1::1/64", "2001:db8:1::2/80"});
  add("vzt0", "", {"10.9.0.1/32", "2001:db8:9::1/128"});
  add("vzva", "02:00:00:00:0a:0a", {});
  add("vzvb", "02:00:00:00:0b:0b", {});
  // Comparing the sorted maps checks set contents only; the two checks that follow pin the order
  // within the IPv4 family.
  EXPECT_EQ(sorted(*list), sorted(expected));
  // IPv4 first, each family in the kernel's order.
  EXPECT_EQ(list->at(index_of("vzbr0")).ips[0], ip_record("10.1.0.1/24"));
  EXPECT_EQ(list->at(index_of("vzbr0")).ips[1], ip_record("10.2.0.1/16"));
}

// 200 veth pairs give 400 links plus `lo`, so 401 entries; each side gets one address, IPv4 on the
// `vzm` side and IPv6 on the `vzn` side.
TEST_F(NetlinkWatcherTest, ManyLinksAreReadWhole) {
  // Hundreds of links and addresses take many datagrams per dump.
  constexpr int kPairs = 200;
  std::vector<std::string> commands;
  for (int i = 0; i < kPairs; ++i) {
    // The pair number is split across the last two bytes of the hardware address; for i = 199, i
    // >> 8 is 0 and i & 0xff is 0xc7, giving 02:00:00:01:00:c7 and 02:00:00:02:00:c7.
    commands.push_back(fmt::format("link add vzm{0} address 02:00:00:01:{1:02x}:{2:02x} type veth peer name vzn{0} "
                                   "address 02:00:00:02:{1:02x}:{2:02x}",
                                   i, i >> 8, i & 0xff));
    commands.push_back(fmt::format("address add 10.100.{}.1/24 dev vzm{}", i, i));
    commands.push_back(fmt::format("address add 2001:db8:100:{:x}::1/64 dev vzn{}", i, i));
  }
  // One `ip -batch` run creates all links quickly instead of spawning 600 processes.
  batch(commands);

  auto list = read_interface_list();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  ASSERT_EQ(list->size(), size_t{2 * kPairs + 1});
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE(i);
    const Interface& m = list->at(index_of(fmt::format("vzm{}", i)));
    EXPECT_EQ(m.name, fmt::format("vzm{}", i));
    EXPECT_EQ(m.hw_addr, fmt::format("02:00:00:01:{:02x}:{:02x}", i >> 8, i & 0xff));
    EXPECT_EQ(m.ips, records({fmt::format("10.100.{}.1/24", i)}));
    const Interface& n = list->at(index_of(fmt::format("vzn{}", i)));
    EXPECT_EQ(n.ips, records({fmt::format("2001:db8:100:{:x}::1/64", i)}));
  }

  // The first update is delivered during `watch` itself, before it returns, and must match the
  // list read directly, with every interface in `added`.
  UpdateRecorder recorder;
  NetlinkInterfaceWatcher watcher;
  auto handle = watcher.watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls()[0].update.interfaces, *list);
  EXPECT_EQ(recorder.calls()[0].update.diff.added.size(), size_t{2 * kPairs + 1});
}

// A rename changes neither the index nor any address, so the watcher still reports a new list, but
// its diff must be empty; the name change is visible only in `interfaces`.
TEST_F(NetlinkWatcherTest, RenameIsReportedWithTheNewNameAndNoDiffEntries) {
  ip({"link", "add", "vzw0", "address", "02:00:00:00:00:01", "type", "bridge"});
  const uint32_t index = index_of("vzw0");
  UpdateRecorder recorder;
  NetlinkInterfaceWatcher watcher;
  auto handle = watcher.watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();

  ip({"link", "set", "vzw0", "name", "vzw9"});
  ASSERT_TRUE(recorder.wait_for_count(2));
  const Update update = recorder.calls()[1].update;
  EXPECT_EQ(update.diff, UpdateDiff{});
  EXPECT_EQ(update.interfaces.at(index).name, "vzw9");
}

TEST_F(NetlinkWatcherTest, QuickSuccessionEndsWithTheFinalStateReported) {
  // Changes that follow each other quickly may be merged into fewer updates; what is guaranteed
  // is that every update differs from the one before and that the last one shows the final state.
  ip({"link", "add", "vzw0", "address", "02:00:00:00:00:01", "type", "bridge"});
  const uint32_t index = index_of("vzw0");
  UpdateRecorder recorder;
  NetlinkInterfaceWatcher watcher;
  auto handle = watcher.watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();

  std::vector<std::string> commands;
  std::vector<IpRecord> expected;
  for (int i = 1; i <= 10; ++i) {
    commands.push_back(fmt::format("address add 10.30.0.{}/24 dev vzw0", i));
    expected.push_back(ip_record(fmt::format("10.30.0.{}/24", i)));
  }
  batch(commands);

  // Waits until the last reported list holds all ten addresses in the order they were added, which
  // is also the kernel's order for one IPv4 subnet.
  ASSERT_TRUE(recorder.wait_until([&](const std::vector<UpdateRecorder::Call>& calls) {
    return calls.back().update.interfaces.at(index).ips == expected;
  }));
  auto calls = recorder.calls();
  EXPECT_EQ(check_consistent(calls), "");
  // At most one update for the initial list plus one per added address; merging gives fewer.
  EXPECT_LE(calls.size(), 11u);
  std::vector<IpRecord> reported;
  // Every update after the first may only add addresses to this one interface; concatenating the
  // added records across updates must reproduce the ten additions in order, so none is lost,
  // repeated or reordered.
  for (size_t i = 1; i < calls.size(); ++i) {
    const UpdateDiff& diff = calls[i].update.diff;
    EXPECT_TRUE(diff.added.empty() && diff.removed.empty());
    ASSERT_EQ(keys_of(diff.modified), std::vector<uint32_t>{index});
    EXPECT_TRUE(diff.modified.at(index).addrs_removed.empty());
    for (const auto& record : diff.modified.at(index).addrs_added) reported.push_back(record);
  }
  EXPECT_EQ(reported, expected);
}

TEST_F(NetlinkWatcherTest, ReadsTheListOnlyAfterNotifications) {
  // A watcher that re-read without being woken would still report correctly, but spin; its reads
  // would far outnumber the few notifications each command below causes.
  ip({"link", "add", "vzw0", "address", "02:00:00:00:00:01", "type", "bridge"});
  // The counter is shared so that the reader copy kept by the handle and the test see the same
  // count.
  auto reads = std::make_shared<std::atomic<int>>(0);
  NetlinkInterfaceWatcher watcher([reads] {
    ++*reads;
    return read_interface_list();
  });
  UpdateRecorder recorder;
  auto handle = watcher.watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();

  constexpr int kCommands = 6;
  for (int i = 1; i <= kCommands / 2; ++i) {
    ip({"link", "set", "vzw0", "mtu", std::to_string(1400 + i)});
    ip({"address", "add", fmt::format("10.50.0.{}/24", i), "dev", "vzw0"});
    // Waiting for each pair of commands to be reported keeps the reads of one pair from being
    // merged with the next.
    ASSERT_TRUE(recorder.wait_for_count(static_cast<size_t>(1 + i)));
  }
  // The bound allows the initial read plus three reads per command, so six commands give at most
  // 19; a watcher that polled would exceed it.
  EXPECT_LE(reads->load(), 1 + 3 * kCommands);
}

TEST_F(NetlinkWatcherTest, OverrunOfNotificationsIsRecoveredByReadingTheList) {
  ip({"link", "add", "vzw0", "address", "02:00:00:00:00:01", "type", "bridge"});
  const uint32_t index = index_of("vzw0");
  UpdateRecorder recorder;
  NetlinkInterfaceWatcher watcher;
  auto handle = watcher.watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();

  // With the watcher thread held inside the callback, far more notifications than the socket
  // buffers arrive meanwhile.
  recorder.hold();
  ip({"address", "add", "10.40.0.1/32", "dev", "vzw0"});
  // The first address triggers an update that parks in the callback; only then is the flood sent.
  ASSERT_TRUE(recorder.wait_until_blocked());
  constexpr int kAddresses = 2000;
  std::vector<std::string> commands;
  for (int i = 0; i < kAddresses; ++i) {
    commands.push_back(fmt::format("address add 10.41.{}.{}/32 dev vzw0", i / 250, i % 250 + 1));
  }
  batch(commands);
  recorder.release();

  ASSERT_TRUE(recorder.wait_until([&](const std::vector<UpdateRecorder::Call>& calls) {
    return calls.back().update.interfaces.at(index).ips.size() == kAddresses + 1;
  }));
  EXPECT_EQ(check_consistent(recorder.calls()), "");
}

}  // namespace
}  // namespace dazovo_usbd::platform
