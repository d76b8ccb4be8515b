/*
 * Checks how AppsList and AppsListItem decode from hex: item order, every field, optional fields
 * that keep absence apart from a zero value, each status number, the nested one-of details, and
 * the error kind and path for bad input. In the hex, each key byte is the tag's step from the
 * previous tag times four plus the wire type (0 varint, 1 length-delimited, 2 fixed32). So 05
 * opens tag 1 with a length, and 01 repeats the last tag with a length. Results are compared as
 * debug text, which prints every field in schema order, absent ones included.
 */
#include "pim_api_comms/api/priority/apps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::priority::get_apps_list {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes_to_text;
using bilrost::testing::from_hex;
using bilrost::testing::NamedTextCase;
using bilrost::testing::TextCase;

TEST(AppsListTest, DecodesItemsInWireOrderWithEveryField) {
  // Each entry is a name, a hex input and the expected text. In "three items", 05 02 is tag 1
  // (items) holding two bytes, and its 04 01 sets id to 1. Each following 01 02 starts another
  // item under the same tag, so the items come out in wire order with ids 1, 2 and 3.
  const NamedTextCase cases[] = {
      {"no items", "", "AppsList { items: [] }"},
      {"three items", "05 02 04 01 01 02 04 02 01 02 04 03",
       "AppsList { items: [AppsListItem { id: 1, app_id: \"\", app_version: \"\", identifier: "
       "\"\", status: Unknown, public_urls: [], enabled: false, frontend_port: None, "
       "status_detail: None, update: None }, AppsListItem { id: 2, app_id: \"\", app_version: "
       "\"\", identifier: \"\", status: Unknown, public_urls: [], enabled: false, frontend_port: "
       "None, status_detail: None, update: None }, AppsListItem { id: 3, app_id: \"\", "
       "app_version: \"\", identifier: \"\", status: Unknown, public_urls: [], enabled: false, "
       "frontend_port: None, status_detail: None, update: None }] }"},
      {"every field",
       "05 2C 04 07 05 01 61 05 01 31 05 01 69 04 05 05 01 75 01 01 76 04 01 04 90 3E 05 07 09 05 "
       "05 01 6D 04 03 05 09 05 04 15 02 04 32 05 01 32",
       "AppsList { items: [AppsListItem { id: 7, app_id: \"a\", app_version: \"1\", identifier: "
       "\"i\", status: Running, public_urls: [\"u\", \"v\"], enabled: true, frontend_port: "
       "Some(8080), status_detail: Some(Failed(FailedDetail { message: \"m\", code: Some(3) })), "
       "update: Some(Update { status: Downloading(Progress { percent: 50 }), app_version: \"2\" "
       "}) }] }"},
  };
  expect_decodes_to_text<AppsList>(cases);
}

