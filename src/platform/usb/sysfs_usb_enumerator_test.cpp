/*
 * Exercises the sysfs enumerator against fixture trees: a full two-bus layout, a tree without a
 * USB bus, a devices path that is not a directory, and devices that must be skipped. The skip
 * reasons are captured from the debug log and compared in full.
 */
#include "platform/usb/sysfs_usb_enumerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/usb/test_support/sysfs_fixture.h"
#include "support/log.h"

namespace dazovo_usbd::platform::usb {
namespace {

using test_support::FixtureDevice;
using test_support::SysfsFixture;

// Two buses: root hubs, a hub with a nested hub, devices with and without serial numbers, and
// interfaces with and without network interfaces.
void add_two_buses(SysfsFixture& fixture) {
  // usb1 and usb2 sort after the numbered entries, so the root hubs come last in every expected
  // result.
  fixture.add_device({.name = "usb1", .vendor_id = "1d6b", .product_id = "0002", .serial = "0000:00:14.0",
                      .interfaces = {{.number = "1.0", .subdirs = {"usb1-port1", "usb1-port2"}}}});
  fixture.add_device({.name = "usb2", .vendor_id = "1d6b", .product_id = "0003", .serial = "0000:00:14.0",
                      .interfaces = {{.number = "1.0", .subdirs = {"usb2-port1"}}}});
  fixture.add_device({.name = "1-1", .vendor_id = "05e3", .product_id = "0610",
                      .interfaces = {{.number = "1.0", .subdirs = {"1-1-port1", "1-1-port4"}}}});
  fixture.add_device({.name = "1-1.4", .vendor_id = "05e3", .product_id = "0610",
                      .interfaces = {{.number = "1.0", .subdirs = {"1-1.4-port2"}}}});
  // No IDs are given here, yet the expected result shows 05c6 and 901d; the spaces and tab in the
  // serial are kept, since only a trailing newline is stripped.
  fixture.add_device({.name = "1-1.4.2", .serial = "  KIV0042\t",
                      .interfaces = {{.number = "1.0", .net = {"enx020000000042"}}, {.number = "1.1"}}});
  // An empty serial file gives an empty string, not an absent serial.
  fixture.add_device({.name = "2-1", .vendor_id = "0bda", .product_id = "8153", .serial = "",
                      .interfaces = {{.number = "1.0"}}});
}

TEST(SysfsUsbEnumerator, ReadsEveryDeviceAndRootHub) {
  SysfsFixture fixture;
  add_two_buses(fixture);
  auto devices = SysfsUsbEnumerator(fixture.root()).list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  // Rows follow the byte-sorted names 1-1, 1-1.4, 1-1.4.2, 2-1, usb1, usb2; for example 1-1.4.2 is
  // bus 1 with ports 1, 4 and 2, giving 0x01142000.
  EXPECT_THAT(*devices, ::testing::ElementsAre(
                            UsbDeviceInfo{0x05e3, 0x0610, std::nullopt, 0x01100000},
                            UsbDeviceInfo{0x05e3, 0x0610, std::nullopt, 0x01140000},
                            UsbDeviceInfo{0x05c6, 0x901d, "  KIV0042\t", 0x01142000},
                            UsbDeviceInfo{0x0bda, 0x8153, "", 0x02100000},
                            UsbDeviceInfo{0x1d6b, 0x0002, "0000:00:14.0", 0x01000000},
                            UsbDeviceInfo{0x1d6b, 0x0003, "0000:00:14.0", 0x02000000}));
}

TEST(SysfsUsbEnumerator, WithoutAUsbBusThereAreNoDevices) {
  SysfsFixture fixture;
  auto devices = SysfsUsbEnumerator(fixture.root()).list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  EXPECT_TRUE(devices->empty());
  // A tree that has other buses but no bus/usb is still treated as having no USB devices.
  fixture.write("bus/pci/devices/.keep", "");
  EXPECT_TRUE(SysfsUsbEnumerator(fixture.root()).list_devices().value().empty());
}

TEST(SysfsUsbEnumerator, AnUnreadableDevicesDirectoryIsAnError) {
  SysfsFixture fixture;
  // A file where the devices directory should be is an error, not an empty list.
  fixture.write("bus/usb/devices", "");
  auto devices = SysfsUsbEnumerator(fixture.root()).list_devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().chain(),
            "failed to list " + (fixture.root() / "bus/usb/devices").string() + ": Not a directory (os error 20)");
}

TEST(SysfsUsbEnumerator, LeavesOutDevicesThatAreGoneOrCannotBePlaced) {
  SysfsFixture fixture;
  add_two_buses(fixture);
  // Unplugged between the listing and the reads: the link dangles.
  fixture.add_device({.name = "2-2", .serial = "GONE"});
  // idVendor is read first and is gone, so the skip reason is that file not existing.
  fixture.remove(std::filesystem::relative(fixture.device_dir("2-2"), fixture.root()));
  // A three-digit vendor ID fails parse_usb_id on length.
  fixture.add_device({.name = "2-3", .vendor_id = "5c6", .serial = "SHORTID"});
  // Port 16 does not fit in a 4-bit nibble.
  fixture.add_device({.name = "2-4", .serial = "PORT16", .devpath = "16"});
  fixture.add_device({.name = "2-5", .serial = "NOPRODUCT"});
  // idVendor still reads, so the skip comes from the idProduct read that follows.
  fixture.remove(std::filesystem::relative(fixture.device_dir("2-5") / "idProduct", fixture.root()));

  support::logging::Capture capture("debug");
  auto devices = SysfsUsbEnumerator(fixture.root()).list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  std::vector<uint32_t> locations;
  for (const auto& device : *devices) locations.push_back(device.location_id);
  // None of the four added devices appears, and the others keep their sorted order.
  EXPECT_THAT(locations, ::testing::ElementsAre(0x01100000, 0x01140000, 0x01142000, 0x02100000, 0x01000000, 0x02000000));

  const std::string dir = (fixture.root() / "bus/usb/devices").string();
  // Messages come in listing order; parse failures carry the "in <path>" context, while missing
  // files are named directly.
  EXPECT_THAT(capture.messages("dazovo_usbd::platform::usb"),
              ::testing::ElementsAre(
                  "skipping USB device 2-2: " + dir + "/2-2/idVendor does not exist",
                  "skipping USB device 2-3: in " + dir +
                      "/2-3/idVendor: invalid USB ID \"5c6\": expected four hexadecimal digits",
                  "skipping USB device 2-4: in " + dir +
                      "/2-4: unsupported device path \"16\": ports must be numbers from 1 to 15",
                  "skipping USB device 2-5: " + dir + "/2-5/idProduct does not exist"));
}

}  // namespace
}  // namespace dazovo_usbd::platform::usb
