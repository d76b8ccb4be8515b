/*
 * Tests the selector against a fake USB enumerator and a fake device registry. For each scenario
 * it checks the returned targets or the whole error chain, every captured debug line from the
 * selector and from the resolver in order, and that the registry has no handles left open. A table
 * of Scenario values drives check(), and further tests cover kiv_devices,
 * finalize_resolved_targets and a run over the sysfs ports on a generated tree.
 */
#include "interface_selector/macos.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "platform/usb/sysfs_device_registry.h"
#include "platform/usb/sysfs_usb_enumerator.h"
#include "platform/usb/test_support/fake_device_registry.h"
#include "platform/usb/test_support/fake_usb_enumerator.h"
#include "platform/usb/test_support/sysfs_fixture.h"
#include "support/log.h"

namespace dazovo_usbd::interface_selector::macos {
namespace {

using platform::Interface;
using platform::InterfaceMap;
using platform::IpRecord;
using platform::usb::kIoReturnNoDevice;
using platform::usb::UsbDeviceInfo;
using platform::usb::test_support::fake_ethernet;
using platform::usb::test_support::fake_usb_device;
using platform::usb::test_support::fake_usb_interface;
using platform::usb::test_support::FakeDeviceRegistry;
using platform::usb::test_support::FakeEntry;
using platform::usb::test_support::FakeUsbEnumerator;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Targets = std::vector<ResolvedTargetInterface>;
using Lines = std::vector<std::string>;

// Runs one awaitable to completion on a fresh io_context. The completion handler rethrows any
// exception so that it escapes io.run(), so *out is only read after the coroutine has stored a
// value.
template <class T>
T run(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io.run();
  return std::move(*out);
}

// The text the capture reports for a debug record: level, target, then message.
std::string selector_line(std::string_view message) {
  return "DEBUG dazovo_usbd::interface_selector::macos: " + std::string(message);
}
std::string resolver_line(std::string_view message) {
  return "DEBUG dazovo_usbd::interface_selector::macos_usb_eth_resolver: " + std::string(message);
}

// Field order is vendor id, product id, serial, location; the ids are the ones the selector looks
// for.
UsbDeviceInfo kiv_usb(uint32_t location, std::optional<std::string> serial) {
  return UsbDeviceInfo{0x05c6, 0x901d, std::move(serial), location};
}

// A registry device gets one USB interface per name, each holding one Ethernet child with that BSD
// name. The location is 64-bit so a test can pass a value wider than 32 bits.
FakeEntry kiv_entry(int64_t location, std::vector<std::string> names) {
  std::vector<FakeEntry> interfaces;
  for (auto& name : names) interfaces.push_back(fake_usb_interface({fake_ethernet(std::move(name))}));
  return fake_usb_device(location, 0x05c6, 0x901d, std::move(interfaces));
}

// Assumes the text parses as an address.
IpRecord ip(std::string_view text, uint8_t prefix_len) { return IpRecord{*support::IpAddress::parse(text), prefix_len}; }

// Keys each interface by its own index, as the selector expects of a snapshot.
InterfaceMap snapshot_of(std::vector<Interface> interfaces) {
  InterfaceMap map;
  for (auto& interface : interfaces) {
    uint32_t index = interface.index;
    map.emplace(index, std::move(interface));
  }
  return map;
}

// Six interfaces at indexes 1, 3, 4, 5, 7 and 9. Names such as en6 and en42 are absent and stand
// for registry names the snapshot lacks.
const InterfaceMap kSnapshot = snapshot_of({
    {1, "lo0", "", {ip("127.0.0.1", 8)}},
    {3, "en3", "02:00:00:00:00:03", {}},
    {4, "en4", "02:00:00:00:00:04", {ip("fe80::4", 64)}},
    {5, "en5", "02:00:00:00:00:05", {ip("172.31.255.253", 30), ip("fe80::5", 64)}},
    {7, "en7", "02:00:00:00:00:07", {}},
    {9, "en9", "02:00:00:00:00:09", {ip("fe80::9", 64)}},
});

// Copies the name and addresses from kSnapshot for the given index; at() throws for an index
// kSnapshot lacks.
ResolvedTargetInterface target(std::string serial, uint32_t index) {
  const Interface& interface = kSnapshot.at(index);
  return ResolvedTargetInterface{std::move(serial), interface.name, interface.ips, index};
}

// By default a scenario uses kSnapshot, expects an empty target list and no log lines.
struct Scenario {
  const char* name;
  std::vector<UsbDeviceInfo> usb;
  std::vector<FakeEntry> registry;
  InterfaceMap snapshot = kSnapshot;
  std::variant<Targets, std::string> expected = Targets{};  // the targets, or the whole error chain
  Lines lines = {};
};

void check(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  // The registry is kept as its own shared pointer so its open handles can be counted after the
  // selector returns.
  auto registry = std::make_shared<FakeDeviceRegistry>(scenario.registry);
  MacosTargetInterfaceSelector selector(std::make_shared<FakeUsbEnumerator>(scenario.usb), registry);
  // messages() with no target returns the lines of every target, so selector and resolver lines
  // are checked together in order.
  support::logging::Capture capture("debug");
  auto result = run(selector.find_target_interfaces(scenario.snapshot));
  if (const auto* targets = std::get_if<Targets>(&scenario.expected)) {
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(*result, *targets);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), std::get<std::string>(scenario.expected));
  }
  EXPECT_EQ(capture.messages(), scenario.lines);
  // Zero live handles shows every registry handle the lookup opened was released, on success and
  // on failure.
  EXPECT_EQ(registry->live_handles(), 0u);
}

