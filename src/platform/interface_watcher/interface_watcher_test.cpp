// The interface watcher port: the snapshot difference, the records' debug text, and the calling
// contract that the netlink watcher and the fake share, run against both.
#include "platform/interface_watcher/interface_watcher.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/interface_watcher/fake_interface_watcher.h"
#include "platform/interface_watcher/test_support/watcher_test_support.h"
#include "platform/interface_watcher/netlink_interface_watcher.h"

namespace dazovo_usbd::platform {
namespace {

using testing::check_consistent;
using testing::ip_record;
using testing::UpdateRecorder;

Interface iface(uint32_t index, std::string name, std::string hw, std::vector<std::string> ips = {}) {
  Interface result{index, std::move(name), std::move(hw), {}};
  for (const auto& ip : ips) result.ips.push_back(ip_record(ip));
  return result;
}

// Keys each interface by its own index; emplace keeps the first of two interfaces that share an
// index.
InterfaceMap map_of(std::vector<Interface> interfaces) {
  InterfaceMap map;
  for (auto& i : interfaces) map.emplace(i.index, std::move(i));
  return map;
}

// Returns indices in ascending order, the order std::map iterates in and the order diff_snapshots
// fills added and removed.
std::vector<uint32_t> keys(const InterfaceMap& map) {
  std::vector<uint32_t> result;
  for (const auto& [index, _] : map) result.push_back(index);
  return result;
}

// Builds an expected per-interface diff; hw defaults to false so that address-only cases stay
// short.
InterfaceDiff addrs(std::vector<std::string> added, std::vector<std::string> removed, bool hw = false) {
  InterfaceDiff diff;
  diff.hw_addr_changed = hw;
  for (const auto& ip : added) diff.addrs_added.push_back(ip_record(ip));
  for (const auto& ip : removed) diff.addrs_removed.push_back(ip_record(ip));
  return diff;
}

TEST(DiffSnapshots, ReportsAddedRemovedAndModifiedInterfaces) {
  const Interface lo = iface(1, "lo", "", {"127.0.0.1/8", "::1/128"});
  const Interface en = iface(4, "en4", "02:00:00:00:00:04", {"10.0.0.1/24", "fe80::1/64"});
  struct Case {
    const char* name;
    InterfaceMap previous;
    InterfaceMap current;
    UpdateDiff expected;
  };
  // In the last case index 1 loses ::1/128, 4 and 7 vanish, 3 and 12 appear, and 9 changes only
  // its hardware address. That gives added {3, 12}, removed {4, 7}, and modified entries for 1 and
  // 9.
  const Case cases[] = {
      {"nothing changed", map_of({lo, en}), map_of({lo, en}), {}},
      {"everything is new", {}, map_of({en, lo}), {{1, 4}, {}, {}}},
      {"everything is gone", map_of({lo, en}), {}, {{}, {1, 4}, {}}},
      {"hardware address changed", map_of({en}), map_of({iface(4, "en4", "02:00:00:00:00:05", {"10.0.0.1/24", "fe80::1/64"})}),
       {{}, {}, {{4, addrs({}, {}, true)}}}},
      {"address added keeps the new list's order", map_of({en}),
       map_of({iface(4, "en4", "02:00:00:00:00:04", {"10.0.0.9/24", "10.0.0.1/24", "2001:db8::1/64", "fe80::1/64"})}),
       {{}, {}, {{4, addrs({"10.0.0.9/24", "2001:db8::1/64"}, {})}}}},
      {"address removed", map_of({en}), map_of({iface(4, "en4", "02:00:00:00:00:04", {"fe80::1/64"})}),
       {{}, {}, {{4, addrs({}, {"10.0.0.1/24"})}}}},
      {"new prefix length is a new record", map_of({en}),
       map_of({iface(4, "en4", "02:00:00:00:00:04", {"10.0.0.1/16", "fe80::1/64"})}),
       {{}, {}, {{4, addrs({"10.0.0.1/16"}, {"10.0.0.1/24"})}}}},
      {"reordered addresses are no change", map_of({en}),
       map_of({iface(4, "en4", "02:00:00:00:00:04", {"fe80::1/64", "10.0.0.1/24"})}), {}},
      {"a new name alone is no change", map_of({en}), map_of({iface(4, "usb0", "02:00:00:00:00:04", {"10.0.0.1/24", "fe80::1/64"})}), {}},
      {"all at once, by ascending index",
       map_of({lo, en, iface(9, "en9", "02:00:00:00:00:09", {"10.9.0.1/24"}), iface(7, "en7", "")}),
       map_of({iface(1, "lo", "", {"127.0.0.1/8"}), iface(3, "en3", ""), iface(9, "en9", "02:00:00:00:00:99", {"10.9.0.1/24"}), iface(12, "en12", "")}),
       {{3, 12}, {4, 7}, {{1, addrs({}, {"::1/128"})}, {9, addrs({}, {}, true)}}}},
  };
  // SCOPED_TRACE tags any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_snapshots(c.previous, c.current), c.expected);
  }
}

TEST(IpRecordDebugText, PrintsEachRecordWithItsPrefixLength) {
  EXPECT_EQ(debug_text(ip_record("172.31.255.253/30")), "IpRecord { ip: 172.31.255.253, prefix_len: 30 }");
  EXPECT_EQ(debug_text(std::vector<IpRecord>{ip_record("172.31.255.253/30"), ip_record("fe80::1/64")}),
            "[IpRecord { ip: 172.31.255.253, prefix_len: 30 }, IpRecord { ip: fe80::1, prefix_len: 64 }]");
  // An empty vector formats as the brackets alone.
  EXPECT_EQ(debug_text(std::vector<IpRecord>{}), "[]");
}

// ---- The shared calling contract ----
//
// A driver plays the host for one watcher implementation: it changes the interface list and hands
// out watchers that see it. Both worlds start with "lo" at index 1, up, with 127.0.0.1/8 and ::1/128.

class FakeDriver {
 public:
  // Keeps its own copy of the host list in world_ and publishes it whole after every change, so
  // the fake sees each change as one complete list.
  FakeDriver() { world_ = map_of({iface(1, "lo", "00:00:00:00:00:00", {"127.0.0.1/8", "::1/128"})}); }

