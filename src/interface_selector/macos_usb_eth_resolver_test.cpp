/*
 * Checks the resolver against a fake registry. The tests cover how property values convert, and
 * how the subtree walk treats unreadable children, non-Ethernet entries and non-string names. They
 * also cover how locations are matched, logged and turned into failures. Each test also checks
 * that live_handles falls back to zero, so the paths exercised leave no handle open.
 */
#include "interface_selector/macos_usb_eth_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/usb/test_support/fake_device_registry.h"
#include "support/log.h"

namespace dazovo_usbd::interface_selector::macos_usb_eth_resolver {
namespace {

using platform::usb::kIoReturnNoDevice;
using platform::usb::RegistryHandle;
using platform::usb::ScopedObject;
using platform::usb::test_support::fake_ethernet;
using platform::usb::test_support::fake_usb_device;
using platform::usb::test_support::fake_usb_interface;
using platform::usb::test_support::FakeDeviceRegistry;
using platform::usb::test_support::FakeEntry;
using platform::usb::test_support::OtherValue;
using platform::usb::test_support::PropertyValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTarget = "dazovo_usbd::interface_selector::macos_usb_eth_resolver";

// A device carrying the vendor and product the resolver accepts; tests then break it with the two
// helpers below.
FakeEntry kiv(int64_t location, std::vector<FakeEntry> children = {}) {
  return fake_usb_device(location, 0x05c6, 0x901d, std::move(children));
}

// Overwrites or adds a property, used to give a value the wrong type or number.
FakeEntry with_property(FakeEntry entry, std::string key, PropertyValue value) {
  entry.properties.insert_or_assign(std::move(key), std::move(value));
  return entry;
}

FakeEntry without_property(FakeEntry entry, const std::string& key) {
  entry.properties.erase(key);
  return entry;
}

// Runs `walk` on the first service of `class_name` in the registry, which it owns meanwhile.
template <class Walk>
void on_first_service(FakeDeviceRegistry& registry, Walk walk, std::string_view class_name = "IOUSBDevice") {
  RegistryHandle services = platform::usb::kNoHandle;
  // An ASSERT failure here returns from this helper only, so `walk` is skipped and the test
  // records the failure.
  ASSERT_EQ(registry.get_matching_services(registry.service_matching(class_name), &services),
            platform::usb::kIoReturnSuccess);
  ScopedObject iterator(registry, services);
  // Declared after the iterator, so the service is released first; both stay live while `walk`
  // runs.
  ScopedObject service(registry, registry.iterator_next(services));
  ASSERT_TRUE(service);
  walk(service.get());
}

TEST(GetIntegerProperty, IsTheNumberWhenItConvertsExactly) {
  struct Case {
    const char* name;
    std::optional<PropertyValue> value;
    std::optional<int64_t> expected;
  };
  // The 33-bit value comes back whole: truncation to 32 bits happens only when resolving
  // locations.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"int64", int64_t{0x01140000}, 0x01140000},
      {"negative", int64_t{-1}, -1},
      {"wider than 32 bits", int64_t{0x101140000}, 0x101140000},
      {"unsigned beyond int64", uint64_t{0xffffffffffffffff}, std::nullopt},
      {"integral double", 1445.0, 1445},
      {"fractional double", 0.5, std::nullopt},
      {"string", std::string("1445"), std::nullopt},
      {"other type", OtherValue{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEntry device{"IOUSBDevice", {}, {}};
    // The "absent" case leaves the entry with no properties at all.
    if (c.value.has_value()) device.properties.emplace("idVendor", *c.value);
    FakeDeviceRegistry registry({device});
    on_first_service(registry, [&](RegistryHandle service) {
      EXPECT_EQ(get_integer_property(registry, service, "idVendor"), c.expected);
      EXPECT_EQ(registry.live_handles(), 2u);  // the iterator and the service only
    });
    // Leaving the helper releases the service and iterator; with the count of two above, this
    // shows the lookup's own key string and property were already released.
    EXPECT_EQ(registry.live_handles(), 0u);
  }
}

TEST(CollectEthernetBsdNames, WalksTheWholeSubtreeAndSkipsWhatItCannotRead) {
  FakeEntry unreadable = fake_usb_interface({fake_ethernet("en9")});
  unreadable.child_iterator_status = kIoReturnNoDevice;
  FakeEntry failing_ethernet = fake_ethernet("en10");  // its own name counts; its children cannot be had
  failing_ethernet.child_iterator_status = kIoReturnNoDevice;
  // Expected: en5 once though listed twice, en7 three levels down through non-USB classes, and
  // en10 from an entry whose children fail. Not expected: en9 under an unreadable interface, en8
  // with a numeric name, en11 with none, or wlan0 and device-name on entries that are not Ethernet
  // interfaces.
  FakeEntry device = kiv(0x01140000, {
      fake_usb_interface({fake_ethernet("en5")}),
      unreadable,
      fake_usb_interface({FakeEntry{"IONetworkStack", {}, {FakeEntry{"Nub", {}, {fake_ethernet("en7")}}}}}),
      with_property(fake_ethernet("en8"), "BSD Name", int64_t{8}),
      without_property(fake_ethernet("en11"), "BSD Name"),
      // A "BSD Name" on something that is not an Ethernet interface does not count.
      with_property(fake_usb_interface(), "BSD Name", std::string("wlan0")),
      failing_ethernet,
      fake_ethernet("en5"),
  });
  FakeDeviceRegistry registry({with_property(device, "BSD Name", std::string("device-name"))});
  // The set is added to, never cleared, so "already" survives.
  std::set<std::string> names{"already"};
  on_first_service(registry, [&](RegistryHandle service) { collect_ethernet_bsd_names(registry, service, names); });
  // The sorted order comes from std::set, not from the walk.
  EXPECT_THAT(names, ElementsAre("already", "en10", "en5", "en7"));
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(CollectEthernetBsdNames, TheStartingEntryCountsItself) {
  FakeEntry ethernet = fake_ethernet("en3");
  ethernet.children = {fake_ethernet("en4")};
  FakeDeviceRegistry registry({ethernet});
  std::set<std::string> names;
  // Searching by the Ethernet class makes the starting entry itself an Ethernet interface, so its
  // name joins its child's.
  on_first_service(
      registry, [&](RegistryHandle entry) { collect_ethernet_bsd_names(registry, entry, names); }, "IOEthernetInterface");
  EXPECT_THAT(names, ElementsAre("en3", "en4"));
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(CollectEthernetBsdNames, AnEntryWhoseChildrenCannotBeHadAddsNothingMore) {
  // The root is a device, not an Ethernet interface, so with its children unreachable nothing is
  // added and en4 is never seen.
  FakeEntry device = kiv(1, {fake_ethernet("en4")});
  device.child_iterator_status = kIoReturnNoDevice;
  FakeDeviceRegistry registry({device});
  std::set<std::string> names;
  on_first_service(registry, [&](RegistryHandle service) { collect_ethernet_bsd_names(registry, service, names); });
  EXPECT_THAT(names, IsEmpty());
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(ResolveInterfaceNames, NoLocationsNeedsNoRegistry) {
  FakeDeviceRegistry registry;
  // Any search would now fail, so success shows the registry was never searched.
  registry.matching_unavailable = true;
  support::logging::Capture capture("debug");
  auto map = resolve_interface_names(registry, {});
  ASSERT_TRUE(map.ok()) << map.error().chain();
  EXPECT_THAT(*map, IsEmpty());
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(ResolveInterfaceNames, MapsEachWantedLocationThatHasAKivDevice) {
  // bad0 to bad2 lack a usable integer locationID, and bad3 to bad5 fail the vendor or product
  // check. bad6 is at a wanted location but has the wrong product, and unwanted is at a location
  // not asked for.
  FakeDeviceRegistry registry({
      // Skipped for their properties.
      without_property(kiv(0x01140000, {fake_ethernet("bad0")}), "locationID"),
      with_property(kiv(0x01140000, {fake_ethernet("bad1")}), "locationID", std::string("0x01140000")),
      with_property(kiv(0x01140000, {fake_ethernet("bad2")}), "locationID", 1.5),
      without_property(kiv(0x01140000, {fake_ethernet("bad3")}), "idProduct"),
      with_property(kiv(0x01140000, {fake_ethernet("bad4")}), "idVendor", int64_t{0x05c7}),
      with_property(kiv(0x01140000, {fake_ethernet("bad5")}), "idProduct", std::string("901d")),
      with_property(kiv(0x03100000, {fake_ethernet("bad6")}), "idProduct", int64_t{0x901e}),
      kiv(0x05100000, {fake_ethernet("unwanted")}),
      // Wanted, by the low 32 bits.
      kiv(0x0101140000, {fake_usb_interface({fake_ethernet("en5")}), fake_usb_interface({fake_ethernet("en6")})}),
      kiv(int64_t{-0x7fe0000}, {fake_usb_interface()}),  // 0xf8020000
      // A second service at a wanted location adds to the same set.
      kiv(0x01140000, {fake_ethernet("en7")}),
  });
  support::logging::Capture capture("debug");
  // 0x01140000 is asked for twice but mapped once; 0x02200000 and 0x03100000 end up without a
  // device.
  auto map = resolve_interface_names(registry, {0x03100000, 0x01140000, 0xf8020000, 0x02200000, 0x01140000});
  ASSERT_TRUE(map.ok()) << map.error().chain();
  // 0xf8020000 maps to an empty set because its device has an interface but no Ethernet entry
  // below it.
  EXPECT_EQ(*map, (LocationMap{{0x01140000, {"en5", "en6", "en7"}}, {0xf8020000, {}}}));
  // Per-device lines follow registry order, so 0x01140000 is logged first with en5 and en6, then
  // again with en7 added. The lines for missing locations come last, in ascending order rather
  // than request order.
  EXPECT_THAT(capture.messages(kTarget),
              ElementsAre("looking up BSD names for location IDs [\"0x03100000\", \"0x01140000\", \"0xf8020000\", "
                          "\"0x02200000\", \"0x01140000\"]",
                          "location 0x01140000 currently maps to BSD names {\"en5\", \"en6\"}",
                          "location 0xf8020000 currently maps to BSD names {}",
                          "location 0x01140000 currently maps to BSD names {\"en5\", \"en6\", \"en7\"}",
                          "no matching IOUSB device found for location 0x02200000",
                          "no matching IOUSB device found for location 0x03100000"));
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, support::logging::Level::Debug);
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(ResolveInterfaceNames, FailsWhenTheRegistryCannotBeSearched) {
  struct Case {
    const char* name;
    bool matching_unavailable;
    platform::usb::IoReturn status;
    std::string error;
  };
  // With no matching dictionary the status field is unused, since the search is never reached.
  const Case cases[] = {
      {"no matching dictionary", true, 0, "IOServiceMatching failed for IOUSBHostDevice"},
      {"search fails", false, -536870212, "IOServiceGetMatchingServices failed with -536870212"},
      {"search fails with a positive status", false, 5, "IOServiceGetMatchingServices failed with 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceRegistry registry({kiv(0x01140000, {fake_ethernet("en5")})});
    registry.matching_unavailable = c.matching_unavailable;
    registry.matching_services_status = c.status;
    support::logging::Capture capture("debug");
    auto map = resolve_interface_names(registry, {0x01140000});
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().chain(), c.error);
    // Only the opening line is logged; the failure is reported through the result, not the log.
    EXPECT_THAT(capture.messages(kTarget), ElementsAre("looking up BSD names for location IDs [\"0x01140000\"]"));
    // The handle count returns to zero on failure too, including when the search itself fails.
    EXPECT_EQ(registry.live_handles(), 0u);
  }
}

}  // namespace
}  // namespace dazovo_usbd::interface_selector::macos_usb_eth_resolver
