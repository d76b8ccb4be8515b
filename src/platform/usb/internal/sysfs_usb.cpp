/*
 * Lists the root hub and device entries of a sysfs USB devices directory, reads single attribute
 * files with a size cap, and parses idVendor/idProduct into 16-bit IDs and busnum/devpath into a
 * 32-bit location. read_attribute reports a file that is not there as an empty optional rather
 * than an error, and read_required turns that absence into an error for attributes a device must
 * have. read_usb_id and read_location_id build on read_required and add the path as context to
 * parse errors, so callers get one error chain naming both the file and the reason.
 */
#include "platform/usb/internal/sysfs_usb.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "support/debug_text.h"

namespace dazovo_usbd::platform::usb::internal {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

// The read buffer is one byte larger than this, so a file of exactly 4096 bytes is accepted while
// any longer file fills the extra byte and is refused.
constexpr size_t kMaxAttributeSize = 4096;

std::string quoted(std::string_view text) { return support::debug_str(support::utf8_lossy(text)); }

// Rejects empty text and text longer than max_len, which keeps the later decimal conversion small:
// with max_len 3 the largest value is 999.
bool all_digits(std::string_view text, size_t max_len) {
  return !text.empty() && text.size() <= max_len &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Does no digit or bound check of its own and relies on all_digits having passed first; "12" gives
// 1 * 10 + 2 = 12.
unsigned decimal(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// Closes the descriptor on every return from read_attribute, including the error returns inside
// the read loop; copying is deleted so the descriptor is closed only once.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The errors by which sysfs says that a device or attribute is not (or no longer) there.
bool is_gone(int error) { return error == ENOENT || error == ENOTDIR || error == ENODEV; }

}  // namespace

fs::path usb_devices_dir(const fs::path& sysfs_root) { return sysfs_root / "bus" / "usb" / "devices"; }

Result<std::vector<std::string>> list_device_entries(const fs::path& devices_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(devices_dir, ec);
  // Only a missing directory at open counts as "no USB" and gives an empty list; any other error
  // falls through and is reported after the loop.
  if (ec == std::errc::no_such_file_or_directory) return names;
  // increment(ec) records a failure in ec instead of throwing, and the loop stops at the first
  // one.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Interface entries are `<device>:<configuration>.<interface>`.
    if (name.find(':') == std::string::npos) names.push_back(std::move(name));
  }
  if (ec) return Error::from_error_code(ec).context(fmt::format("failed to list {}", devices_dir.string()));
  // Byte order gives callers a stable listing: "1-1" before "1-1.4", and both before "usb1".
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::optional<std::string>> read_attribute(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (is_gone(error)) return std::optional<std::string>();
    return Error::from_errno(error).context(fmt::format("failed to open {}", file.string()));
  }
  FdCloser closer(fd);
  // Reads until end of file or until the buffer is full, so a larger file costs at most one byte
  // beyond the cap.
  std::string data(kMaxAttributeSize + 1, '\0');
  size_t filled = 0;
  while (filled < data.size()) {
    ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      int error = errno;
      // A read interrupted by a signal is retried rather than reported.
      if (error == EINTR) continue;
      // A device unplugged mid-read can fail the read itself, which is treated as absent like a
      // failed open.
      if (is_gone(error)) return std::optional<std::string>();
      return Error::from_errno(error).context(fmt::format("failed to read {}", file.string()));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // filled can exceed the cap only by reaching the extra byte, which happens only for files longer
  // than 4096 bytes.
  if (filled > kMaxAttributeSize) {
    return Error(fmt::format("{} is longer than {} bytes", file.string(), kMaxAttributeSize));
  }
  data.resize(filled);
  // Strips at most one newline: "x\n\n" becomes "x\n", and an empty file stays empty.
  if (!data.empty() && data.back() == '\n') data.pop_back();
  return std::optional<std::string>(std::move(data));
}

// Accepts digits in either case but no prefix, sign or whitespace; "901D" gives 0x901d, while
// "5c6" fails on length before any digit is looked at.
Result<uint16_t> parse_usb_id(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  unsigned value = 0;
  bool valid = text.size() == 4;
  for (size_t i = 0; valid && i < text.size(); ++i) {
    int digit = hex(text[i]);
    if (digit < 0) valid = false;
    else value = value * 16 + static_cast<unsigned>(digit);
  }
  if (!valid) return Error(fmt::format("invalid USB ID {}: expected four hexadecimal digits", quoted(text)));
  return static_cast<uint16_t>(value);
}

Result<uint32_t> make_location_id(std::string_view busnum, std::string_view devpath) {
  // The bus is limited to three digits, then to 1 to 255, so it fits the top byte: "20" becomes
  // 0x14000000.
  if (!all_digits(busnum, 3) || decimal(busnum) < 1 || decimal(busnum) > 255) {
    return Error(fmt::format("invalid bus number {}: expected 1 to 255", quoted(busnum)));
  }
  uint32_t location = decimal(busnum) << 24;
  // Only the whole string "0" means the root hub; "0.1" reaches the port loop and fails there.
  if (devpath == "0") return location;  // the root hub itself
  auto invalid = [&](std::string_view why) {
    return Error(fmt::format("unsupported device path {}: {}", quoted(devpath), why));
  };
  // The first port goes in bits 20 to 23 and each later port four bits lower: bus 1 with "1.4.2"
  // gives 0x01000000 | 0x1 << 20 | 0x4 << 16 | 0x2 << 12 = 0x01142000.
  int shift = 20;
  size_t start = 0;
  while (true) {
    size_t dot = devpath.find('.', start);
    // With no dot left, substr takes the rest; an empty piece from "1..2" or "1." fails all_digits
    // below.
    std::string_view port = devpath.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!all_digits(port, 2) || decimal(port) < 1 || decimal(port) > 15) {
      return invalid("ports must be numbers from 1 to 15");
    }
    // The depth is checked after the port is validated: six ports use shifts 20 down to 0, and a
    // valid seventh port arrives with shift -4.
    if (shift < 0) return invalid("more than six ports deep");
    location |= static_cast<uint32_t>(decimal(port)) << shift;
    shift -= 4;
    if (dot == std::string_view::npos) return location;
    start = dot + 1;
  }
}

namespace {

// Keeps read errors as they are and turns only an absent file into an error that names it.
Result<std::string> read_required(const fs::path& device_dir, const char* attribute) {
  fs::path file = device_dir / attribute;
  auto text = read_attribute(file);
  if (!text.ok()) return std::move(text).error();
  if (!text->has_value()) return Error(fmt::format("{} does not exist", file.string()));
  return std::move(**text);
}

}  // namespace

Result<uint16_t> read_usb_id(const fs::path& device_dir, const char* attribute) {
  auto text = read_required(device_dir, attribute);
  if (!text.ok()) return std::move(text).error();
  return parse_usb_id(*text).context(fmt::format("in {}", (device_dir / attribute).string()));
}

Result<uint32_t> read_location_id(const fs::path& device_dir) {
  auto busnum = read_required(device_dir, "busnum");
  if (!busnum.ok()) return std::move(busnum).error();
  auto devpath = read_required(device_dir, "devpath");
  if (!devpath.ok()) return std::move(devpath).error();
  // The context names the device directory because the parse error can come from either busnum or
  // devpath.
  return make_location_id(*busnum, *devpath).context(fmt::format("in {}", device_dir.string()));
}

}  // namespace dazovo_usbd::platform::usb::internal
