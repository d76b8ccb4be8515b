/*
 * Checks the sysfs helpers with tables of inputs for parse_usb_id and make_location_id, and with
 * files written under a fixture root for read_attribute and list_device_entries. Each table row is
 * named with SCOPED_TRACE so a failing row can be identified. The error cases compare full message
 * chains, so they also fix the wording and quoting that the helpers produce.
 */
#include "platform/usb/internal/sysfs_usb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/usb/test_support/sysfs_fixture.h"

namespace dazovo_usbd::platform::usb::internal {
namespace {

TEST(ParseUsbId, AcceptsExactlyFourHexDigits) {
  struct Case {
    std::string_view text;
    std::optional<uint16_t> expected;
  };
  // "5c6" and "005c6" fail on length, "0x5c", "05g6" and "-5c6" on a non-hex character, and "05c6
  // " shows that trailing whitespace is not trimmed.
  const Case cases[] = {
      {"05c6", 0x05c6}, {"901D", 0x901d}, {"0000", 0}, {"ffff", 0xffff},
      {"5c6", std::nullopt}, {"005c6", std::nullopt}, {"0x5c", std::nullopt}, {"05g6", std::nullopt},
      {"", std::nullopt}, {"05c6 ", std::nullopt}, {"-5c6", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_usb_id(c.text);
    // The assertion stops the row whenever success does not match the expectation, so the value is
    // compared only for rows that expect a number.
    ASSERT_EQ(parsed.ok(), c.expected.has_value());
    if (parsed.ok()) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
  EXPECT_EQ(parse_usb_id("05g6").error().message(), "invalid USB ID \"05g6\": expected four hexadecimal digits");
}

TEST(MakeLocationId, PutsTheBusInTheTopByteAndOneNibblePerPort) {
  struct Case {
    std::string_view busnum;
    std::string_view devpath;
    uint32_t expected;
  };
  // "10.15" shows two-digit ports (10 is 0xa, 15 is 0xf, giving 0x03af0000), and "1.2.3.4.5.6"
  // uses all six nibbles under bus 20, which is 0x14.
  const Case cases[] = {
      {"1", "0", 0x01000000},          {"1", "1", 0x01100000},          {"1", "1.4", 0x01140000},
      {"1", "1.4.2", 0x01142000},      {"2", "3", 0x02300000},          {"255", "15", 0xfff00000},
      {"20", "1.2.3.4.5.6", 0x14123456}, {"3", "10.15", 0x03af0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.busnum, c.devpath));
    auto location = make_location_id(c.busnum, c.devpath);
    ASSERT_TRUE(location.ok()) << location.error().chain();
    EXPECT_EQ(*location, c.expected);
  }
}

TEST(MakeLocationId, RefusesWhatCannotBeEncoded) {
  struct Case {
    std::string_view busnum;
    std::string_view devpath;
    std::string_view error;
  };
  // "1.0" fails on its zero port, "0.1" shows that "0" is accepted only as the whole path, and the
  // control character shows how non-printable text is quoted in messages.
  const Case cases[] = {
      {"0", "1", "invalid bus number \"0\": expected 1 to 255"},
      {"256", "1", "invalid bus number \"256\": expected 1 to 255"},
      {"", "1", "invalid bus number \"\": expected 1 to 255"},
      {"1x", "1", "invalid bus number \"1x\": expected 1 to 255"},
      {"1", "16", "unsupported device path \"16\": ports must be numbers from 1 to 15"},
      {"1", "1.0", "unsupported device path \"1.0\": ports must be numbers from 1 to 15"},
      {"1", "", "unsupported device path \"\": ports must be numbers from 1 to 15"},
      {"1", "1..2", "unsupported device path \"1..2\": ports must be numbers from 1 to 15"},
      {"1", "1.", "unsupported device path \"1.\": ports must be numbers from 1 to 15"},
      {"1", "1.2.3.4.5.6.7", "unsupported device path \"1.2.3.4.5.6.7\": more than six ports deep"},
      {"1", "0.1", "unsupported device path \"0.1\": ports must be numbers from 1 to 15"},
      {"1", "\x1b", "unsupported device path \"\\u{1b}\": ports must be numbers from 1 to 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.busnum, c.devpath));
    auto location = make_location_id(c.busnum, c.devpath);
    ASSERT_FALSE(location.ok());
    EXPECT_EQ(location.error().chain(), c.error);
  }
}

TEST(ReadAttribute, StripsOneTrailingNewlineAndReportsMissingFilesAsAbsent) {
  test_support::SysfsFixture fixture;
  fixture.write("a", "  ABC12 \n");
  fixture.write("b", "x\n\n");
  fixture.write("c", "");
  // Files "d" and "e" sit on either side of the cap: 4096 bytes is read whole and 4097 is refused.
  fixture.write("d", std::string(4096, 'x'));
  fixture.write("e", std::string(4097, 'x'));
  EXPECT_EQ(read_attribute(fixture.root() / "a").value(), "  ABC12 ");
  EXPECT_EQ(read_attribute(fixture.root() / "b").value(), "x\n");
  EXPECT_EQ(read_attribute(fixture.root() / "c").value(), "");
  EXPECT_EQ(read_attribute(fixture.root() / "d").value()->size(), 4096u);
  EXPECT_EQ(read_attribute(fixture.root() / "e").error().chain(),
            (fixture.root() / "e").string() + " is longer than 4096 bytes");
  EXPECT_EQ(read_attribute(fixture.root() / "missing").value(), std::nullopt);
  // Opening a path below a regular file fails with ENOTDIR, which counts as absent.
  EXPECT_EQ(read_attribute(fixture.root() / "a" / "under_a_file").value(), std::nullopt);
  // Opening a directory read-only succeeds, so the failure comes from read with EISDIR, which is
  // not one of the absent errors.
  auto directory = read_attribute(fixture.root());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().chain(), "failed to read " + fixture.root().string() + ": Is a directory (os error 21)");
}

TEST(ListDeviceEntries, ListsDevicesAndRootHubsButNotInterfaces) {
  test_support::SysfsFixture fixture;
  // A fresh fixture lists as empty rather than failing.
  EXPECT_EQ(list_device_entries(usb_devices_dir(fixture.root())).value(), std::vector<std::string>{});
  fixture.add_device({.name = "usb2", .interfaces = {{.number = "1.0"}}});
  fixture.add_device({.name = "usb1", .interfaces = {{.number = "1.0"}}});
  fixture.add_device({.name = "1-1", .interfaces = {{.number = "1.0"}}});
  fixture.add_device({.name = "1-1.4", .interfaces = {{.number = "1.0"}, {.number = "1.1"}}});
  // The interface entries are left out, and byte order puts the numbered devices before "usb1" and
  // "usb2".
  EXPECT_EQ(list_device_entries(usb_devices_dir(fixture.root())).value(),
            (std::vector<std::string>{"1-1", "1-1.4", "usb1", "usb2"}));

  // A file in place of the directory fails the iterator with ENOTDIR, which, unlike a missing
  // directory, is reported.
  fixture.remove("bus/usb/devices");
  fixture.write("bus/usb/devices", "not a directory");
  auto listed = list_device_entries(usb_devices_dir(fixture.root()));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().chain(),
            "failed to list " + usb_devices_dir(fixture.root()).string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace dazovo_usbd::platform::usb::internal