  std::string setup_failure() const { return {}; }

  // Publishes world_ before handing out the fake, so the next watch starts from the driver's
  // current list. Every call returns the same fake.
  InterfaceWatcher& watcher() {
    fake_.set_interfaces(world_);
    return fake_;
  }
  // Clears world_ so that the next watch starts with no interfaces and makes no first call.
  InterfaceWatcher& watcher_starting_empty() {
    world_.clear();
    return watcher();
  }
  // Arms a one-shot failure, then publishes just as watcher does.
  InterfaceWatcher& watcher_failing_start(const std::string& message) {
    fake_.fail_next_watch(support::Error(message));
    return watcher();
  }

  // Indices start at 2 because lo holds 1, and each new link takes the next one; removed indices
  // are not reused.
  uint32_t add_link(const std::string& name, const std::string& mac) {
    uint32_t index = next_index_++;
    world_[index] = iface(index, name, mac);
    publish();
    return index;
  }
  void set_mac(const std::string& name, const std::string& mac) {
    find(name).hw_addr = mac;
    publish();
  }
  void add_address(const std::string& name, const std::string& ip) {
    find(name).ips.push_back(ip_record(ip));
    publish();
  }
  void remove_address(const std::string& name, const std::string& ip) {
    auto& ips = find(name).ips;
    // The address must be present; callers only remove addresses they added earlier.
    ips.erase(std::find(ips.begin(), ips.end(), ip_record(ip)));
    publish();
  }
  void remove_link(const std::string& name) {
    world_.erase(find(name).index);
    publish();
  }
  // A change on the host that leaves the list as it was; returns once the watcher has seen it.
  void unlisted_change_seen(const std::string&) {
    // Republishing an unchanged world_ queues an equal list, which the fake's thread drops.
    // wait_idle makes sure it has been taken before the caller counts calls.
    publish();
    fake_.wait_idle();
  }

 private:
  // Returns a reference into world_ so that callers edit the host list in place; an unknown name
  // throws and fails the test.
  Interface& find(const std::string& name) {
    for (auto& [_, i] : world_) {
      if (i.name == name) return i;
    }
    throw std::logic_error("no interface " + name);
  }
  void publish() { fake_.set_interfaces(world_); }

