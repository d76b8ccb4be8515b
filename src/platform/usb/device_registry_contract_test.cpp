// The same device tree, built once as a sysfs tree and once as the fake's forest, must look the
// same through the registry port, and both implementations must keep the port's handle rules.
#include <gtest/gtest.h>

#include <memory>

#include "platform/usb/sysfs_device_registry.h"
#include "platform/usb/test_support/describe_registry.h"
#include "platform/usb/test_support/fake_device_registry.h"
#include "platform/usb/test_support/sysfs_fixture.h"
#include "support/fault.h"

namespace dazovo_usbd::platform::usb {
namespace {

using test_support::fake_ethernet;
using test_support::fake_usb_device;
using test_support::fake_usb_interface;
using test_support::describe_registry;
using test_support::FixtureDevice;

// Builds the registry under test for one implementation. Each call replaces and returns the
// backend's registry, which the backend keeps owning until its next call or its own end.
class Backend {
 public:
  virtual ~Backend() = default;
  // The hubs, a KIV4 device with three interfaces (one with a network interface, one without, one
  // with two), and an Ethernet adapter on a second bus.
  virtual internal::HandleTableRegistry& with_devices() = 0;
  // A registry over a tree that holds no devices at all.
  virtual internal::HandleTableRegistry& empty() = 0;
};

// Describes the devices as a sysfs directory tree and reads them back through a
// SysfsDeviceRegistry rooted at that tree.
class SysfsBackend final : public Backend {
 public:
  internal::HandleTableRegistry& with_devices() override {
    // The root hubs are added first, yet the expected description lists them last, so the reported
    // order does not follow the order in which devices were added.
    fixture_.add_device({.name = "usb1", .vendor_id = "1d6b", .product_id = "0002", .serial = "0000:00:14.0",
                         .interfaces = {{.number = "1.0", .subdirs = {"usb1-port1"}}}});
    fixture_.add_device({.name = "usb2", .vendor_id = "1d6b", .product_id = "0003", .serial = "0000:00:14.0",
                         .interfaces = {{.number = "1.0", .subdirs = {"usb2-port1"}}}});
    fixture_.add_device({.name = "1-1", .vendor_id = "05e3", .product_id = "0610",
                         .interfaces = {{.number = "1.0", .subdirs = {"1-1-port1", "1-1-port4"}}}});
    // This name must read as locationID 0x1140000, the number the fake gives its counterpart. Its
    // network interfaces are added as eth8 then eth7, while the expected text lists eth7 first.
    fixture_.add_device({.name = "1-1.4",
                         .serial = "ABC12",
                         .interfaces = {{.number = "1.0", .net = {"enx020000000001"}},
                                        {.number = "1.1"},
                                        {.number = "1.2", .net = {"eth8", "eth7"}}}});
    fixture_.add_device({.name = "2-1", .vendor_id = "0bda", .product_id = "8153", .serial = "000001",
                         .interfaces = {{.number = "1.0", .net = {"enp0s20u1"}}}});
    // The registry is made only once the tree is complete.
    registry_ = std::make_unique<SysfsDeviceRegistry>(fixture_.root());
    return *registry_;
  }
  internal::HandleTableRegistry& empty() override {
    registry_ = std::make_unique<SysfsDeviceRegistry>(fixture_.root());
    return *registry_;
  }

 private:
  // Declared before registry_, so it is destroyed after the registry that reads it.
  test_support::SysfsFixture fixture_;
  std::unique_ptr<SysfsDeviceRegistry> registry_;
};

// Gives the same devices directly as fake entries, with location ids in place of sysfs names and
// in the order the expected description lists them.
class FakeBackend final : public Backend {
 public:
  internal::HandleTableRegistry& with_devices() override {
    registry_ = std::make_unique<test_support::FakeDeviceRegistry>(std::vector<test_support::FakeEntry>{
        fake_usb_device(0x01100000, 0x05e3, 0x0610, {fake_usb_interface()}),
        fake_usb_device(0x01140000, 0x05c6, 0x901d,
                        {fake_usb_interface({fake_ethernet("enx020000000001")}), fake_usb_interface(),
                         fake_usb_interface({fake_ethernet("eth7"), fake_ethernet("eth8")})}),
        fake_usb_device(0x02100000, 0x0bda, 0x8153, {fake_usb_interface({fake_ethernet("enp0s20u1")})}),
        fake_usb_device(0x01000000, 0x1d6b, 0x0002, {fake_usb_interface()}),
        fake_usb_device(0x02000000, 0x1d6b, 0x0003, {fake_usb_interface()}),
    });
    return *registry_;
  }
  internal::HandleTableRegistry& empty() override {
    registry_ = std::make_unique<test_support::FakeDeviceRegistry>();
    return *registry_;
  }