TEST(MacosTargetInterfaceSelector, NoDevicesWithSerialNumbersSelectNothing) {
  // With no devices the registry is never asked, so no resolver lines appear although the registry
  // has an entry.
  check({.name = "nothing attached",
         .usb = {},
         .registry = {kiv_entry(0x01140000, {"en5"})},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 0 matching KIV4 USB device(s)"),
                   selector_line("no KIV4 USB devices found")}});
  // Only entries with both ids matching count, two of four. Both lack serials and are skipped in
  // enumeration order, before any sorting.
  check({.name = "other devices and KIV4 devices without serial numbers",
         .usb = {UsbDeviceInfo{0x05c6, 0x901e, "ABC", 0x01100000}, UsbDeviceInfo{0x05c7, 0x901d, "ABC", 0x01200000},
                 kiv_usb(0x01140000, std::nullopt), kiv_usb(0x00000001, std::nullopt)},
         .registry = {kiv_entry(0x01140000, {"en5"})},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 2 matching KIV4 USB device(s)"),
                   selector_line("skipping KIV4 USB device at location 0x01140000 because it has no serial number"),
                   selector_line("skipping KIV4 USB device at location 0x00000001 because it has no serial number"),
                   selector_line("no KIV4 USB devices found")}});
}

TEST(MacosTargetInterfaceSelector, SerialsAreTrimmedAndLowerCased) {
  // Unicode blanks on both sides are trimmed and the letters lowered, giving "abc12".
  check({.name = "blanks around",
         .usb = {kiv_usb(0x01140000, "\u3000 ABC12\t\u00a0\n")},
         .registry = {kiv_entry(0x01140000, {"en5"})},
         .expected = Targets{target("abc12", 5)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"en5\"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device abc12 at location 0x01140000 to en5 (index 5)")}});
  // Only A-Z change; the non-ASCII letters pass through unchanged.
  check({.name = "only A-Z change case",
         .usb = {kiv_usb(0x01140000, "Zz-\u00c4\u00e4-\u0130")},
         .registry = {kiv_entry(0x01140000, {"en5"})},
         .expected = Targets{target("zz-\u00c4\u00e4-\u0130", 5)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"en5\"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device zz-\u00c4\u00e4-\u0130 at location 0x01140000 to en5 (index 5)")}});
  // A serial of blanks becomes empty and still yields a target; the log line shows two spaces
  // where the serial would be.
  check({.name = "blanks only",
         .usb = {kiv_usb(0x01140000, " \t ")},
         .registry = {kiv_entry(0x01140000, {"en5"})},
         .expected = Targets{target("", 5)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"en5\"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device  at location 0x01140000 to en5 (index 5)")}});
}