  FakeInterfaceWatcher fake_;
  InterfaceMap world_;
  uint32_t next_index_ = 2;
};

class NetlinkDriver {
 public:
  // Bringing lo up is tried only inside a working namespace; otherwise setup_failure reports the
  // namespace error.
  NetlinkDriver() {
    if (!netns_.failure().empty()) return;
    if (auto up = testing::run_ip({"link", "set", "lo", "up"}); !up.ok()) up_failure_ = up.error().chain();
  }

  // Prefers the namespace failure, since up_failure_ can only be set when the namespace succeeded.
  std::string setup_failure() const { return netns_.failure().empty() ? up_failure_ : netns_.failure(); }

  // Every watcher reads through the shared ReadLog, so unlisted_change_seen can tell when a read
  // has followed a change.
  InterfaceWatcher& watcher() {
    return make([log = log_]() { return log->read(); });
  }
  InterfaceWatcher& watcher_starting_empty() {
    // The shared flag makes only the first read, the one watch makes itself, return an empty list;
    // later reads see the real list.
    auto first = std::make_shared<std::atomic<bool>>(true);
    return make([log = log_, first]() -> support::Result<InterfaceMap> {
      if (first->exchange(false)) return InterfaceMap{};
      return log->read();
    });
  }
  InterfaceWatcher& watcher_failing_start(const std::string& message) {
    // The reader always fails, and watch reads before it starts a thread, so the returned error
    // chain ends with message after the context that watch adds.
    return make([message]() -> support::Result<InterfaceMap> { return support::Error(message); });
  }

  uint32_t add_link(const std::string& name, const std::string& mac) {
    ip({"link", "add", name, "address", mac, "type", "bridge"});
    // The kernel assigns the index; it is looked up by name once the link exists.
    return if_nametoindex(name.c_str());
  }
  void set_mac(const std::string& name, const std::string& mac) { ip({"link", "set", name, "address", mac}); }
  void add_address(const std::string& name, const std::string& address) {
    ip({"address", "add", address, "dev", name});
  }
  void remove_address(const std::string& name, const std::string& address) {
    ip({"address", "del", address, "dev", name});
  }
  void remove_link(const std::string& name) { ip({"link", "del", name}); }
  // Changes the MTU, which the list does not record, so the watcher re-reads and finds nothing
  // new. Each call sets a fresh value, 1400, 1401 and so on, so the command always changes
  // something.
  void unlisted_change_seen(const std::string& name) {
    uint64_t before = log_->started();
    ip({"link", "set", name, "mtu", std::to_string(1400 + mtu_step_++)});
    // A read that started after `before` follows the notification of the new MTU.
    ASSERT_TRUE(log_->wait_completed_after(before)) << "no read followed the MTU change";
  }

 private:
  // Counts the watcher's reads of the real list.
  class ReadLog {
   public:
    // Numbers each read as it starts, marks that number completed once the real read returns, and
    // wakes wait_completed_after.
    support::Result<InterfaceMap> read() {
      uint64_t number;
      {
        std::lock_guard lock(mutex_);
        number = ++started_;
      }
      support::Result<InterfaceMap> list = read_interface_list();
      {
        std::lock_guard lock(mutex_);
        last_completed_ = number;
      }
      changed_.notify_all();
      return list;
    }
    uint64_t started() {
      std::lock_guard lock(mutex_);
      return started_;
    }
    // True once a read numbered above number has completed within testing::kPatience; false on
    // timeout.
    bool wait_completed_after(uint64_t number) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, testing::kPatience, [&] { return last_completed_ > number; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t started_ = 0;
    uint64_t last_completed_ = 0;
  };

  // watchers_ keeps every watcher for the driver's lifetime, so the returned reference stays
  // valid; each call makes a new one.
  InterfaceWatcher& make(NetlinkInterfaceWatcher::ListReader reader) {
    watchers_.push_back(std::make_unique<NetlinkInterfaceWatcher>(std::move(reader)));
    return *watchers_.back();
  }
  // ASSERT inside a void helper returns only from the helper, but it still marks the test as
  // failed.
  static void ip(const std::vector<std::string>& arguments) {
    auto result = testing::run_ip(arguments);
    ASSERT_TRUE(result.ok()) << result.error().chain();
  }

