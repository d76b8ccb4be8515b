#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internet_sharing/internal/slot_allocator.h"
#include "internet_sharing/sharing.h"
#include "internet_sharing/testing/reference_subnet_plan.h"
#include "support/debug_text.h"
#include "support/fault.h"

namespace dazovo_usbd::internet_sharing {
namespace {

using platform::InterfaceMap;
using platform::IpRecord;
using support::Ipv4Address;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Throws on a malformed literal, so a typo in a case fails the test loudly instead of planning
// with an empty address.
Ipv4Address v4(std::string_view text) {
  auto address = Ipv4Address::parse(text);
  if (!address) throw std::invalid_argument(std::string(text));
  return *address;
}

// Accepts IPv6 text too, so cases can add records that the planner must skip.
IpRecord rec(std::string_view ip, uint8_t prefix_len) {
  auto address = support::IpAddress::parse(ip);
  if (!address) throw std::invalid_argument(std::string(ip));
  return {*address, prefix_len};
}

// Argument order matches ResolvedTargetInterface's fields: serial, name, own records, index.
ResolvedTargetInterface link(std::string serial, uint32_t index, std::vector<IpRecord> ips = {}) {
  return {std::move(serial), fmt::format("en{}", index), std::move(ips), index};
}

// The snapshot the links were selected from: their own interfaces plus `others`.
InterfaceMap snapshot_with(const std::vector<ResolvedTargetInterface>& links,
                           const std::vector<std::pair<uint32_t, std::vector<IpRecord>>>& others) {
  InterfaceMap map;
  // Targets go in with their own records; plan_networks must skip these by index, which several
  // cases rely on. An entry in `others` with a target's index would replace that target's
  // interface.
  for (const auto& l : links) map[l.index] = {l.index, l.name, "02:00:00:00:00:01", l.ips};
  for (const auto& [index, ips] : others)
    map[index] = {index, fmt::format("eth{}", index), "", ips};
  return map;
}

const SharingConfig kService{v4("172.31.255.252"), 30};

// Addresses as dotted text, compared against to_string of the result.
struct Expected {
  uint32_t index;
  std::string network, host, device_ip;
};

struct PlanCase {
  std::string name;
  SharingConfig config;
  std::vector<ResolvedTargetInterface> links;
  std::vector<std::pair<uint32_t, std::vector<IpRecord>>> others;
  std::vector<Expected> expected;
  // An error case expects no assignments; its messages are compared as a whole chain.
  std::vector<std::string> error;  // outermost first; empty when a plan is expected
};

// Results come back sorted by index and then by placement rank, so `expected` lists entries in
// that order, not in the order of the links.
void check_plan(const PlanCase& c) {
  SCOPED_TRACE(c.name);
  auto result = c.config.plan_networks(c.links, snapshot_with(c.links, c.others));
  if (!c.error.empty()) {
    ASSERT_FALSE(result.ok());
    // The whole chain must match, so a bad serial has to show both the context naming the serial
    // and the parser's cause.
    EXPECT_THAT(result.error().messages(), ElementsAreArray(c.error));
    return;
  }
  // chain() puts the full error into the failure output, which shows why a plan that should
  // succeed did not.
  ASSERT_TRUE(result.ok()) << result.error().chain();
  ASSERT_EQ(result->size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const auto& got = (*result)[i];
    const auto& want = c.expected[i];
    SCOPED_TRACE(fmt::format("assignment {}", i));
    EXPECT_EQ(got.target.index, want.index);
    EXPECT_EQ(got.network.to_string(), want.network);
    EXPECT_EQ(got.host.to_string(), want.host);
    EXPECT_EQ(got.device_ip.to_string(), want.device_ip);
    EXPECT_EQ(got.prefix_len, c.config.downstream_prefix_len);
  }
}

TEST(PlanNetworks, Cases) {
  const std::vector<PlanCase> cases = {
      {"serial 0000000a takes slot 10",
       kService,
       {link("0000000a", 4)},
       {},
       {{4, "172.31.255.212", "172.31.255.213", "172.31.255.214"}},
       {}},
      {"serial 0 takes the preferred subnet",
       kService,
       {link("0", 4)},
       {},
       {{4, "172.31.255.252", "172.31.255.253", "172.31.255.254"}},
       {}},
      {"colliding keys: the serial sorting first keeps the home slot; result by index",
       kService,
       {link("1", 9), link("40001", 5)},
       {},
       {{5, "172.31.255.244", "172.31.255.245", "172.31.255.246"},
        {9, "172.31.255.248", "172.31.255.249", "172.31.255.250"}},
       {}},
      {"placement compares serials byte-wise: \"0a\" before \"A\"",
       kService,
       {link("A", 1), link("0a", 2)},
       {},
       {{1, "172.31.255.208", "172.31.255.209", "172.31.255.210"},
        {2, "172.31.255.212", "172.31.255.213", "172.31.255.214"}},
       {}},
      {"serials equal in their first eight bytes compare on",
       kService,
       {link("000000000a", 1), link("0000000000a", 2)},
       {},
       {{1, "172.31.255.208", "172.31.255.209", "172.31.255.210"},
        {2, "172.31.255.212", "172.31.255.213", "172.31.255.214"}},
       {}},
      {"a serial sorts before its extensions",
       kService,
       {link("0a ", 1), link("0a", 2)},
       {},
       {{1, "172.31.255.208", "172.31.255.209", "172.31.255.210"},
        {2, "172.31.255.212", "172.31.255.213", "172.31.255.214"}},
       {}},
      {"equal serials are placed by index",
       kService,
       {link("a", 7), link("a", 3)},
       {},
       {{3, "172.31.255.212", "172.31.255.213", "172.31.255.214"},
        {7, "172.31.255.208", "172.31.255.209", "172.31.255.210"}},
       {}},
      {"equal indexes keep placement order in the result",
       kService,
       {link("b", 3), link("a", 3)},
       {},
       {{3, "172.31.255.212", "172.31.255.213", "172.31.255.214"},
        {3, "172.31.255.208", "172.31.255.209", "172.31.255.210"}},
       {}},
      {"an occupied /30 leaves a gap in the free list",
       kService,
       {link("2", 4)},
       {{1, {rec("172.31.255.250", 30)}}},
       {{4, "172.31.255.240", "172.31.255.241", "172.31.255.242"}},
       {}},
      {"an occupied /24 removes its 64 subnets",
       kService,
       {link("0", 4)},
       {{1, {rec("172.31.255.1", 24)}}},
       {{4, "172.31.254.252", "172.31.254.253", "172.31.254.254"}},
       {}},
      {"172.0.0.0/8 covers the block",
       kService,
       {link("0", 4)},
       {{1, {rec("172.1.2.3", 8)}}},
       {},
       {"RFC1918 172.16.0.0/12 only has 0 free /30 downstream links, but 1 interfaces were "
        "matched"}},
      {"0.0.0.0/0 covers the block",
       kService,
       {link("0", 4)},
       {{1, {rec("10.0.0.1", 0)}}},
       {},
       {"RFC1918 172.16.0.0/12 only has 0 free /30 downstream links, but 1 interfaces were "
        "matched"}},
      {"a /11 holding the block covers it",
       kService,
       {link("0", 4)},
       {{1, {rec("172.16.0.0", 11)}}},
       {},
       {"RFC1918 172.16.0.0/12 only has 0 free /30 downstream links, but 1 interfaces were "
        "matched"}},
      {"the /11 above the block does not touch it",
       kService,
       {link("0", 4)},
       {{1, {rec("172.32.0.0", 11)}}, {2, {rec("172.15.255.255", 32)}}},
       {{4, "172.31.255.252", "172.31.255.253", "172.31.255.254"}},
       {}},
      {"the device links' own addresses occupy nothing",
       kService,
       {link("0", 4, {rec("172.31.255.253", 30)}), link("1", 6, {rec("172.16.0.0", 12)})},
       {},
       {{4, "172.31.255.252", "172.31.255.253", "172.31.255.254"},
        {6, "172.31.255.248", "172.31.255.249", "172.31.255.250"}},
       {}},
      {"IPv6 records and IPv4 prefix lengths above 32 occupy nothing",
       kService,
       {link("0", 4)},
       {{1,
         {rec("fe80::1", 64), rec("::ffff:172.31.255.252", 0), rec("172.31.255.252", 33),
          rec("172.31.255.252", 255)}}},
       {{4, "172.31.255.252", "172.31.255.253", "172.31.255.254"}},
       {}},
      {"the first bad serial in placement order is reported",
       kService,
       {link("zz", 1), link("-1", 2)},
       {},
       {},
       {"device serial \"-1\" is not a hexadecimal serial", "invalid digit found in string"}},
      {"a bad serial fails the whole plan",
       kService,
       {link("0", 1), link("x", 2)},
       {},
       {},
       {"device serial \"x\" is not a hexadecimal serial", "invalid digit found in string"}},
      {"the capacity check comes before serials are read",
       kService,
       {link("x", 1)},
       {{2, {rec("172.16.0.0", 12)}}},
       {},
       {"RFC1918 172.16.0.0/12 only has 0 free /30 downstream links, but 1 interfaces were "
        "matched"}},
      {"p = 31: network and broadcast address are the two hosts",
       {v4("172.31.255.255"), 31},
       {link("0", 1), link("1", 2)},
       {},
       {{1, "172.31.255.254", "172.31.255.254", "172.31.255.255"},
        {2, "172.31.255.252", "172.31.255.252", "172.31.255.253"}},
       {}},
      {"p = 32 has no two host addresses",
       {v4("172.31.255.255"), 32},
       {link("5", 1)},
       {},
       {},
       {"allocated subnet 172.31.255.250/32 does not have two host addresses"}},
      {"p = 32 reads the serial first",
       {v4("172.31.255.255"), 32},
       {link("", 1)},
       {},
       {},
       {"device serial \"\" is not a hexadecimal serial",
        "cannot parse integer from empty string"}},
      {"a preferred start below the block descends from its last subnet",
       {v4("10.0.0.1"), 30},
       {link("1", 1)},
       {},
       {{1, "172.31.255.248", "172.31.255.249", "172.31.255.250"}},
       {}},
      {"a preferred start above the block descends from its last subnet",
       {v4("192.168.1.1"), 30},
       {link("0", 1)},
       {},
       {{1, "172.31.255.252", "172.31.255.253", "172.31.255.254"}},
       {}},
      {"a preferred start inside the block stands for its subnet",
       {v4("172.20.0.3"), 30},
       {link("0", 1), link("1", 2), link("10000", 3), link("10001", 4), link("3ffff", 5),
        link("40000", 6)},
       {},
       {{1, "172.20.0.0", "172.20.0.1", "172.20.0.2"},
        {2, "172.19.255.252", "172.19.255.253", "172.19.255.254"},
        {3, "172.16.0.0", "172.16.0.1", "172.16.0.2"},
        {4, "172.20.0.4", "172.20.0.5", "172.20.0.6"},
        {5, "172.31.255.252", "172.31.255.253", "172.31.255.254"},
        {6, "172.19.255.248", "172.19.255.249", "172.19.255.250"}},
       {}},
      {"the ascending run skips occupied subnets too",
       {v4("172.20.0.0"), 30},
       {link("10001", 1)},
       {{2, {rec("172.20.0.4", 31), rec("172.20.0.8", 29)}}},
       {{1, "172.20.0.16", "172.20.0.17", "172.20.0.18"}},
       {}},
      {"preferring the first subnet gives an ascending order",
       {v4("172.16.0.0"), 30},
       {link("1", 1)},
       {},
       {{1, "172.16.0.4", "172.16.0.5", "172.16.0.6"}},
       {}},
      {"p = 12: the block is the one candidate",
       {v4("172.31.255.252"), 12},
       {link("ff", 1)},
       {},
       {{1, "172.16.0.0", "172.16.0.1", "172.16.0.2"}},
       {}},
      {"p = 12 has room for one link only",
       {v4("172.31.255.252"), 12},
       {link("0", 1), link("1", 2)},
       {},
       {},
       {"RFC1918 172.16.0.0/12 only has 1 free /12 downstream links, but 2 interfaces were "
        "matched"}},
      {"probing wraps from the end of the free list to its start",
       {v4("172.31.255.252"), 13},
       {link("1", 1), link("3", 2)},
       {},
       {{1, "172.16.0.0", "172.16.0.1", "172.16.0.2"},
        {2, "172.24.0.0", "172.24.0.1", "172.24.0.2"}},
       {}},
      {"a host address inside a big subnet occupies all of it",
       {v4("172.31.255.252"), 16},
       {link("e", 1)},
       {{2, {rec("172.16.5.5", 32)}}},
       {{1, "172.17.0.0", "172.17.0.1", "172.17.0.2"}},
       {}},
      {"home slot beyond the descending run wraps modulo n",
       {v4("172.31.255.252"), 16},
       {link("f", 1)},
       {{2, {rec("172.16.5.5", 32)}}},
       {{1, "172.31.0.0", "172.31.0.1", "172.31.0.2"}},
       {}},
  };
  // A failed ASSERT in check_plan returns only from that call, so later cases still run, each
  // under its own trace name.
  for (const auto& c : cases) check_plan(c);
}

// The parser is internal, so every key is driven through a one-target plan with an empty snapshot.
// A good key shows up as the network it is given, a bad one as the error chain.
TEST(PlanNetworks, SerialKeys) {
  struct KeyCase {
    std::string serial;
    std::optional<uint32_t> key;
    std::string shown;  // the serial's debug form in the error; empty: as debug_str shows it
    std::string cause;
  };
  const std::string empty = "cannot parse integer from empty string";
  const std::string invalid = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  // Trimming happens only at the ends, so an inner space, as in "1 2" or "+ ff", is an invalid
  // digit, and one '+' is allowed after trimming. Overflow is checked before each shift:
  // "100000000" fails at its ninth digit because 0x10000000 exceeds 0x0FFFFFFF. Leading zeros keep
  // the value at 0, so twenty zeros before ffffffff still parse.
  const std::vector<KeyCase> cases = {
      {"", {}, R"("")", empty},
      {"   ", {}, R"("   ")", empty},
      {" \t\r\n", {}, R"(" \t\r\n")", empty},
      {"\u3000\u00a0\u2028", {}, "", empty},
      {"+", {}, R"("+")", invalid},
      {" + ", {}, R"(" + ")", invalid},
      {"-", {}, R"("-")", invalid},
      {"-1", {}, R"("-1")", invalid},
      {"++1", {}, R"("++1")", invalid},
      {"+-1", {}, R"("+-1")", invalid},
      {"0x1a", {}, R"("0x1a")", invalid},
      {"1 2", {}, R"("1 2")", invalid},
      {"+ ff", {}, R"("+ ff")", invalid},
      {"g", {}, R"("g")", invalid},
      {"\x01"
       "1",
       {},
       R"("\u{1}1")",
       invalid},
      {"\xff", {}, "\"\uFFFD\"", invalid},
      {"123456789", {}, R"("123456789")", large},
      {"100000000", {}, R"("100000000")", large},
      {"fffffffff", {}, R"("fffffffff")", large},
      // The text is read left to right and the first bad character decides the cause.
      {"10000000z", {}, R"("10000000z")", invalid},
      {"100000000z", {}, R"("100000000z")", large},
      {"0", 0, "", ""},
      {"000000001", 1, "", ""},
      {"00000000000000000000ffffffff", 0xffffffff, "", ""},
      {"ffffffff", 0xffffffff, "", ""},
      {"FFFFFFFF", 0xffffffff, "", ""},
      {" ff", 255, "", ""},
      {"ff ", 255, "", ""},
      {"+ff", 255, "", ""},
      {"\t+ff\n", 255, "", ""},
      {"\u00a0ff\u2028", 255, "", ""},
      {"\xc2\x85"
       "ff",
       255, "", ""},
      {"ABC", 0xabc, "", ""},
      {"abc", 0xabc, "", ""},
      {"aBc", 0xabc, "", ""},
      {"0012345678", 0x12345678, "", ""},
  };
  // The trace uses the lossy form, so serials that are not valid UTF-8 still print.
  for (const auto& c : cases) {
    SCOPED_TRACE(support::debug_str(support::utf8_lossy(c.serial)));
    auto result = kService.plan_networks({link(c.serial, 1)}, {});
    if (!c.key) {
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error().messages(),
                  ElementsAre("device serial " +
                                  (c.shown.empty() ? support::debug_str(c.serial) : c.shown) +
                                  " is not a hexadecimal serial",
                              c.cause));
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().chain();
    // With nothing occupied the free list is every /30 of the block, descending from its last.
    uint32_t slot = *c.key % (uint32_t{1} << 18);
    EXPECT_EQ(result->at(0).network, Ipv4Address::from_u32(0xAC1FFFFCu - 4 * slot));
  }
}

// plan_networks returns on an empty target list before checking the prefix length or reading the
// snapshot, so even prefixes 0, 33 and 255 succeed with a /0 record present.
TEST(PlanNetworks, NoTargetsPlansNothingWhateverTheConfiguration) {
  InterfaceMap snapshot = snapshot_with({}, {{1, {rec("0.0.0.0", 0)}}});
  for (uint8_t prefix_len : {uint8_t{0}, uint8_t{11}, uint8_t{30}, uint8_t{33}, uint8_t{255}}) {
    SCOPED_TRACE(prefix_len);
    auto result = SharingConfig{v4("1.2.3.4"), prefix_len}.plan_networks({}, snapshot);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->empty());
  }
}

// Lengths 33 and 255 fault inside downstream_network, which runs first. Lengths 11 and 0 get past
// it and fault on the block check. Either way VZ_FAULT throws InternalFault rather than returning
// an error.
TEST(PlanNetworks, PrefixLengthsOutsideTheBlockAreInternalFaults) {
  struct FaultCase {
    uint8_t prefix_len;
    std::string message;
  };
  const std::vector<FaultCase> cases = {
      {33, "downstream IPv4 prefix lengths should always be valid"},
      {255, "downstream IPv4 prefix lengths should always be valid"},
      {11, "downstream link prefix should be within the RFC1918 172.16.0.0/12 block"},
      {0, "downstream link prefix should be within the RFC1918 172.16.0.0/12 block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix_len);
    SharingConfig config{v4("172.31.255.252"), c.prefix_len};
    try {
      (void)config.plan_networks({link("0", 1)}, {});
      // Reached only if the call returned, which means no fault was raised.
      ADD_FAILURE() << "no fault";
    } catch (const support::InternalFault& fault) {
      EXPECT_EQ(fault.message(), c.message);
    }
  }
}

// Stable replanning: after each assigned host address is added to its own target interface, the
// plan must not change. This holds because the planner skips interfaces whose index belongs to a
// target. The /24 on interface 1 still blocks its 64 subnets both times.
TEST(PlanNetworks, ReplanningWithTheHostAddressesInPlaceGivesTheSamePlan) {
  std::vector<ResolvedTargetInterface> links = {link("0000000a", 3), link("0", 4),
                                                link("40000", 8)};
  InterfaceMap snapshot =
      snapshot_with(links, {{1, {rec("172.31.255.1", 24), rec("192.168.1.20", 24)}}});
  auto first = kService.plan_networks(links, snapshot);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  for (const auto& assignment : *first) {
    IpRecord host{assignment.host, assignment.prefix_len};
    // Snapshot and links are updated together, so the targets still match their interfaces.
    snapshot[assignment.target.index].ips.push_back(host);
    for (auto& l : links) {
      if (l.index == assignment.target.index) l.ips.push_back(host);
    }
  }
  auto second = kService.plan_networks(links, snapshot);
  ASSERT_TRUE(second.ok()) << second.error().chain();
  // This comparison uses operator==, which agrees with same_assignment and so ignores the records
  // added to the targets.
  EXPECT_EQ(*first, *second);
  // The links are given in ascending index order (3, 4, 8), and results come sorted by index, so
  // the i-th assignment carries links[i], new records included.
  for (size_t i = 0; i < second->size(); ++i) EXPECT_EQ((*second)[i].target, links[i]);
}

// Prefix 0 gives mask 0 through network_mask's special case, because shifting a 32-bit value by 32
// is undefined.
TEST(DownstreamNetwork, TruncatesToTheNetwork) {
  struct NetCase {
    std::string address;
    uint8_t prefix_len;
    std::string network;
  };
  const std::vector<NetCase> cases = {
      {"172.31.255.253", 30, "172.31.255.252"}, {"172.31.255.253", 32, "172.31.255.253"},
      {"172.31.255.253", 31, "172.31.255.252"}, {"172.31.255.253", 12, "172.16.0.0"},
      {"255.255.255.255", 1, "128.0.0.0"},      {"255.255.255.255", 0, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + "/" + std::to_string(c.prefix_len));
    EXPECT_EQ(downstream_network(v4(c.address), c.prefix_len),
              (Ipv4Net{v4(c.network), c.prefix_len}));
  }
  // Length 33 is checked before any mask is built, so it faults instead of truncating.
  try {
    (void)downstream_network(v4("1.2.3.4"), 33);
    ADD_FAILURE() << "no fault";
  } catch (const support::InternalFault& fault) {
    EXPECT_EQ(fault.message(), "downstream IPv4 prefix lengths should always be valid");
  }
}

// Each change is applied to a fresh copy. Only clearing the target's records leaves the two equal,
// and operator== must agree with same_assignment case by case.
TEST(SameAssignment, ComparesEverythingButTheIpRecords) {
  const DownstreamNetworkAssignment base{link("0a", 4, {rec("172.31.255.253", 30)}),
                                         v4("172.31.255.252"), v4("172.31.255.253"),
                                         v4("172.31.255.254"), 30};
  struct Change {
    std::string what;
    std::function<void(DownstreamNetworkAssignment&)> apply;
    bool still_same;
  };
  const std::vector<Change> changes = {
      {"ips", [](auto& a) { a.target.ips.clear(); }, true},
      {"serial", [](auto& a) { a.target.serial = "0b"; }, false},
      {"name", [](auto& a) { a.target.name = "en5"; }, false},
      {"index", [](auto& a) { a.target.index = 5; }, false},
      {"network", [](auto& a) { a.network = v4("172.31.255.248"); }, false},
      {"host", [](auto& a) { a.host = v4("172.31.255.254"); }, false},
      {"device_ip", [](auto& a) { a.device_ip = v4("172.31.255.253"); }, false},
      {"prefix_len", [](auto& a) { a.prefix_len = 31; }, false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    DownstreamNetworkAssignment changed = base;
    change.apply(changed);
    EXPECT_EQ(same_assignment(base, changed), change.still_same);
    EXPECT_EQ(base == changed, change.still_same);
  }
}

TEST(SlotAllocator, ProbesOnWrapsAndReportsExhaustion) {
  // Built here with the slot count alone. The home slot is key mod 3, and probing moves up with
  // wrap-around.
  internal::SlotAllocator slots(3);
  EXPECT_EQ(*slots.take(5, "a"), 2u);
  EXPECT_EQ(*slots.take(2, "b"), 0u);  // home 2 taken, wraps to 0
  EXPECT_EQ(*slots.take(8, "c"), 1u);  // 2 and 0 taken
  // With all three slots taken, any key fails, and the error names the serial it was given.
  auto full = slots.take(0, "d");
  ASSERT_FALSE(full.ok());
  EXPECT_THAT(full.error().messages(), ElementsAre("failed to allocate subnet for d",
                                                   "subnet allocator exhausted all 3 slots"));

  // Zero slots must yield the exhaustion error for any key. The serial is echoed verbatim, spaces
  // included.
  auto none = internal::SlotAllocator(0).take(7, " 7 ");
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().messages(), ElementsAre("failed to allocate subnet for  7 ",
                                                   "subnet allocator exhausted all 0 slots"));
}

// Random plans against the reference planner ------------------------------------------------

class Random {
 public:
  // A fixed-seed 64-bit Mersenne Twister, so one seed replays the same sequence of cases.
  explicit Random(uint64_t seed) : engine_(seed) {}
  // `bound` must be nonzero; between() includes both ends.
  uint64_t below(uint64_t bound) { return engine_() % bound; }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }
  uint32_t u32() { return static_cast<uint32_t>(engine_()); }

 private:
  std::mt19937_64 engine_;
};

struct RandomCase {
  SharingConfig config;
  std::vector<ResolvedTargetInterface> targets;
  InterfaceMap snapshot;
};

// Used only in failure messages, with the serial made printable.
std::string show(const DownstreamNetworkAssignment& a) {
  return fmt::format("{}/{} host {} device {} for {}@{}", a.network, a.prefix_len, a.host,
                     a.device_ip, support::debug_str(support::utf8_lossy(a.target.serial)),
                     a.target.index);
}

// Prints enough of a case to rebuild it by hand: config, targets as serial@index, and each
// interface's records.
std::string describe(const RandomCase& c) {
  std::string out = fmt::format("config {}/{}\ntargets:", c.config.preferred_downstream_start,
                                c.config.downstream_prefix_len);
  for (const auto& t : c.targets) {
    out += fmt::format(" {}@{}", support::debug_str(support::utf8_lossy(t.serial)), t.index);
  }
  out += "\nsnapshot:";
  for (const auto& [index, interface] : c.snapshot) {
    out += fmt::format("\n  {}: {}", index, platform::debug_text(interface.ips));
  }
  return out;
}

// Mix of serials: with allow_bad, 8% come from kBad, and up to 18% repeat an earlier serial to
// test the index tie-break. The rest are hex values: 27% random 32-bit, 25% below 2 * candidates +
// 4 so home slots collide and wrap, and 30% equal to a multiple of candidates plus 0 to 2, so
// different keys share a home slot.
std::string random_serial(Random& rng, uint32_t candidates,
                          const std::vector<ResolvedTargetInterface>& earlier, bool allow_bad) {
  static const std::vector<std::string> kBad = {"",     " ",         "+",        "-",   "-1",
                                                "0x1a", "123456789", "g",        "1 2", "++1",
                                                "\xff", "10000000z", "fffffffff"};
  static const std::vector<std::string> kPads = {" ",      "\t",     "\n",      "\u3000",
                                                 "\u00a0", "\u2028", "\xc2\x85"};
  uint64_t kind = rng.below(100);
  if (allow_bad && kind < 8) return kBad[rng.below(kBad.size())];
  if (kind < 18 && !earlier.empty()) return earlier[rng.below(earlier.size())].serial;
  uint64_t value;
  if (kind < 45) {
    value = rng.u32();
  } else if (kind < 70) {
    value = rng.below(uint64_t{2} * candidates + 4);
  } else {
    value = (rng.below(4) * candidates + rng.below(3)) & 0xffffffffu;
  }
  std::string digits = fmt::format("{:x}", value);
  // Leading zeros, upper case, a sign and Unicode padding are all forms the parser accepts.
  // Padding is added after the '+', so it sits outside the sign, as the parser trims before
  // reading the sign.
  if (rng.chance(20)) digits = std::string(rng.below(4), '0') + digits;
  if (rng.chance(20)) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (rng.chance(10)) digits = "+" + digits;
  if (rng.chance(10)) digits = kPads[rng.below(kPads.size())] + digits;
  if (rng.chance(10)) digits += kPads[rng.below(kPads.size())];
  return digits;
}

// Prefix mix: 2% at 0 to 12, which can cover the whole block; 68% from p - 2 up to p + 3, capped
// at 32; 30% from p to 32, within one candidate. Addresses: 80% inside the block, 12% within 2^19
// of its lower or upper edge, 8% anywhere.
IpRecord random_occupied(Random& rng, uint8_t p) {
  uint64_t kind = rng.below(100);
  uint8_t prefix_len;
  if (kind < 2) {
    prefix_len = static_cast<uint8_t>(rng.between(0, 12));
  } else if (kind < 70) {
    prefix_len = static_cast<uint8_t>(rng.between(p - 2u, std::min(32u, p + 3u)));
  } else {
    prefix_len = static_cast<uint8_t>(rng.between(p, 32));
  }
  uint32_t address;
  uint64_t where = rng.below(100);
  if (where < 80) {
    address = 0xAC100000u + static_cast<uint32_t>(rng.below(uint64_t{1} << 20));
  } else if (where < 92) {
    // Near an edge of the block, so that networks straddle it.
    uint32_t edge = rng.chance(50) ? 0xAC100000u : 0xAC200000u;
    address = edge - (uint32_t{1} << 19) + static_cast<uint32_t>(rng.below(uint64_t{1} << 20));
  } else {
    address = rng.u32();
  }
  return {Ipv4Address::from_u32(address), prefix_len};
}

// Prefix weights favour 14 to 22. Heavy cases, with p above 22, get fewer targets and occupied
// networks to keep the reference planner's cost down.
RandomCase random_case(Random& rng) {
  RandomCase c;
  // The reference's cost grows with the 2^(p-12) candidates, so long prefixes are rare.
  uint64_t size_kind = rng.below(1000);
  uint8_t p;
  if (size_kind < 50) {
    p = static_cast<uint8_t>(rng.between(12, 13));
  } else if (size_kind < 800) {
    p = static_cast<uint8_t>(rng.between(14, 22));
  } else if (size_kind < 960) {
    p = static_cast<uint8_t>(rng.between(23, 26));
  } else if (size_kind < 996) {
    p = static_cast<uint8_t>(rng.between(27, 30));
  } else {
    p = static_cast<uint8_t>(rng.between(31, 32));
  }
  const bool heavy = p > 22;
  uint64_t start_kind = rng.below(100);
  // Preferred start: 75% inside the block, 10% its last address, 5% its first, 10% any 32-bit
  // value, which often falls outside the block and so means the last position.
  uint32_t start = start_kind < 75
                       ? 0xAC100000u + static_cast<uint32_t>(rng.below(uint64_t{1} << 20))
                   : start_kind < 85 ? 0xAC1FFFFFu
                   : start_kind < 90 ? 0xAC100000u
                                     : rng.u32();
  c.config = {Ipv4Address::from_u32(start), p};

  const uint32_t candidates = uint32_t{1} << (p - 12);
  const bool allow_bad = rng.chance(15);
  // Up to 48 targets appear only for light cases with at least 64 candidates, one time in five.
  // Otherwise 1 to 6, which still fills small blocks and triggers the capacity error.
  size_t target_count =
      heavy || candidates < 64 || rng.chance(80) ? rng.between(1, 6) : rng.between(1, 48);
  uint32_t next_index = static_cast<uint32_t>(rng.between(1, 3));
  for (size_t i = 0; i < target_count; ++i) {
    // Indexes rise by 1 to 3, but 5% repeat the previous one, so duplicate indexes reach the
    // result ordering. 30% of targets carry their own record, which must block nothing.
    uint32_t index = rng.chance(5) && !c.targets.empty() ? c.targets.back().index : next_index;
    next_index = index + static_cast<uint32_t>(rng.between(1, 3));
    std::vector<IpRecord> own;
    if (rng.chance(30)) own.push_back(random_occupied(rng, p));
    c.targets.push_back(link(random_serial(rng, candidates, c.targets, allow_bad), index, own));
  }
  // Targets come in any order; the planner must not depend on it.
  for (size_t i = c.targets.size(); i > 1; --i)
    std::swap(c.targets[i - 1], c.targets[rng.below(i)]);

  c.snapshot = snapshot_with(c.targets, {});
  size_t occupied = rng.below(heavy ? 4 : 9);
  for (size_t i = 0; i < occupied; ++i) {
    // Occupying interfaces take indexes from next_index upward, above every target index, so they
    // never replace a target's interface. Several may share an index and add records to it;
    // operator[] creates missing ones, so the index is set explicitly.
    uint32_t index = next_index + static_cast<uint32_t>(rng.below(3));
    auto& interface = c.snapshot[index];
    interface.index = index;
    interface.ips.push_back(random_occupied(rng, p));
    // These records must be skipped by both planners: IPv6, and an IPv4 record with prefix length
    // 33.
    if (rng.chance(10)) interface.ips.push_back(rec("fe80::1", 64));
    if (rng.chance(10)) interface.ips.push_back({Ipv4Address::from_u32(start), 33});
  }
  return c;
}

// 4000 cases from one seed. Both planners must agree on success, on the full error message chain,
// and on every assignment, including the whole target.
TEST(PlanNetworks, AgreesWithTheReferenceOnRandomPlans) {
  constexpr uint64_t kSeed = 0x5eed2105;
  constexpr int kCases = 4000;
  Random rng(kSeed);
  int planned = 0;
  int failed = 0;
  for (int i = 0; i < kCases; ++i) {
    RandomCase c = random_case(rng);
    auto ours = c.config.plan_networks(c.targets, c.snapshot);
    auto reference = testing::reference_plan_networks(c.config, c.targets, c.snapshot);
    // Built lazily, so the case description is formatted only when an assertion fails.
    auto where = [&] { return fmt::format("seed {:#x}, case {}\n{}", kSeed, i, describe(c)); };
    // The message shows the error of whichever side failed, the only one there is.
    ASSERT_EQ(ours.ok(), reference.ok()) << where() << "\n"
                                         << (ours.ok() ? "reference: " + reference.error().chain()
                                                       : "ours: " + ours.error().chain());
    if (!ours.ok()) {
      ++failed;
      ASSERT_EQ(ours.error().messages(), reference.error().messages()) << where();
      continue;
    }
    ++planned;
    ASSERT_EQ(ours->size(), reference->size()) << where();
    for (size_t j = 0; j < ours->size(); ++j) {
      const auto& a = (*ours)[j];
      const auto& b = (*reference)[j];
      // same_assignment ignores the targets' records, so target equality is added to compare those
      // too.
      ASSERT_TRUE(same_assignment(a, b) && a.target == b.target)
          << where() << "\nassignment " << j << ": ours " << show(a) << ", reference " << show(b);
    }
  }
  // The generator has to reach both outcomes for the comparison to mean anything.
  EXPECT_GT(planned, kCases / 2);
  // Thresholds: more than 2000 successful plans and more than 200 failures out of 4000.
  EXPECT_GT(failed, kCases / 20);
}

}  // namespace
}  // namespace dazovo_usbd::internet_sharing
