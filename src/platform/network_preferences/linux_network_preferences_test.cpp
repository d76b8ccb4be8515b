/*
 * Drives the Linux network preferences the way a client would, against real links in a private
 * network namespace. The client sequence is create, lock, copy the services, pick one by BSD name,
 * retain it, set its configuration, commit, apply, refresh, then release every reference. Shell
 * helpers build veth pairs with `ip` and read the resulting addresses back. Each test that needs a
 * namespace is skipped when one cannot be made. The last two tests check the fake's ownership
 * bookkeeping: the misuses it records, and a retained service that outlives its array.
 */
#include "platform/network_preferences/linux_network_preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/network_preferences/fake_network_preferences.h"
#include "support/testing/scratch_dir.h"

namespace dazovo_usbd::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using support::testing::ScratchDir;

// Runs `body` on a thread of its own in a new, empty network namespace, which goes away with the
// thread. Returns false when no namespace could be made (not root).
bool run_in_new_network_namespace(const std::function<void()>& body) {
  // Written by the thread and read only after `join`, which orders the two accesses.
  bool entered = false;
  std::thread thread([&] {
    // `unshare` moves only this thread into the new namespace. On failure the body never runs and
    // `entered` stays false.
    if (::unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  thread.join();
  return entered;
}

// Runs a shell command (in the calling thread's network namespace) and returns its output.
std::string shell(const std::string& command) {
  std::string output;
  // Folding standard error into the output lets a failing command's message appear in the
  // expectation below.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 512> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  // `pclose` returns the wait status, so 0 means the command exited with 0. Every command is
  // expected to succeed, even those whose output is ignored.
  EXPECT_EQ(status, 0) << command << ": " << output;
  return output;
}

// The "inet a.b.c.d/n" words of `ip -4 -o addr show dev <link>`.
std::vector<std::string> ipv4_addresses(const std::string& link) {
  std::string output = shell("ip -4 -o addr show dev " + link);
  std::vector<std::string> found;
  size_t at = 0;
  while ((at = output.find(" inet ", at)) != std::string::npos) {
    at += 6;
    found.push_back(output.substr(at, output.find(' ', at) - at));
  }
  return found;
}

Ipv4Configuration manual(std::string address, std::string mask) {
  // Aggregate order is method, addresses, masks: one address with one mask, the only shape a
  // manual configuration accepts.
  return {std::string(kIpv4ConfigMethodManual), {std::move(address)}, {std::move(mask)}};
}

// Sets `configuration` on the service of `link` in one locked session, then commits and applies
// it and refreshes the link, releasing every object.
bool configure(NetworkPreferences& preferences, const std::string& link,
               const Ipv4Configuration& configuration, bool enabled = true) {
  PreferencesSession session = preferences.create("vizive-zezo");
  EXPECT_TRUE(preferences.lock(session, true));
  ServiceArray services = preferences.copy_all_services(session);
  // Null (id 0) until a service on `link` is found, and stays null when none is.
  NetworkService found;
  for (std::size_t i = 0; i < preferences.service_count(services); ++i) {
    NetworkService service = preferences.service_at(services, i);
    NetworkInterfaceRef interface = preferences.service_interface(service);
    // A `nullopt` name compares unequal to `link`. The match is borrowed from `services`, so it is
    // retained to survive the array's release below.
    if (preferences.interface_bsd_name(interface) == link) found = preferences.retain_service(service);
    // Each interface is owned and released on every iteration, matched or not.
    preferences.release(interface);
  }
  preferences.release(services);
  // With no matching service the steps below are skipped, but the session is still unlocked and
  // released.
  bool ok = static_cast<bool>(found);
  if (ok) {
    NetworkProtocol protocol = preferences.copy_ipv4_protocol(found);
    // `&&` stops at the first failing step. For example, a null protocol means no configuration is
    // set, and nothing is committed or applied. Setting must come before `commit`, and `commit`
    // before `apply`, which acts only on stored changes.
    ok = preferences.set_service_enabled(found, enabled) && protocol &&
         preferences.set_protocol_configuration(protocol, configuration) &&
         preferences.commit(session) && preferences.apply(session) &&
         preferences.refresh_interface(link);
    // Released whatever `ok` is, since `copy_ipv4_protocol` hands back an owned reference.
    if (protocol) preferences.release(protocol);
    preferences.release(found);
  }
  preferences.unlock(session);
  preferences.release(session);
  return ok;
}

class LinuxNetworkPreferencesTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  // A lock file in the scratch directory keeps tests from contending for the default system-wide
  // path.
  LinuxNetworkPreferences preferences_{scratch_.path() + "/preferences.lock"};
};

TEST_F(LinuxNetworkPreferencesTest, ApplyLeavesExactlyTheConfiguredAddressAndRefreshBringsTheLinkUp) {
  bool entered = run_in_new_network_namespace([&] {
    shell("ip link add vzpa type veth peer name vzpb");
    shell("ip addr add 192.0.2.1/24 dev vzpa");
    shell("ip addr add 192.0.2.7/24 dev vzpa");  // a secondary, gone with its primary
    // An address in a second subnet, which must also be removed.
    shell("ip addr add 198.51.100.1/25 dev vzpa");
    shell("ip addr add 192.0.2.9/24 dev vzpb");

    ASSERT_TRUE(configure(preferences_, "vzpa", manual("172.31.255.253", "255.255.255.252")));
    EXPECT_THAT(ipv4_addresses("vzpa"), ElementsAre("172.31.255.253/30"));
    // "UP" appears in the flags list, e.g. "<BROADCAST,MULTICAST,UP,LOWER_UP>", once the refresh
    // has brought the link up.
    EXPECT_THAT(shell("ip -o link show dev vzpa"), HasSubstr(",UP"));
    // The peer has no configured service, so its address is untouched.
    EXPECT_THAT(ipv4_addresses("vzpb"), ElementsAre("192.0.2.9/24"));

    // The same again changes nothing; a new subnet replaces the old one; an address that is
    // already there with another prefix length is replaced too.
    ASSERT_TRUE(configure(preferences_, "vzpa", manual("172.31.255.253", "255.255.255.252")));
    EXPECT_THAT(ipv4_addresses("vzpa"), ElementsAre("172.31.255.253/30"));
    ASSERT_TRUE(configure(preferences_, "vzpa", manual("172.31.255.249", "255.255.255.252")));
    EXPECT_THAT(ipv4_addresses("vzpa"), ElementsAre("172.31.255.249/30"));
    ASSERT_TRUE(configure(preferences_, "vzpa", manual("172.31.255.249", "255.255.255.0")));
    EXPECT_THAT(ipv4_addresses("vzpa"), ElementsAre("172.31.255.249/24"));

    // A disabled service keeps its configuration unapplied.
    ASSERT_TRUE(configure(preferences_, "vzpb", manual("172.31.255.245", "255.255.255.252"), false));
    // `configure` still succeeds for a disabled service, yet `apply` leaves its link as it was.
    EXPECT_THAT(ipv4_addresses("vzpb"), ElementsAre("192.0.2.9/24"));

    EXPECT_EQ(preferences_.live_objects(), 0u);
    // Deleting one end of a veth pair removes its peer as well.
    shell("ip link del vzpa");
  });
  // Decided only after the thread has ended; without a namespace the body did nothing.
  if (!entered) GTEST_SKIP() << "no network namespace";
}

TEST_F(LinuxNetworkPreferencesTest, ServicesAreTheInterfacesInIndexOrderNamedAfterThem) {
  bool entered = run_in_new_network_namespace([&] {
    shell("ip link add vzpa type veth peer name vzpb");
    PreferencesSession session = preferences_.create("vizive-zezo");
    ServiceArray services = preferences_.copy_all_services(session);
    std::vector<std::string> names, bsd_names;
    for (std::size_t i = 0; i < preferences_.service_count(services); ++i) {
      NetworkService service = preferences_.service_at(services, i);
      names.push_back(preferences_.service_name(service).value_or("?"));
      NetworkInterfaceRef interface = preferences_.service_interface(service);
      bsd_names.push_back(preferences_.interface_bsd_name(interface).value_or("?"));
      preferences_.release(interface);
    }
    // A new namespace holds `lo` plus the two veth ends, so index 1 exists. Retaining it checks
    // that the service outlives its array.
    NetworkService kept = preferences_.retain_service(preferences_.service_at(services, 1));
    preferences_.release(services);
    EXPECT_EQ(preferences_.service_name(kept), names.at(1));
    preferences_.release(kept);
    preferences_.release(session);

    std::vector<std::string> by_index = {"lo", "vzpa", "vzpb"};
    // The expected order comes from the kernel's interface indexes rather than being assumed.
    std::sort(by_index.begin(), by_index.end(), [](const std::string& a, const std::string& b) {
      return ::if_nametoindex(a.c_str()) < ::if_nametoindex(b.c_str());
    });
    EXPECT_EQ(names, by_index);
    EXPECT_EQ(bsd_names, names);
    EXPECT_EQ(preferences_.live_objects(), 0u);
  });
  if (!entered) GTEST_SKIP() << "no network namespace";
}

TEST_F(LinuxNetworkPreferencesTest, TheLockIsExclusiveBetweenSessions) {
  PreferencesSession first = preferences_.create("vizive-zezo");
  PreferencesSession second = preferences_.create("vizive-zezo");
  ASSERT_TRUE(preferences_.lock(first, true));
  // Without `wait`, a second lock fails even for the session already holding it.
  EXPECT_FALSE(preferences_.lock(first, false));
  EXPECT_FALSE(preferences_.lock(second, false));

  // A waiting lock is granted once the holder unlocks.
  std::thread waiter([&] { EXPECT_TRUE(preferences_.lock(second, true)); });
  preferences_.unlock(first);
  waiter.join();
  // After `join`, `second` holds the lock, so `first` cannot take it without waiting.
  EXPECT_FALSE(preferences_.lock(first, false));

  // Releasing a locked session gives the lock back.
  preferences_.release(second);
  EXPECT_TRUE(preferences_.lock(first, false));
  preferences_.unlock(first);
  preferences_.release(first);
  EXPECT_EQ(preferences_.live_objects(), 0u);
}

TEST_F(LinuxNetworkPreferencesTest, OnlyAManualConfigurationOfOneAddressAndMaskIsAccepted) {
  struct Case {
    const char* name;
    Ipv4Configuration configuration;
    bool accepted;
  };
  const Case cases[] = {
      {"manual /30", manual("172.31.255.253", "255.255.255.252"), true},
      {"manual /0", manual("172.31.255.253", "0.0.0.0"), true},
      {"manual /32", manual("172.31.255.253", "255.255.255.255"), true},
      {"other method", {"DHCP", {"172.31.255.253"}, {"255.255.255.252"}}, false},
      {"two addresses", {"Manual", {"172.31.255.253", "172.31.255.254"}, {"255.255.255.252"}}, false},
      {"no mask", {"Manual", {"172.31.255.253"}, {}}, false},
      {"holes in the mask", manual("172.31.255.253", "255.0.255.0"), false},
      {"bad address", manual("172.31.255.256", "255.255.255.252"), false},
      {"bad mask", manual("172.31.255.253", "/30"), false},
  };
  // No lock and no commit or apply: the configuration is only checked and recorded on the session,
  // so the host's links stay unchanged.
  PreferencesSession session = preferences_.create("vizive-zezo");
  ServiceArray services = preferences_.copy_all_services(session);
  // Needs at least one interface in the host namespace, since no links are created here.
  ASSERT_GT(preferences_.service_count(services), 0u);
  NetworkProtocol protocol = preferences_.copy_ipv4_protocol(preferences_.service_at(services, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferences_.set_protocol_configuration(protocol, c.configuration), c.accepted);
  }
  preferences_.release(protocol);
  preferences_.release(services);
  preferences_.release(session);
  EXPECT_EQ(preferences_.live_objects(), 0u);
}

TEST_F(LinuxNetworkPreferencesTest, UnknownInterfacesFail) {
  EXPECT_FALSE(preferences_.refresh_interface("vz-no-such-link"));
  // An empty name is refused like an unknown one.
  EXPECT_FALSE(preferences_.refresh_interface(""));
}

TEST(FakeNetworkPreferencesTest, RecordsBrokenOwnershipRules) {
  FakeNetworkPreferences fake;
  fake.services = {{"USB LAN", "en5", true, true}};
  PreferencesSession session = fake.create("vizive-zezo");
  // Each of the following lines breaks an ownership rule that the fake is expected to record.
  fake.unlock(session);  // never locked
  ServiceArray services = fake.copy_all_services(session);
  NetworkService borrowed = fake.service_at(services, 0);
  fake.release(borrowed);  // borrowed, not owned
  fake.release(services);  // its element is now released twice
  fake.service_name(borrowed);  // used after its release
  fake.release(session);
  fake.release(session);

  // The session's second release is reported last, as object 1.
  EXPECT_THAT(fake.violations(),
              ElementsAre("unlock: not locked", "release: object 2 is not live",
                          "service_name: object 2 is not live", "release: object 1 is not live"));
  // Even after misuse, nothing is left live.
  EXPECT_EQ(fake.live_objects(), 0u);
}

TEST(FakeNetworkPreferencesTest, KeepsARetainedServiceAliveAfterItsArray) {
  FakeNetworkPreferences fake;
  fake.services = {{"USB LAN", "en5", true, true}};
  PreferencesSession session = fake.create("vizive-zezo");
  ServiceArray services = fake.copy_all_services(session);
  NetworkService kept = fake.retain_service(fake.service_at(services, 0));
  fake.release(services);
  EXPECT_EQ(fake.service_name(kept), "USB LAN");
  // The session and the retained service are still live; releasing the array did not end the
  // service.
  EXPECT_EQ(fake.live_objects(), 2u);
  fake.release(kept);
  fake.release(session);
  // Correct use records no violation at all.
  EXPECT_THAT(fake.violations(), ElementsAre());
  EXPECT_EQ(fake.live_objects(), 0u);
}

}  // namespace
}  // namespace dazovo_usbd::platform