TEST(MacosTargetInterfaceSelector, ASerialMayBeSelectedOnlyOnce) {
  // Both serials normalise to "abc" and both resolve, so finalize_resolved_targets fails and no
  // targets are returned. The lookup lists location ids sorted although the USB list gives
  // 0x01200000 first.
  check({.name = "ABC and abc both linked",
         .usb = {kiv_usb(0x01200000, "abc"), kiv_usb(0x01100000, "ABC")},
         .registry = {kiv_entry(0x01100000, {"en3"}), kiv_entry(0x01200000, {"en4"})},
         .expected = "multiple network interfaces resolved to the same KIV4 device serial abc",
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 2 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01100000\", \"0x01200000\"]"),
                   resolver_line("location 0x01100000 currently maps to BSD names {\"en3\"}"),
                   resolver_line("location 0x01200000 currently maps to BSD names {\"en4\"}"),
                   selector_line("IOKit resolved BSD names for 2 of 2 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device abc at location 0x01100000 to en3 (index 3)"),
                   selector_line("resolved KIV4 device abc at location 0x01200000 to en4 (index 4)")}});
  // en42 is not in the snapshot, so the second device never becomes a target and the repeated
  // serial causes no error.
  check({.name = "ABC and abc, one linked",
         .usb = {kiv_usb(0x01200000, "abc"), kiv_usb(0x01100000, "ABC")},
         .registry = {kiv_entry(0x01100000, {"en3"}), kiv_entry(0x01200000, {"en42"})},
         .expected = Targets{target("abc", 3)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 2 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01100000\", \"0x01200000\"]"),
                   resolver_line("location 0x01100000 currently maps to BSD names {\"en3\"}"),
                   resolver_line("location 0x01200000 currently maps to BSD names {\"en42\"}"),
                   selector_line("IOKit resolved BSD names for 2 of 2 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device abc at location 0x01100000 to en3 (index 3)"),
                   selector_line("KIV4 device abc at location 0x01200000 mapped to BSD names {\"en42\"}, but none "
                                 "were present in the netwatcher snapshot")}});
}

TEST(MacosTargetInterfaceSelector, ADeviceMustHaveExactlyOneLinkInTheSnapshot) {
  // A registry name missing from the snapshot is ignored when exactly one other name is present.
  check({.name = "two Ethernet interfaces, one in the snapshot",
         .usb = {kiv_usb(0x01140000, "kiv1")},
         .registry = {kiv_entry(0x01140000, {"en5", "en6"})},
         .expected = Targets{target("kiv1", 5)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"en5\", \"en6\"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device kiv1 at location 0x01140000 to en5 (index 5)")}});
  // en5 and en9 both exist, so the call fails and lists indexes 5 and 9 in pretty form. kiv0, at
  // the lower location, is visited and logged first, and the resolver lines follow registry order,
  // not the sorted query.
  check({.name = "two Ethernet interfaces, both in the snapshot",
         .usb = {kiv_usb(0x01140000, "kiv1"), kiv_usb(0x01100000, "kiv0")},
         .registry = {kiv_entry(0x01140000, {"en9", "en5"}), kiv_entry(0x01100000, {"en3"})},
         .expected = "multiple interfaces matched KIV4 device at location 0x01140000: [\n    5,\n    9,\n]",
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 2 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01100000\", \"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"en5\", \"en9\"}"),
                   resolver_line("location 0x01100000 currently maps to BSD names {\"en3\"}"),
                   selector_line("IOKit resolved BSD names for 2 of 2 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device kiv0 at location 0x01100000 to en3 (index 3)")}});
  // A USB interface with no Ethernet child gives an empty name set that is still in the map, so
  // the "none were present" branch runs rather than the "no related" one.
  check({.name = "no Ethernet interface below the device",
         .usb = {kiv_usb(0x01140000, "kiv1")},
         .registry = {fake_usb_device(0x01140000, 0x05c6, 0x901d, {fake_usb_interface()})},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("KIV4 device kiv1 at location 0x01140000 mapped to BSD names {}, but none were "
                                 "present in the netwatcher snapshot")}});
  // An empty snapshot still goes through the whole registry lookup and only fails to match.
  check({.name = "empty snapshot",
         .usb = {kiv_usb(0x01140000, "kiv1")},
         .registry = {kiv_entry(0x01140000, {"en5", "en6"})},
         .snapshot = {},
         .lines = {selector_line("evaluating interface snapshot with 0 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"en5\", \"en6\"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("KIV4 device kiv1 at location 0x01140000 mapped to BSD names {\"en5\", \"en6\"}, "
                                 "but none were present in the netwatcher snapshot")}});
  // Case, a trailing blank and a bare prefix all fail the exact comparison with en5.
  check({.name = "names are compared exactly",
         .usb = {kiv_usb(0x01140000, "kiv1")},
         .registry = {kiv_entry(0x01140000, {"EN5", "en5 ", "en"})},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"EN5\", \"en\", \"en5 \"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("KIV4 device kiv1 at location 0x01140000 mapped to BSD names {\"EN5\", \"en\", "
                                 "\"en5 \"}, but none were present in the netwatcher snapshot")}});
}