 private:
  std::unique_ptr<test_support::FakeDeviceRegistry> registry_;
};

// Any name other than "Sysfs" yields the fake.
std::unique_ptr<Backend> make_backend(std::string_view name) {
  if (name == "Sysfs") return std::make_unique<SysfsBackend>();
  return std::make_unique<FakeBackend>();
}

class DeviceRegistryContract : public ::testing::TestWithParam<const char*> {
 protected:
  // Made fresh for each test, so no fixture or registry carries over from one test to the next.
  std::unique_ptr<Backend> backend_ = make_backend(GetParam());
};

TEST_P(DeviceRegistryContract, ShowsEachUsbDeviceWithItsInterfacesAndTheirNetworkInterfaces) {
  auto& registry = backend_->with_devices();
  // Numbers print in hexadecimal without leading zeros: vendor 0x05e3 reads as 0x5e3, and the hub
  // with locationID 0x01100000 reads as 0x1100000.
  EXPECT_EQ(describe_registry(registry),
            "IOUSBDevice locationID=0x1100000 idVendor=0x5e3 idProduct=0x610\n"
            "  IOUSBInterface\n"
            "IOUSBDevice locationID=0x1140000 idVendor=0x5c6 idProduct=0x901d\n"
            "  IOUSBInterface\n"
            "    IOEthernetInterface BSD Name=\"enx020000000001\"\n"
            "  IOUSBInterface\n"
            "  IOUSBInterface\n"
            "    IOEthernetInterface BSD Name=\"eth7\"\n"
            "    IOEthernetInterface BSD Name=\"eth8\"\n"
            "IOUSBDevice locationID=0x2100000 idVendor=0xbda idProduct=0x8153\n"
            "  IOUSBInterface\n"
            "    IOEthernetInterface BSD Name=\"enp0s20u1\"\n"
            "IOUSBDevice locationID=0x1000000 idVendor=0x1d6b idProduct=0x2\n"
            "  IOUSBInterface\n"
            "IOUSBDevice locationID=0x2000000 idVendor=0x1d6b idProduct=0x3\n"
            "  IOUSBInterface\n");
  // Every handle the description obtained must have been given back.
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST_P(DeviceRegistryContract, WithoutDevicesTheSearchSucceedsWithNoServices) {
  auto& registry = backend_->empty();
  // An empty tree still gives a search that succeeds and is described as nothing.
  EXPECT_EQ(describe_registry(registry), "");
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST_P(DeviceRegistryContract, AClassWithoutServicesMatchesNothing) {
  auto& registry = backend_->with_devices();
  // A class that no device conforms to gives an empty description and leaks no handle.
  EXPECT_EQ(describe_registry(registry, "IOBluetoothDevice"), "");
  EXPECT_EQ(registry.live_handles(), 0u);
}

TEST_P(DeviceRegistryContract, ChildrenExistOnlyInTheServicePlane) {
  auto& registry = backend_->with_devices();
  RegistryHandle services = kNoHandle;
  ASSERT_EQ(registry.get_matching_services(registry.service_matching("IOUSBDevice"), &services), kIoReturnSuccess);
  ScopedObject iterator(registry, services);
  ScopedObject service(registry, registry.iterator_next(services));
  ASSERT_TRUE(service);
  // Starts nonzero, so the test can see that the refused call resets it to kNoHandle.
  RegistryHandle children = 12345;
  // Asking for children in IODeviceTree is refused as a bad argument.
  EXPECT_EQ(registry.child_iterator(service.get(), "IODeviceTree", &children), kIoReturnBadArgument);
  EXPECT_EQ(children, kNoHandle);
  // Only the iterator and the entry are held; the refused child_iterator added no handle. Both are
  // released when the scoped handles go out of scope.
  EXPECT_EQ(registry.live_handles(), 2u);
}

TEST_P(DeviceRegistryContract, KeyStringsAreStringValues) {
  auto& registry = backend_->empty();
  // Made on the empty registry, because a key string needs no devices.
  ScopedValue key(registry, registry.create_string("BSD Name"));
  EXPECT_EQ(registry.type_of(key.get()), ValueType::String);
  EXPECT_EQ(registry.string_text(key.get()), "BSD Name");
}

// Each misuse must raise InternalFault and leave the table unchanged. The final count of zero
// shows that the faulting calls neither leaked nor dropped a handle.
TEST_P(DeviceRegistryContract, AHandleIsReleasedOnceAndWithItsOwnKindOfRelease) {
  auto& registry = backend_->with_devices();
  RegistryHandle matching = registry.service_matching("IOUSBDevice");
  RegistryHandle services = kNoHandle;
  ASSERT_EQ(registry.get_matching_services(matching, &services), kIoReturnSuccess);
  // The search took the dictionary over.
  EXPECT_THROW(registry.cf_release(matching), support::InternalFault);
  // services is an iterator, which is a registry object, so a value release is the wrong kind.
  EXPECT_THROW(registry.cf_release(services), support::InternalFault);
  RegistryHandle key = registry.create_string("locationID");
  // A string is a value, so it can be neither released as a registry object nor iterated.
  EXPECT_THROW(registry.object_release(key), support::InternalFault);
  EXPECT_THROW(registry.iterator_next(key), support::InternalFault);
  registry.cf_release(key);
  // A second release of the same handle is a fault.
  EXPECT_THROW(registry.cf_release(key), support::InternalFault);
  // type_of accepts only values, not iterators.
  EXPECT_THROW(registry.type_of(services), support::InternalFault);
  registry.object_release(services);
  // Once released, the iterator is no longer held.
  EXPECT_THROW(registry.iterator_next(services), support::InternalFault);
  EXPECT_EQ(registry.live_handles(), 0u);
}

// Test names end in Sysfs or Fake, and the same strings choose the backend.
INSTANTIATE_TEST_SUITE_P(Implementations, DeviceRegistryContract, ::testing::Values("Sysfs", "Fake"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace dazovo_usbd::platform::usb