  testing::NetnsScope netns_;
  std::string up_failure_;
  // Shared with each reader lambda, which may run on a watcher's thread.
  std::shared_ptr<ReadLog> log_ = std::make_shared<ReadLog>();
  std::vector<std::unique_ptr<NetlinkInterfaceWatcher>> watchers_;
  int mtu_step_ = 0;
};

// Runs every typed test against both drivers; SetUp stops the test when the driver could not
// prepare its host.
template <class Driver>
class WatcherContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(driver_.setup_failure(), ""); }

  // Waits for call number `count` (1-based) and returns it.
  UpdateRecorder::Call call(const UpdateRecorder& recorder, size_t count) {
    // On a timeout the failure is recorded and a default Call is returned, so the test fails its
    // own checks instead of indexing past the end.
    EXPECT_TRUE(recorder.wait_for_count(count)) << "no call " << count;
    auto calls = recorder.calls();
    return calls.size() >= count ? calls[count - 1] : UpdateRecorder::Call{};
  }

  Driver driver_;
};

using Drivers = ::testing::Types<FakeDriver, NetlinkDriver>;
// Gives the typed instances the readable suffixes Fake and Netlink in test names.
class DriverNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, FakeDriver> ? "Fake" : "Netlink";
  }
};
TYPED_TEST_SUITE(WatcherContract, Drivers, DriverNames);

// The link is added before watch, so the first call carries lo at index 1 and the new link, both
// reported as added.
TYPED_TEST(WatcherContract, FirstCallIsSynchronousWithEveryInterfaceAdded) {
  uint32_t index = this->driver_.add_link("vzw0", "02:00:00:00:00:01");
  UpdateRecorder recorder;
  auto handle = this->driver_.watcher().watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();

  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The call ran on the test's own thread, which shows that it was synchronous.
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  const Update& update = calls[0].update;
  EXPECT_EQ(update.diff, (UpdateDiff{{1, index}, {}, {}}));
  EXPECT_EQ(keys(update.interfaces), (std::vector<uint32_t>{1, index}));
  EXPECT_EQ(update.interfaces.at(1), iface(1, "lo", "00:00:00:00:00:00", {"127.0.0.1/8", "::1/128"}));
  EXPECT_EQ(update.interfaces.at(index), iface(index, "vzw0", "02:00:00:00:00:01"));
}

TYPED_TEST(WatcherContract, ReportsEachChangeOnceFromItsOwnThread) {
  UpdateRecorder recorder;
  auto handle = this->driver_.watcher().watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();
  // Only the initial call so far.
  ASSERT_EQ(recorder.count(), 1u);

  const uint32_t index = this->driver_.add_link("vzw0", "02:00:00:00:00:01");
  auto added = this->call(recorder, 2);
  EXPECT_EQ(added.update.diff, (UpdateDiff{{index}, {}, {}}));
  EXPECT_EQ(added.update.interfaces.at(index), iface(index, "vzw0", "02:00:00:00:00:01"));
  EXPECT_NE(added.thread, std::this_thread::get_id());

  struct Step {
    const char* name;
    std::function<void(TypeParam&)> change;
    InterfaceDiff expected;
  };
  const Step steps[] = {
      {"add IPv4", [](TypeParam& d) { d.add_address("vzw0", "10.20.30.1/24"); }, addrs({"10.20.30.1/24"}, {})},
      {"add IPv6", [](TypeParam& d) { d.add_address("vzw0", "2001:db8::1/64"); }, addrs({"2001:db8::1/64"}, {})},
      {"change MAC", [](TypeParam& d) { d.set_mac("vzw0", "02:00:00:00:00:02"); }, addrs({}, {}, true)},
      {"remove IPv4", [](TypeParam& d) { d.remove_address("vzw0", "10.20.30.1/24"); }, addrs({}, {"10.20.30.1/24"})},
      {"remove IPv6", [](TypeParam& d) { d.remove_address("vzw0", "2001:db8::1/64"); }, addrs({}, {"2001:db8::1/64"})},
  };
  // count tracks calls: 1 is the initial call, 2 is the link, then one per step, so step k is call
  // 2 + k.
  size_t count = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(this->driver_);
    auto changed = this->call(recorder, ++count);
    EXPECT_EQ(changed.update.diff, (UpdateDiff{{}, {}, {{index, step.expected}}}));
    // Every change arrives from the same watcher thread.
    EXPECT_EQ(changed.thread, added.thread);
  }
  // After the five steps the link keeps its new MAC and has no addresses left.
  EXPECT_EQ(this->call(recorder, count).update.interfaces.at(index), iface(index, "vzw0", "02:00:00:00:00:02"));

  this->driver_.remove_link("vzw0");
  auto removed = this->call(recorder, ++count);
  EXPECT_EQ(removed.update.diff, (UpdateDiff{{}, {index}, {}}));
  EXPECT_EQ(keys(removed.update.interfaces), std::vector<uint32_t>{1});
  // No further call arrived after the removal.
  EXPECT_EQ(recorder.count(), count);
  EXPECT_EQ(check_consistent(recorder.calls()), "");
}