TEST(MacosTargetInterfaceSelector, ARegistryDeviceOfAnotherIdentityDoesNotCount) {
  // Registry devices whose vendor or product differ are not matched, so both locations are absent
  // from the map and each device logs "no related" names.
  check({.name = "wrong vendor and product",
         .usb = {kiv_usb(0x01140000, "kiv1"), kiv_usb(0x01200000, "kiv2")},
         .registry = {fake_usb_device(0x01140000, 0x05c6, 0x9999, {fake_ethernet("en5")}),
                      fake_usb_device(0x01200000, 0x05c7, 0x901d, {fake_ethernet("en4")})},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 2 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\", \"0x01200000\"]"),
                   resolver_line("no matching IOUSB device found for location 0x01140000"),
                   resolver_line("no matching IOUSB device found for location 0x01200000"),
                   selector_line("IOKit resolved BSD names for 0 of 2 KIV4 USB device(s)"),
                   selector_line("no related BSD interface names found for KIV4 device kiv1 at location 0x01140000"),
                   selector_line("no related BSD interface names found for KIV4 device kiv2 at location 0x01200000")}});
}

TEST(MacosTargetInterfaceSelector, DevicesAreVisitedByLocationAndReturnedByIndex) {
  // The hub is dropped by its ids. Devices are visited by location (a, c, b) but returned by
  // interface index (c 3, b 4, a 9).
  check({.name = "order",
         .usb = {kiv_usb(0x02100000, "b"), kiv_usb(0x01100000, "a"), UsbDeviceInfo{0x1d6b, 2, "hub", 0x01000000},
                 kiv_usb(0x01200000, "c")},
         .registry = {kiv_entry(0x01200000, {"en3"}), kiv_entry(0x02100000, {"en4"}), kiv_entry(0x01100000, {"en9"})},
         .expected = Targets{target("c", 3), target("b", 4), target("a", 9)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 3 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01100000\", \"0x01200000\", "
                                 "\"0x02100000\"]"),
                   resolver_line("location 0x01200000 currently maps to BSD names {\"en3\"}"),
                   resolver_line("location 0x02100000 currently maps to BSD names {\"en4\"}"),
                   resolver_line("location 0x01100000 currently maps to BSD names {\"en9\"}"),
                   selector_line("IOKit resolved BSD names for 3 of 3 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device a at location 0x01100000 to en9 (index 9)"),
                   selector_line("resolved KIV4 device c at location 0x01200000 to en3 (index 3)"),
                   selector_line("resolved KIV4 device b at location 0x02100000 to en4 (index 4)")}});
  // The registry location 0x7701140000 is matched to the device's location 0x01140000, as the
  // expected target shows.
  check({.name = "a location ID wider than 32 bits",
         .usb = {kiv_usb(0x01140000, "kiv1")},
         .registry = {kiv_entry(0x7701140000, {"en5"})},
         .expected = Targets{target("kiv1", 5)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"en5\"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device kiv1 at location 0x01140000 to en5 (index 5)")}});
}

