/*
 * Builds, and later deletes, a temporary directory shaped like the kernel's USB sysfs tree. Device
 * names carry the topology: the bus, devpath and parent directory all come from a name such as
 * "1-1.4". `device_dir` recurses through the parents up to the root hub, which sits under a fixed
 * controller path. `add_device` therefore needs each parent added first; it writes the attribute
 * files and links the device and interface directories from `bus/usb/devices`.
 */
#include "platform/usb/test_support/sysfs_fixture.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>

#include "support/fault.h"

namespace dazovo_usbd::platform::usb::test_support {

namespace fs = std::filesystem;

namespace {

// Every root hub is placed under this one controller directory.
constexpr std::string_view kController = "devices/pci0000:00/0000:00:14.0";

bool is_root_hub(std::string_view name) { return name.starts_with("usb"); }

// "usb1" -> "1"; "1-1.4" -> "1".
std::string bus_of(std::string_view name) {
  // Drops the three-character "usb" prefix.
  if (is_root_hub(name)) return std::string(name.substr(3));
  return std::string(name.substr(0, name.find('-')));
}

// "usb1" -> "0"; "1-1.4" -> "1.4".
std::string devpath_of(std::string_view name) {
  if (is_root_hub(name)) return "0";
  return std::string(name.substr(name.find('-') + 1));
}

// "1-1" -> "usb1"; "1-1.4" -> "1-1".
std::string parent_of(std::string_view name) {
  // The last dot separates the final port, so "1-1.4.2" has parent "1-1.4"; a name with no dot
  // hangs directly off its bus's root hub.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) return std::string(name.substr(0, dot));
  return "usb" + bus_of(name);
}

}  // namespace

SysfsFixture::SysfsFixture() {
  std::string pattern = (fs::temp_directory_path() / "vz-sysfs-XXXXXX").string();
  // mkdtemp fills in the trailing XXXXXX in place, so the edited buffer becomes the root.
  if (::mkdtemp(pattern.data()) == nullptr) VZ_FAULT("mkdtemp failed for the sysfs fixture");
  root_ = pattern;
}

SysfsFixture::~SysfsFixture() {
  std::error_code ec;
  // Tests may have taken permissions away to make directories unreadable.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    // Symlinks are skipped so the permission change is not made through a link to its target.
    // Adding owner rights before `increment` lets the iterator descend into a directory a test had
    // made unreadable, and lets remove_all delete from it.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root_, ec);
}

fs::path SysfsFixture::device_dir(std::string_view name) const {
  if (is_root_hub(name)) return root_ / kController / name;
  // "1-1.4" resolves through "1-1" to "usb1", giving
  // <root>/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4.
  return device_dir(parent_of(name)) / name;
}

void SysfsFixture::write(const fs::path& relative, std::string_view content) const {
  fs::path file = root_ / relative;
  fs::create_directories(file.parent_path());
  // Truncation makes a second write replace the file's content rather than append to it.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) VZ_FAULT(fmt::format("failed to write fixture file {}", file.string()));
}

void SysfsFixture::remove(const fs::path& relative) const { fs::remove_all(root_ / relative); }

void SysfsFixture::add_device(const FixtureDevice& device) {
  const fs::path links = root_ / "bus/usb/devices";
  fs::create_directories(links);
  const fs::path dir = device_dir(device.name);
  // Without this check the create_directories call below would silently create the missing parent
  // directories.
  if (!is_root_hub(device.name) && !fs::is_directory(device_dir(parent_of(device.name)))) {
    VZ_FAULT(fmt::format("fixture device {} added before its parent", device.name));
  }
  fs::create_directories(dir / "power");
  fs::create_directories(dir / "ep_00");
  // A path relative to the root, so the attribute files go through `write`.
  const fs::path relative = fs::relative(dir, root_);
  write(relative / "idVendor", device.vendor_id + "\n");
  write(relative / "idProduct", device.product_id + "\n");
  // Explicit values are written as given, so a test can make them disagree with the name.
  write(relative / "busnum", device.busnum.value_or(bus_of(device.name)) + "\n");
  write(relative / "devpath", device.devpath.value_or(devpath_of(device.name)) + "\n");
  write(relative / "bDeviceClass", "00\n");
  if (device.serial.has_value()) write(relative / "serial", *device.serial + "\n");
  // The link target is relative to the links directory, e.g.
  // "../../../devices/pci0000:00/0000:00:14.0/usb1/1-1" for "1-1".
  fs::create_directory_symlink(fs::relative(dir, links), links / device.name);

  for (const FixtureInterface& interface : device.interfaces) {
    // Number "1.0" gives "1-1:1.0" for device "1-1", and "1-0:1.0" for root hub "usb1".
    std::string name = (is_root_hub(device.name) ? bus_of(device.name) + "-0" : device.name) + ":" + interface.number;
    // Every interface gets "00" here, whatever its `number`.
    write(relative / name / "bInterfaceNumber", "00\n");
    // Each network interface gets the same fixed address file.
    for (const std::string& net : interface.net) write(relative / name / "net" / net / "address", "02:00:00:00:00:01\n");
    for (const std::string& subdir : interface.subdirs) fs::create_directories(dir / name / subdir);
    fs::create_directory_symlink(fs::relative(dir / name, links), links / name);
  }
}

}  // namespace dazovo_usbd::platform::usb::test_support
