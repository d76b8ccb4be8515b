// The same devices, described once as a sysfs tree and once as the fake's list, must be reported
// alike by both implementations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/usb/sysfs_usb_enumerator.h"
#include "platform/usb/test_support/fake_usb_enumerator.h"
#include "platform/usb/test_support/sysfs_fixture.h"

namespace dazovo_usbd::platform::usb {
namespace {

using test_support::FixtureDevice;

// Pairs a device's sysfs description with the record an enumerator should report for it.
struct Device {
  FixtureDevice sysfs;
  UsbDeviceInfo info;
};

// Built once and shared by all tests. It has a root hub, a hub, two devices behind the hub and one
// directly on the bus. Location IDs follow the header's layout: "1-1.4" is bus 1 in the top byte
// and ports 1 and 4 in the next two nibbles, giving 0x01140000, while the root hub has no ports
// and gets 0x01000000. Fixture defaults (05c6/901d) match the records' IDs, and the serial with a
// leading space and a no-break space must come back with its bytes unchanged.
const std::vector<Device>& attached_devices() {
  static const std::vector<Device> devices = {
      {{.name = "usb1", .vendor_id = "1d6b", .product_id = "0002", .serial = "0000:00:14.0"},
       {0x1d6b, 0x0002, "0000:00:14.0", 0x01000000}},
      {{.name = "1-1", .vendor_id = "05e3", .product_id = "0610"}, {0x05e3, 0x0610, std::nullopt, 0x01100000}},
      {{.name = "1-1.3", .serial = "ABC12"}, {0x05c6, 0x901d, "ABC12", 0x01130000}},
      {{.name = "1-1.4", .serial = " \xc2\xa0" "abc"}, {0x05c6, 0x901d, " \xc2\xa0" "abc", 0x01140000}},
      {{.name = "1-2"}, {0x05c6, 0x901d, std::nullopt, 0x01200000}},
  };
  return devices;
}

// Hides how each implementation is given its devices, so every contract test runs unchanged
// against both.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<UsbEnumerator> with_devices(const std::vector<Device>& devices) = 0;
  virtual std::unique_ptr<UsbEnumerator> failing() = 0;
};

class SysfsBackend final : public Backend {
 public:
  std::unique_ptr<UsbEnumerator> with_devices(const std::vector<Device>& devices) override {
    // Devices are added in list order, which puts each parent before its children, as the fixture
    // requires.
    for (const Device& device : devices) fixture_.add_device(device.sysfs);
    return std::make_unique<SysfsUsbEnumerator>(fixture_.root());
  }
  std::unique_ptr<UsbEnumerator> failing() override {
    // A regular file where the links directory should be makes the sysfs scan fail.
    fixture_.write("bus/usb/devices", "");
    return std::make_unique<SysfsUsbEnumerator>(fixture_.root());
  }

 private:
  test_support::SysfsFixture fixture_;
};

class FakeBackend final : public Backend {
 public:
  std::unique_ptr<UsbEnumerator> with_devices(const std::vector<Device>& devices) override {
    std::vector<UsbDeviceInfo> infos;
    for (const Device& device : devices) infos.push_back(device.info);
    return std::make_unique<test_support::FakeUsbEnumerator>(std::move(infos));
  }
  std::unique_ptr<UsbEnumerator> failing() override {
    // The fake returns this error for every call.
    return std::make_unique<test_support::FakeUsbEnumerator>(support::Error("enumeration failed"));
  }
};

// Any name other than "Sysfs" picks the fake.
std::unique_ptr<Backend> make_backend(std::string_view name) {
  if (name == "Sysfs") return std::make_unique<SysfsBackend>();
  return std::make_unique<FakeBackend>();
}

class UsbEnumeratorContract : public ::testing::TestWithParam<const char*> {
 protected:
  // Each test gets a fresh backend, so one test's sysfs tree never carries over to the next.
  std::unique_ptr<Backend> backend_ = make_backend(GetParam());
};

// Order is not part of the contract, so both lists are sorted by location ID before comparing; the
// IDs in the data are distinct, so the sort gives one order.
std::vector<UsbDeviceInfo> by_location(std::vector<UsbDeviceInfo> devices) {
  std::sort(devices.begin(), devices.end(),
            [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) { return a.location_id < b.location_id; });
  return devices;
}

TEST_P(UsbEnumeratorContract, ReportsEveryAttachedDevice) {
  auto devices = backend_->with_devices(attached_devices())->list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  std::vector<UsbDeviceInfo> expected;
  for (const Device& device : attached_devices()) expected.push_back(device.info);
  EXPECT_EQ(by_location(*devices), by_location(expected));
}

TEST_P(UsbEnumeratorContract, NoDevicesIsAnEmptyList) {
  // For sysfs this leaves the root with no bus/usb directory at all, which must still give an
  // empty list rather than an error.
  auto devices = backend_->with_devices({})->list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  EXPECT_TRUE(devices->empty());
}

TEST_P(UsbEnumeratorContract, AFailedEnumerationIsAnError) {
  EXPECT_FALSE(backend_->failing()->list_devices().ok());
}

// Each test name ends in the backend's name, so a failure shows which implementation broke the
// contract.
INSTANTIATE_TEST_SUITE_P(Implementations, UsbEnumeratorContract, ::testing::Values("Sysfs", "Fake"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace dazovo_usbd::platform::usb