TEST(MacosTargetInterfaceSelector, RegistryTroubleBelowADeviceOnlyDropsWhatCannotBeRead) {
  // A failing child iterator leaves this device with an empty name set instead of failing the
  // call.
  FakeEntry unreadable = kiv_entry(0x01140000, {"en5"});
  unreadable.child_iterator_status = kIoReturnNoDevice;
  FakeEntry bad_name = fake_usb_device(0x01100000, 0x05c6, 0x901d, {fake_ethernet("en3")});
  // A numeric BSD Name is not read as a name, so this device also maps to no names.
  bad_name.children[0].properties.insert_or_assign("BSD Name", int64_t{3});
  FakeEntry no_location = kiv_entry(0x01200000, {"en4"});
  // A registry entry without a locationID is not used; the second entry at 0x01200000 supplies
  // en7, so only kiv2 is returned.
  no_location.properties.erase("locationID");
  check({.name = "child iterator, BSD name and location failures",
         .usb = {kiv_usb(0x01140000, "kiv1"), kiv_usb(0x01100000, "kiv0"), kiv_usb(0x01200000, "kiv2")},
         .registry = {unreadable, bad_name, no_location, kiv_entry(0x01200000, {"en7"})},
         .expected = Targets{target("kiv2", 7)},
         .lines = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                   selector_line("nusb returned 3 matching KIV4 USB device(s)"),
                   resolver_line("looking up BSD names for location IDs [\"0x01100000\", \"0x01140000\", "
                                 "\"0x01200000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {}"),
                   resolver_line("location 0x01100000 currently maps to BSD names {}"),
                   resolver_line("location 0x01200000 currently maps to BSD names {\"en7\"}"),
                   selector_line("IOKit resolved BSD names for 3 of 3 KIV4 USB device(s)"),
                   selector_line("KIV4 device kiv0 at location 0x01100000 mapped to BSD names {}, but none were "
                                 "present in the netwatcher snapshot"),
                   selector_line("KIV4 device kiv1 at location 0x01140000 mapped to BSD names {}, but none were "
                                 "present in the netwatcher snapshot"),
                   selector_line("resolved KIV4 device kiv2 at location 0x01200000 to en7 (index 7)")}});
}

TEST(MacosTargetInterfaceSelector, FailuresEndTheWholeSelection) {
  // Lines logged before the registry failure; no later line may appear.
  const Lines resolver_start = {selector_line("evaluating interface snapshot with 6 interface(s)"),
                                selector_line("nusb returned 1 matching KIV4 USB device(s)"),
                                resolver_line("looking up BSD names for location IDs [\"0x01140000\"]")};
  struct Case {
    const char* name;
    bool matching_unavailable;
    platform::usb::IoReturn status;
    std::string error;
  };
  // One case makes the matching dictionary unavailable, the other makes the service search return
  // a non-zero status.
  const Case cases[] = {
      {"no matching dictionary", true, 0,
       "failed to resolve related interface names via IOKit: IOServiceMatching failed for IOUSBHostDevice"},
      {"failed search", false, -536870212,
       "failed to resolve related interface names via IOKit: IOServiceGetMatchingServices failed with -536870212"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<FakeDeviceRegistry>(std::vector<FakeEntry>{kiv_entry(0x01140000, {"en5"})});
    registry->matching_unavailable = c.matching_unavailable;
    registry->matching_services_status = c.status;
    MacosTargetInterfaceSelector selector(std::make_shared<FakeUsbEnumerator>(std::vector{kiv_usb(0x01140000, "a")}),
                                          registry);
    support::logging::Capture capture("debug");
    auto result = run(selector.find_target_interfaces(kSnapshot));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), c.error);
    // message() is the outermost context alone, while chain() adds the cause after it.
    EXPECT_EQ(result.error().message(), "failed to resolve related interface names via IOKit");
    EXPECT_EQ(capture.messages(), resolver_start);
    // Handles are released on these failure paths too.
    EXPECT_EQ(registry->live_handles(), 0u);
  }

  auto registry = std::make_shared<FakeDeviceRegistry>();
  // An enumeration failure stops before the registry is asked, so only the first selector line is
  // logged.
  MacosTargetInterfaceSelector selector(std::make_shared<FakeUsbEnumerator>(support::Error("access denied")), registry);
  support::logging::Capture capture("debug");
  auto result = run(selector.find_target_interfaces(kSnapshot));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "failed to enumerate USB devices: access denied");
  EXPECT_THAT(capture.messages(), ElementsAre(selector_line("evaluating interface snapshot with 6 interface(s)")));
}