// Key 20 is tag 8 (frontend_port) as a varint. Key 25 is tag 9 (status_detail) and 29 is tag 10
// (update), both length-delimited. 20 00 gives Some(0) rather than None. FF FE 02 sums as 255 +
// 254·128 + 2·16384 = 65535, the largest port. An empty 25 00 still yields Some(Unknown), so a
// present detail with no variant differs from an absent one.
TEST(AppsListItemTest, OptionalFieldsTellAbsentFromPresentDefault) {
  struct Case {
    std::string hex;
    std::optional<uint16_t> frontend_port;
    std::string status_detail;
    std::string update;
  };
  const Case cases[] = {
      {"", std::nullopt, "None", "None"},
      {"20 00", 0, "None", "None"},
      {"20 FF FE 02", 65535, "None", "None"},
      {"25 00", std::nullopt, "Some(Unknown)", "None"},
      {"25 02 0D 00", std::nullopt, "Some(Unknown)", "None"},  // tag 3 inside is skipped
      {"29 00", std::nullopt, "None", "Some(Update { status: Unknown, app_version: \"\" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = bilrost::decode<AppsListItem>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(decoded->frontend_port, c.frontend_port);
    // Optional messages are rendered as Some(...) around their debug text, or as None, so one
    // string comparison covers both presence and content.
    EXPECT_EQ(decoded->status_detail ? "Some(" + bilrost::debug_text(*decoded->status_detail) + ")"
                                     : "None",
              c.status_detail);
    EXPECT_EQ(decoded->update ? "Some(" + bilrost::debug_text(*decoded->update) + ")" : "None",
              c.update);
  }
}

// Key 14 is tag 5 (status) as a varint, and the numbers 0 through 10 each fit in one varint byte,
// so each input is just {0x14, number}. The names array is indexed by wire number, so its order
// must follow the enum's numbering. Number 11 is rejected as out of domain in the error test
// below.
TEST(AppsListItemTest, DecodesEveryStatus) {
  const char* const names[] = {"Unknown",  "Installing", "Building", "Ready",
                               "Starting", "Running",    "Stopping", "Stopped",
                               "Deleting", "Deleted",    "Failed"};
  for (uint8_t number = 0; number <= 10; ++number) {
    SCOPED_TRACE(number);
    auto decoded = bilrost::decode<AppsListItem>(std::vector<uint8_t>{0x14, number});
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(static_cast<uint8_t>(decoded->status), number);
    const std::string text = bilrost::debug_text(*decoded);
    // Matching "status: " plus the name plus a trailing comma ties the check to the status field
    // and to the whole name.
    EXPECT_NE(text.find(std::string("status: ") + names[number] + ","), std::string::npos) << text;
  }
}

// Inside Installing, Downloading is tag 1 and Processing is tag 2. 05 02 09 00 and 05 04 09 02 04
// 01 print the same text because fields inside Processing are skipped. 09 02 08 00 sets code to
// Some(0), while 09 03 05 01 6D leaves it None. For UpdateStatus, tag 6 (19 00) is not a known
// variant and decodes to Unknown instead of failing.
TEST(AppsListItemTest, DecodesStatusDetailAndUpdateStatusVariants) {
  // Each hex is the one-of message alone.
  const TextCase details[] = {
      {"", "Unknown"},
      {"05 00", "Installing(Unknown)"},
      {"05 04 05 02 04 28", "Installing(Downloading(Progress { percent: 40 }))"},
      {"05 02 09 00", "Installing(Processing(EmptyResponse))"},
      {"05 04 09 02 04 01", "Installing(Processing(EmptyResponse))"},
      {"09 03 05 01 6D", "Failed(FailedDetail { message: \"m\", code: None })"},
      {"09 02 08 00", "Failed(FailedDetail { message: \"\", code: Some(0) })"},
  };
  expect_decodes_to_text<AppStatusDetail>(details);
  const TextCase statuses[] = {
      {"", "Unknown"},
      {"05 00", "Updating(EmptyStruct)"},
      {"09 00", "UpdateReady(EmptyStruct)"},
      {"0D 02 04 01", "Committed(EmptyStruct)"},
      {"11 01 78", "Failed(\"x\")"},
      {"15 02 04 05", "Downloading(Progress { percent: 5 })"},
      {"19 00", "Unknown"},
  };
  expect_decodes_to_text<UpdateStatus>(statuses);
}

TEST(AppsListTest, ReportsErrorsWithTheirPath) {
  // Every path ends at AppsList.items, because each case's fault sits either in the items field or
  // inside an item.
  const FieldName items{"AppsList", "items"};
  // In "id twice", after 04 01 the key 00 repeats tag 1 as a varint. In "status detail both
  // variants", 05 00 opens Installing and the next 05 00 steps to tag 2, Failed, so the conflict
  // is reported on the later variant. The 32-bit cases use 80 FF FE FE 0E, which sums to 2^32, one
  // past the largest 32-bit value. 80 FF 02 is 65536. C3 28 fails UTF-8 because 28 is not a
  // continuation byte.
  const DecodeErrorCase cases[] = {
      {"status 11", "05 02 14 0B", DecodeErrorKind::OutOfDomainValue,
       {{"AppsListItem", "status"}, items}},
      {"status length-delimited", "05 02 15 00", DecodeErrorKind::WrongWireType,
       {{"AppsListItem", "status"}, items}},
      {"item as varint", "04 00", DecodeErrorKind::WrongWireType, {items}},
      {"second item as varint", "05 00 00 00", DecodeErrorKind::WrongWireType, {items}},
      {"id twice", "05 04 04 01 00 02", DecodeErrorKind::UnexpectedlyRepeated,
       {{"AppsListItem", "id"}, items}},
      {"app id not utf-8", "05 04 09 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"AppsListItem", "app_id"}, items}},
      {"public url as varint", "05 02 18 00", DecodeErrorKind::WrongWireType,
       {{"AppsListItem", "public_urls"}, items}},
      {"second public url as varint", "05 05 19 01 61 00 00", DecodeErrorKind::WrongWireType,
       {{"AppsListItem", "public_urls"}, items}},
      {"enabled 2", "05 02 1C 02", DecodeErrorKind::OutOfDomainValue,
       {{"AppsListItem", "enabled"}, items}},
      {"frontend port 65536", "05 04 20 80 FF 02", DecodeErrorKind::OutOfDomainValue,
       {{"AppsListItem", "frontend_port"}, items}},
      {"status detail as varint", "05 02 24 00", DecodeErrorKind::WrongWireType,
       {{"AppsListItem", "status_detail"}, items}},
      {"status detail both variants", "05 06 25 04 05 00 05 00",
       DecodeErrorKind::ConflictingFields,
       {{"AppStatusDetail", "Failed"}, {"AppsListItem", "status_detail"}, items}},
      {"failed code above 32 bits", "05 0A 25 08 09 06 08 80 FF FE FE 0E",
       DecodeErrorKind::OutOfDomainValue,
       {{"FailedDetail", "code"},
        {"AppStatusDetail", "Failed"},
        {"AppsListItem", "status_detail"},
        items}},
      {"percent above 32 bits", "05 0C 25 0A 05 08 05 06 04 80 FF FE FE 0E",
       DecodeErrorKind::OutOfDomainValue,
       {{"Progress", "percent"},
        {"InstallingDetail", "Downloading"},
        {"AppStatusDetail", "Installing"},
        {"AppsListItem", "status_detail"},
        items}},
      {"installing detail both variants", "05 08 25 06 05 04 05 00 05 00",
       DecodeErrorKind::ConflictingFields,
       {{"InstallingDetail", "Processing"},
        {"AppStatusDetail", "Installing"},
        {"AppsListItem", "status_detail"},
        items}},
      {"update failure text not utf-8", "05 08 29 06 05 04 11 02 C3 28",
       DecodeErrorKind::InvalidValue,
       {{"UpdateStatus", "Failed"}, {"Update", "status"}, {"AppsListItem", "update"}, items}},
      {"update status repeated", "05 08 29 06 05 04 05 00 01 00",
       DecodeErrorKind::UnexpectedlyRepeated,
       {{"UpdateStatus", "Updating"}, {"Update", "status"}, {"AppsListItem", "update"}, items}},
      {"update status as varint", "05 04 29 02 04 00", DecodeErrorKind::WrongWireType,
       {{"Update", "status"}, {"AppsListItem", "update"}, items}},
      {"update version twice", "05 06 29 04 09 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Update", "app_version"}, {"AppsListItem", "update"}, items}},
  };
  expect_decode_errors<AppsList>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::priority::get_apps_list