TYPED_TEST(WatcherContract, ChangeThatLeavesTheListAsItWasIsNotReported) {
  const uint32_t index = this->driver_.add_link("vzw0", "02:00:00:00:00:01");
  UpdateRecorder recorder;
  auto handle = this->driver_.watcher().watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();

  // For the fake this republishes an equal list, for netlink it changes the MTU; either way the
  // count must stay at 1.
  this->driver_.unlisted_change_seen("vzw0");
  EXPECT_EQ(recorder.count(), 1u);
  this->driver_.add_address("vzw0", "10.20.30.1/24");
  auto next = this->call(recorder, 2);
  EXPECT_EQ(next.update.diff, (UpdateDiff{{}, {}, {{index, addrs({"10.20.30.1/24"}, {})}}}));
  // The address change is reported exactly once.
  EXPECT_EQ(recorder.count(), 2u);
}

TYPED_TEST(WatcherContract, DestroyingTheHandleStopsTheThreadAndDropsTheCallback) {
  UpdateRecorder first;
  {
    auto handle = this->driver_.watcher().watch(first.callback());
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    this->driver_.add_link("vzw0", "02:00:00:00:00:01");
    ASSERT_TRUE(first.wait_for_count(2));
    // The live handle still holds the recorder's callback.
    EXPECT_TRUE(first.callbacks_alive());
  }
  // The handle's destructor has destroyed the callback.
  EXPECT_FALSE(first.callbacks_alive());
  const size_t calls_before = first.count();

  // A second watch sees the next change; the stopped one does not.
  UpdateRecorder second;
  auto handle = this->driver_.watcher().watch(second.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();
  this->driver_.add_address("vzw0", "10.20.30.1/24");
  ASSERT_TRUE(second.wait_for_count(2));
  // The first recorder received nothing after its handle went.
  EXPECT_EQ(first.count(), calls_before);
}

TYPED_TEST(WatcherContract, EmptyListAtStartGivesNoFirstCall) {
  UpdateRecorder recorder;
  auto handle = this->driver_.watcher_starting_empty().watch(recorder.callback());
  ASSERT_TRUE(handle.ok()) << handle.error().chain();
  // An empty start list makes no synchronous call.
  EXPECT_EQ(recorder.count(), 0u);

  const uint32_t index = this->driver_.add_link("vzw0", "02:00:00:00:00:01");
  auto first = this->call(recorder, 1);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  // Since the previous list was empty, every index on this first call is reported as added.
  EXPECT_EQ(first.update.diff.added, keys(first.update.interfaces));
  EXPECT_TRUE(first.update.interfaces.contains(index));
  EXPECT_TRUE(first.update.diff.removed.empty());
  EXPECT_TRUE(first.update.diff.modified.empty());
}

TYPED_TEST(WatcherContract, FailedStartReturnsTheErrorAndCallsNothing) {
  UpdateRecorder recorder;
  auto handle = this->driver_.watcher_failing_start("list unavailable").watch(recorder.callback());
  ASSERT_FALSE(handle.ok());
  EXPECT_TRUE(handle.error().chain().ends_with("list unavailable")) << handle.error().chain();
  EXPECT_EQ(recorder.count(), 0u);
  // A failed watch must not keep the callback.
  EXPECT_FALSE(recorder.callbacks_alive());
}

}  // namespace
}  // namespace dazovo_usbd::platform