TEST(MacosTargetInterfaceSelector, EachCallStartsAfresh) {
  // The same selector serves three calls in turn. Each result depends only on the snapshot passed
  // in, so the empty snapshot gives nothing again after a successful call.
  auto registry = std::make_shared<FakeDeviceRegistry>(std::vector<FakeEntry>{kiv_entry(0x01140000, {"en5"})});
  MacosTargetInterfaceSelector selector(std::make_shared<FakeUsbEnumerator>(std::vector{kiv_usb(0x01140000, "a")}),
                                        registry);
  EXPECT_EQ(run(selector.find_target_interfaces({})).value(), Targets{});
  EXPECT_EQ(run(selector.find_target_interfaces(kSnapshot)).value(), Targets{target("a", 5)});
  EXPECT_EQ(run(selector.find_target_interfaces({})).value(), Targets{});
  EXPECT_EQ(registry->live_handles(), 0u);
}

TEST(KivDevices, KeepsKivDevicesWithSerialsInEnumerationOrder) {
  // " B " becomes "b", the missing serial and the swapped ids are dropped, the empty serial is
  // kept, and order stays as enumerated with no sort by location.
  MacosTargetInterfaceSelector selector(
      std::make_shared<FakeUsbEnumerator>(std::vector{kiv_usb(0x02000000, " B "), kiv_usb(0x01000000, std::nullopt),
                                                      UsbDeviceInfo{0x05c6, 0x901d, "", 0x03000000},
                                                      UsbDeviceInfo{0x901d, 0x05c6, "swapped", 0x04000000},
                                                      kiv_usb(0x01000000, "a")}),
      std::make_shared<FakeDeviceRegistry>());
  auto devices = run(selector.kiv_devices());
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  EXPECT_THAT(*devices, ElementsAre(KivUsbDevice{"b", 0x02000000}, KivUsbDevice{"", 0x03000000},
                                    KivUsbDevice{"a", 0x01000000}));
}

TEST(FinalizeResolvedTargets, SortsByIndexThenSerialAndRefusesARepeatedSerial) {
  // The interface name comes from the index and the address list is empty, since
  // finalize_resolved_targets looks only at serial and index.
  auto make = [](std::string serial, uint32_t index) {
    return ResolvedTargetInterface{std::move(serial), "en" + std::to_string(index), {}, index};
  };
  struct Case {
    const char* name;
    Targets input;
    std::variant<Targets, std::string> expected;
  };
  // For equal indexes the byte-wise order is "", "B", "a", "b", then the string whose first byte
  // is 0xC3, above every ASCII byte. In the repeat case y repeats before x does, so y is named;
  // two empty serials also count as a repeat.
  const Case cases[] = {
      {"empty", {}, Targets{}},
      {"by index", {make("a", 9), make("b", 3), make("c", 4)}, Targets{make("b", 3), make("c", 4), make("a", 9)}},
      {"equal indexes by serial, byte-wise",
       {make("b", 5), make("\xc3\xa4", 5), make("B", 5), make("a", 5), make("", 5)},
       Targets{make("", 5), make("B", 5), make("a", 5), make("b", 5), make("\xc3\xa4", 5)}},
      {"the first repeat is named", {make("x", 1), make("y", 2), make("y", 3), make("x", 4)},
       "multiple network interfaces resolved to the same KIV4 device serial y"},
      {"empty serials repeat too", {make("", 1), make("", 2)},
       "multiple network interfaces resolved to the same KIV4 device serial "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = finalize_resolved_targets(c.input);
    if (const auto* targets = std::get_if<Targets>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error().chain();
      EXPECT_EQ(*result, *targets);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().chain(), std::get<std::string>(c.expected));
    }
  }
}

