/*
 * Exercises the sysfs registry through describe_registry, which prints each service and its child
 * tree as indented lines, and in one case through the handle calls directly. Each case builds
 * devices under a fixture root, and most end by checking that every handle obtained was released.
 */
#include "platform/usb/sysfs_device_registry.h"

#include <gtest/gtest.h>

#include "platform/usb/test_support/describe_registry.h"
#include "platform/usb/test_support/sysfs_fixture.h"

namespace dazovo_usbd::platform::usb {
namespace {

using test_support::describe_registry;
using test_support::SysfsFixture;

TEST(SysfsDeviceRegistry, ARootHubsInterfaceIsItsChild) {
  SysfsFixture fixture;
  fixture.add_device({.name = "usb3", .vendor_id = "1d6b", .product_id = "0002",
                      .interfaces = {{.number = "1.0", .subdirs = {"usb3-port1", "usb3-port2"}}}});
  SysfsDeviceRegistry registry(fixture.root());
  // Location 0x3000000 is bus 3 with devpath "0"; the port subdirectories have no colon, so the
  // only child is the interface.
  EXPECT_EQ(describe_registry(registry),
            "IOUSBDevice locationID=0x3000000 idVendor=0x1d6b idProduct=0x2\n"
            "  IOUSBInterface\n");
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(SysfsDeviceRegistry, APropertyWhoseAttributeCannotBeUnderstoodIsAbsent) {
  SysfsFixture fixture;
  fixture.add_device({.name = "usb1", .vendor_id = "1d6b", .product_id = "0002"});
  fixture.add_device({.name = "1-2", .vendor_id = "5c6", .product_id = "901d", .interfaces = {{.number = "1.0"}}});
  fixture.add_device({.name = "1-3", .devpath = "16"});
  fixture.add_device({.name = "1-4", .busnum = "0"});
  SysfsDeviceRegistry registry(fixture.root());
  // Rows follow the byte order of names (1-2, 1-3, 1-4, usb1); 1-2 loses only idVendor to its
  // three-digit "5c6", while 1-3's port 16 and 1-4's bus 0 each lose only locationID.
  EXPECT_EQ(describe_registry(registry),
            "IOUSBDevice locationID=0x1200000 idProduct=0x901d\n"
            "  IOUSBInterface\n"
            "IOUSBDevice idVendor=0x5c6 idProduct=0x901d\n"
            "IOUSBDevice idVendor=0x5c6 idProduct=0x901d\n"
            "IOUSBDevice locationID=0x1000000 idVendor=0x1d6b idProduct=0x2\n");
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(SysfsDeviceRegistry, AnUnreadableDevicesDirectoryFailsTheSearch) {
  SysfsFixture fixture;
  fixture.write("bus/usb/devices", "");
  SysfsDeviceRegistry registry(fixture.root());
  // The printed code is kIoReturnError written as a signed integer.
  EXPECT_EQ(describe_registry(registry), "search failed with -536870212");
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST(SysfsDeviceRegistry, ADirectoryThatCannotBeListedFailsItsChildIterator) {
  SysfsFixture fixture;
  fixture.add_device({.name = "usb1", .vendor_id = "1d6b", .product_id = "0002"});
  fixture.add_device({.name = "1-1", .interfaces = {{.number = "1.0", .net = {"eth0"}}, {.number = "1.1"}}});
  // The second interface's `net` is not a directory.
  fixture.write(std::filesystem::relative(fixture.device_dir("1-1") / "1-1:1.1" / "net", fixture.root()), "");
  SysfsDeviceRegistry registry(fixture.root());
  // The device is unplugged after the search: its link dangles.
  RegistryHandle services = kNoHandle;
  // The search runs before anything is removed, so the iterator already holds the key "1-1".
  ASSERT_EQ(registry.get_matching_services(registry.service_matching("IOUSBDevice"), &services), kIoReturnSuccess);
  ScopedObject iterator(registry, services);
  EXPECT_EQ(describe_registry(registry),
            "IOUSBDevice locationID=0x1100000 idVendor=0x5c6 idProduct=0x901d\n"
            "  IOUSBInterface\n"
            "    IOEthernetInterface BSD Name=\"eth0\"\n"
            "  IOUSBInterface\n"
            "    (children unavailable)\n"
            "IOUSBDevice locationID=0x1000000 idVendor=0x1d6b idProduct=0x2\n");
  fixture.remove(std::filesystem::relative(fixture.device_dir("1-1"), fixture.root()));
  // "1-1" sorts before "usb1", so it is the first node from the iterator.
  ScopedObject device(registry, registry.iterator_next(services));
  ASSERT_TRUE(device);
  RegistryHandle children = kNoHandle;
  // The device's own directory cannot be listed, and only an interface's missing net directory is
  // treated as empty, so this fails and leaves no iterator handle.
  EXPECT_EQ(registry.child_iterator(device.get(), "IOService", &children), kIoReturnNoDevice);
  EXPECT_EQ(children, kNoHandle);
  ScopedValue key(registry, registry.create_string("locationID"));
  // locationID's attribute files are gone, so no property handle is made.
  EXPECT_EQ(registry.create_property(device.get(), key.get()), kNoHandle);
}

}  // namespace
}  // namespace dazovo_usbd::platform::usb
