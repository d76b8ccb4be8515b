// A temporary sysfs tree laid out as the kernel lays out USB devices, for tests of the sysfs ports:
// device directories nested below their parent hub under `devices/pci0000:00/0000:00:14.0/`, each
// with its attribute files (newline-terminated), interface directories, endpoint and power
// directories; `bus/usb/devices` holds relative symbolic links to every device and interface, as
// the real one does. The tree is removed with the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dazovo_usbd::platform::usb::test_support {

struct FixtureInterface {
  std::string number;                 // "1.0": the directory is "<device>:1.0" ("<bus>-0:1.0" for a root hub)
  std::vector<std::string> net = {};       // network interfaces below it, as `net/<name>`
  std::vector<std::string> subdirs = {};   // other subdirectories, such as a hub's "1-1-port4"
};

struct FixtureDevice {
  std::string name;  // "usb1", "1-1", "1-1.4.2"; the parent ("usb1", "1-1", "1-1.4") must exist already
  std::string vendor_id = "05c6";
  std::string product_id = "901d";
  std::optional<std::string> serial = {};
  std::vector<FixtureInterface> interfaces = {};
  // Written as given when set; otherwise derived from the name ("1-1.4" -> bus "1", devpath "1.4").
  std::optional<std::string> busnum = {};
  std::optional<std::string> devpath = {};
};

class SysfsFixture {
 public:
  // An empty root: no `bus/usb` at all.
  SysfsFixture();
  ~SysfsFixture();
  SysfsFixture(const SysfsFixture&) = delete;
  SysfsFixture& operator=(const SysfsFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Creates `bus/usb/devices` if needed, the device's directory and its links.
  void add_device(const FixtureDevice& device);
  // The device's real directory (not the link).
  std::filesystem::path device_dir(std::string_view name) const;

  // Writes `content` to `relative` (below the root), creating its directories.
  void write(const std::filesystem::path& relative, std::string_view content) const;
  void remove(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace dazovo_usbd::platform::usb::test_support