// The selector over the Linux ports and a sysfs tree shaped like a real one.
TEST(MacosTargetInterfaceSelector, SelectsLinksFromSysfs) {
  // Builds a sysfs tree under a temporary root that both sysfs ports read.
  platform::usb::test_support::SysfsFixture fixture;
  // A root hub and a hub whose ids do not match, so neither is selected.
  fixture.add_device({.name = "usb1", .vendor_id = "1d6b", .product_id = "0002", .serial = "0000:00:14.0",
                      .interfaces = {{.number = "1.0", .subdirs = {"usb1-port1", "usb1-port2"}}}});
  fixture.add_device({.name = "1-1", .vendor_id = "05e3", .product_id = "0610",
                      .interfaces = {{.number = "1.0", .subdirs = {"1-1-port1", "1-1-port4"}}}});
  // Per the expected log, 1-1.4 and 1-1.1 are the two matching devices, at locations 0x01140000
  // and 0x01110000. 1-1.1 has no serial and is skipped; 1-1.4's serial is trimmed and lowered to
  // "kiv-0042".
  fixture.add_device({.name = "1-1.4", .serial = "KIV-0042 \n",
                      .interfaces = {{.number = "1.0", .net = {"enx020000000042"}}, {.number = "1.1"}}});
  fixture.add_device({.name = "1-1.1", .interfaces = {{.number = "1.0", .net = {"enx020000000041"}}}});
  // This device has a serial and an interface in the snapshot but other ids, so it is never
  // selected.
  fixture.add_device({.name = "1-2", .vendor_id = "0bda", .product_id = "8153", .serial = "000001",
                      .interfaces = {{.number = "1.0", .net = {"enx00e04c680001"}}}});
  // All three network interfaces are present, so only the id and serial filters decide the result.
  const InterfaceMap snapshot = snapshot_of({{1, "lo", "", {ip("127.0.0.1", 8)}},
                                             {2, "enx00e04c680001", "00:e0:4c:68:00:01", {}},
                                             {6, "enx020000000041", "02:00:00:00:00:41", {}},
                                             {7, "enx020000000042", "02:00:00:00:00:42", {ip("fe80::42", 64)}}});
  auto registry = std::make_shared<platform::usb::SysfsDeviceRegistry>(fixture.root());
  MacosTargetInterfaceSelector selector(std::make_shared<platform::usb::SysfsUsbEnumerator>(fixture.root()), registry);
  support::logging::Capture capture("debug");
  auto result = run(selector.find_target_interfaces(snapshot));
  ASSERT_TRUE(result.ok()) << result.error().chain();
  // The target takes its name, addresses and index from the snapshot entry for enx020000000042.
  EXPECT_THAT(*result, ElementsAre(ResolvedTargetInterface{"kiv-0042", "enx020000000042", {ip("fe80::42", 64)}, 7}));
  EXPECT_EQ(capture.messages(),
            (Lines{selector_line("evaluating interface snapshot with 4 interface(s)"),
                   selector_line("nusb returned 2 matching KIV4 USB device(s)"),
                   selector_line("skipping KIV4 USB device at location 0x01110000 because it has no serial number"),
                   resolver_line("looking up BSD names for location IDs [\"0x01140000\"]"),
                   resolver_line("location 0x01140000 currently maps to BSD names {\"enx020000000042\"}"),
                   selector_line("IOKit resolved BSD names for 1 of 1 KIV4 USB device(s)"),
                   selector_line("resolved KIV4 device kiv-0042 at location 0x01140000 to enx020000000042 (index 7)")}));
  EXPECT_EQ(registry->live_handles(), 0u);
}

}  // namespace
}  // namespace dazovo_usbd::interface_selector::macos
