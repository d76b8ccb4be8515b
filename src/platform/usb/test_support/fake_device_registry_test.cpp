/*
 * Tests the fake registry through `describe_registry`, so each expectation covers both the fake's
 * answers and the text they render to. The tests check that matching reaches nested entries in
 * pre-order, that each injected failure surfaces where the real registry's would, and how every
 * representation of a number property converts. Every test also checks that no handle is left live
 * afterwards.
 */
#include "platform/usb/test_support/fake_device_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/usb/test_support/describe_registry.h"

namespace dazovo_usbd::platform::usb::test_support {
namespace {

TEST(FakeDeviceRegistry, MatchesServicesAtAnyDepthInPreOrder) {
  FakeEntry hub = fake_usb_device(0x01100000, 0x05e3, 0x0610,
                                  {fake_usb_interface(), fake_usb_device(0x01140000, 0x05c6, 0x901d)});
  // The hub sits under a non-USB root, so it is found only because matching searches every depth.
  // Its nested device is printed twice: once in the hub's subtree and once as a match of its own.
  FakeDeviceRegistry registry({FakeEntry{"IOPCIDevice", {}, {hub}}, fake_usb_device(0x02100000, 0x05c6, 0x901d)});
  EXPECT_EQ(describe_registry(registry),
            "IOUSBDevice locationID=0x1100000 idVendor=0x5e3 idProduct=0x610\n"
            "  IOUSBInterface\n"
            "  IOUSBDevice locationID=0x1140000 idVendor=0x5c6 idProduct=0x901d\n"
            "IOUSBDevice locationID=0x1140000 idVendor=0x5c6 idProduct=0x901d\n"
            "IOUSBDevice locationID=0x2100000 idVendor=0x5c6 idProduct=0x901d\n");
  // Each handle taken during the walk has been released by the time the text is returned.
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(FakeDeviceRegistry, InjectsTheFailuresOfTheRealRegistry) {
  FakeDeviceRegistry registry({fake_usb_device(1, 2, 3)});
  registry.matching_unavailable = true;
  EXPECT_EQ(describe_registry(registry), "no matching dictionary");
  registry.matching_unavailable = false;
  // Any non-success status will do; the message repeats it as the same decimal number.
  registry.matching_services_status = -536870212;
  EXPECT_EQ(describe_registry(registry), "search failed with -536870212");
  EXPECT_EQ(registry.live_handles(), 0u);

  FakeEntry device = fake_usb_device(1, 2, 3, {fake_usb_interface({fake_ethernet("en5")})});
  // Only this device's child lookup fails, so its own line still appears, and the interface and
  // Ethernet entry below it are never reached.
  device.child_iterator_status = kIoReturnNoDevice;
  FakeDeviceRegistry failing_children({device});
  EXPECT_EQ(describe_registry(failing_children),
            "IOUSBDevice locationID=0x1 idVendor=0x2 idProduct=0x3\n"
            "  (children unavailable)\n");
  EXPECT_EQ(failing_children.live_handles(), 0u);
}

// The cases pin the edges of an exact conversion to a signed 64-bit value. Unsigned values convert
// only up to the int64 maximum. Doubles convert only when integral and in range, so -2^63 converts
// but 2^63 does not, and NaN and infinity never do. Strings and other values are shown by type,
// not converted.
TEST(FakeDeviceRegistry, NumbersConvertOnlyWhenExact) {
  struct Case {
    const char* name;
    PropertyValue value;
    std::string expected;
  };
  const Case cases[] = {
      {"int64 min", std::numeric_limits<int64_t>::min(), "locationID=-0x8000000000000000"},
      {"wider than 32 bits", int64_t{0x101140000}, "locationID=0x101140000"},
      {"unsigned in range", uint64_t{0x7fffffffffffffff}, "locationID=0x7fffffffffffffff"},
      {"unsigned out of range", uint64_t{0x8000000000000000}, "locationID=inexact"},
      {"integral double", 18087936.0, "locationID=0x1140000"},
      {"fractional double", 1.5, "locationID=inexact"},
      {"double 2^63", 9223372036854775808.0, "locationID=inexact"},
      {"double -2^63", -9223372036854775808.0, "locationID=-0x8000000000000000"},
      {"nan", std::nan(""), "locationID=inexact"},
      {"infinity", std::numeric_limits<double>::infinity(), "locationID=inexact"},
      {"string", std::string("0x01140000"), "locationID=\"0x01140000\""},
      {"other", OtherValue{}, "locationID=other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry has only `locationID`, so the expected line is the class followed by that one
    // property.
    FakeEntry device{"IOUSBDevice", {}, {}};
    device.properties.emplace("locationID", c.value);
    FakeDeviceRegistry registry({device});
    EXPECT_EQ(describe_registry(registry), "IOUSBDevice " + c.expected + "\n");
    // The check runs for every case, so no conversion path leaks a value handle.
    EXPECT_EQ(registry.live_handles(), 0u);
  }
}

}  // namespace
}  // namespace dazovo_usbd::platform::usb::test_support
